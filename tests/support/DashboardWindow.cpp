#include "tests/support/DashboardWindow.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/pages/insight/InsightPages.h"

#include <QEventLoop>
#include <QQmlComponent>
#include <QTimer>

namespace testsupport {

namespace {

// The insight pages are a property of their own: a page model map cannot carry them.
const char kDashboardQml[] = "import QtQuick\nimport Brenmoralix\nimport \"qrc:/Brenmoralix/frame\"\n"
                             "Window { id: w; required property DashboardModel dashboardModel;"
                             " required property var pageModels; required property InsightPages insightPages;"
                             " color: KXTheme.windowBackground; DashboardView { anchors.fill: parent;"
                             " model: w.dashboardModel; pageModels: w.pageModels; insightPages: w.insightPages } }";

QQuickItem* findIn(QQuickItem* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findIn(child, name))
            return found;
    }
    return nullptr;
}

} // namespace

DashboardWindow::DashboardWindow(QQmlEngine& engine, DashboardModel& dashboard, DashboardPages pages, QSize size,
                                 std::optional<ThemeMode> theme) {
    if (theme)
        KXTheme::instance().setThemeMode(*theme);
    QQmlComponent component(&engine);
    component.setData(kDashboardQml, QUrl(QStringLiteral("qrc:/dashboard-window.qml")));
    if (!component.isReady()) {
        error_ = component.errorString();
        return;
    }
    window_.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("dashboardModel"), QVariant::fromValue(&dashboard)},
                                               {QStringLiteral("pageModels"), pages.byTag},
                                               {QStringLiteral("insightPages"), QVariant::fromValue(pages.insight)},
                                               {QStringLiteral("width"), size.width()},
                                               {QStringLiteral("height"), size.height()}})));
    if (!window_) {
        error_ = component.errorString();
        return;
    }
    window_->show();
    nextFrame();
}

DashboardWindow::~DashboardWindow() = default;

QQuickItem* DashboardWindow::find(const QString& objectName) const {
    return window_ ? findIn(window_->contentItem(), objectName) : nullptr;
}

bool nextFrame(QQuickWindow& window) {
    // An event loop of its own, as the application runs one: what was released with deleteLater
    // (the placeholder the page area let go of, an alert closed) is deleted here as it is there. Bare
    // processEvents calls from outside any loop never delete it, and it would stay alive, following
    // its model.
    QEventLoop loop;
    bool swapped = false;
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    window.update();
    loop.exec();
    QObject::disconnect(connection);
    return swapped;
}

} // namespace testsupport
