#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <optional>

// Which of the application's windows are on screen, for the work that only feeds them: the battery
// reader's 10 s poll feeds the panel and the dashboard, the poll of macOS's own limit the dashboard
// alone. With both closed the application runs on what the service and the machine announce, and
// wakes for nothing else. Each feed hears its value at once and then on every change. Main thread
// only.
class WindowsOnScreen final : public QObject {
public:
    struct Feeds {
        std::function<void(bool shown)> readings;    // the panel or the dashboard is shown
        std::function<void(bool shown)> nativeLimit; // the dashboard is shown
    };

    WindowsOnScreen(QWindow& panel, Feeds feeds, QObject* parent = nullptr);
    // The dashboard window, once it has been built (it is built when first asked for).
    void setDashboard(QWindow& dashboard);

private:
    void update();

    QPointer<QWindow> panel_;
    QPointer<QWindow> dashboard_;
    Feeds feeds_;
    std::optional<bool> readingsShown_;
    std::optional<bool> nativeLimitShown_;
};
