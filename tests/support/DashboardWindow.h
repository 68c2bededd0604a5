#pragma once

#include "Brenmoralix/frame/Theme.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class DashboardModel;
class InsightPages;

namespace testsupport {

// The dashboard's window as the application shows it, drawn by the tests and benchmarks that show a
// page: the sidebar and the page area over the given page models.
struct DashboardPages {
    // The pages' view models by sidebar tag.
    QVariantMap byTag;
    // The insight pages' view models; none leaves those pages unbuilt.
    InsightPages* insight = nullptr;
};

// Draws until `window` has swapped one frame; false when none came within a generous bound.
bool nextFrame(QQuickWindow& window);

class DashboardWindow {
public:
    // Sets the theme first when one is given, so the window is built in it. The window is shown and
    // has drawn its first frame when the constructor returns (see isReady()).
    DashboardWindow(QQmlEngine& engine, DashboardModel& dashboard, DashboardPages pages, QSize size = {1000, 680},
                    std::optional<ThemeMode> theme = std::nullopt);
    ~DashboardWindow();

    bool isReady() const { return window_ != nullptr; }
    // Why the window could not be built; empty when it was.
    const QString& errorString() const { return error_; }
    QQuickWindow& window() const { return *window_; }
    QQuickItem* find(const QString& objectName) const;

    bool nextFrame() { return testsupport::nextFrame(*window_); }

private:
    std::unique_ptr<QQuickWindow> window_;
    QString error_;
};

} // namespace testsupport
