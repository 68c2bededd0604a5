#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>

#include <functional>
#include <optional>

// A window built when it is first asked for and deleted when it closes, so that a closed window
// holds none of its memory (its image, its scene, its views), and built afresh at the next request
// where it was left and at the size it had, as far as the new window's size limits allow (the
// installation window and the dashboard are one window of two sizes). Main thread only.
class WindowOnDemand final : public QObject {
public:
    // `build` makes the window (its owner deletes it when it is destroyed first); null when it could
    // not be made. `built` hears each window made, before it shows.
    WindowOnDemand(std::function<QWindow*()> build, std::function<void(QWindow&)> built, QObject* parent = nullptr);

    // The window, built now when there is none; null when it could not be made.
    QWindow* window();

private:
    void hidden();

    std::function<QWindow*()> build_;
    std::function<void(QWindow&)> built_;
    QPointer<QWindow> window_;
    std::optional<QRect> lastGeometry_;
};
