import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
// The insight pages live beside their view models.
import "../pages/insight"

// The dashboard: the update banner over the sidebar and the page area.
Item {
    id: view
    objectName: "dashboardView"
    required property DashboardModel model
    // The pages' view models by sidebar tag; a page without one shows as not yet built.
    property var pageModels: ({})
    // The insight pages' view models; without them those pages show as not yet built.
    property InsightPages insightPages: null

    Component.onCompleted: model.appeared()
    Component.onDestruction: model.disappeared()

    ReturnActivation { window: view.Window.window }
    // The platform-styled controls that remain (fields, pop-up menus, scroll bars) draw with the
    // theme's palette in whichever window shows the dashboard, as they do in the application's own.
    readonly property var shownIn: Window.window
    onShownInChanged: if (shownIn) KXTheme.paintControlsOf(shownIn)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UpdateAvailableBanner {
            Layout.fillWidth: true
            visible: view.model.bannerVisible
            model: view.model
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            DashboardSidebar {
                objectName: "dashboardSidebar"
                model: view.model
                Layout.fillHeight: true
                // A layout's attached width takes no Behavior, so the column animates its own.
                property real columnWidth: view.model.sidebarWidth
                Behavior on columnWidth { NumberAnimation { duration: 220; easing.type: Easing.InOutQuad } }
                Layout.preferredWidth: columnWidth
                Layout.maximumWidth: columnWidth
            }
            Rectangle {
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                color: KXTheme.podStroke
            }
            DashboardDetailView {
                objectName: "pageArea"
                model: view.model
                pageModels: view.pageModels
                pages: view.insightPages ? {
                    "Overview": overviewPage,
                    "Health": healthPage,
                    "Thermal": thermalPage,
                    "PowerFlow": powerFlowPage,
                    "Notifications": notificationsPage
                } : {}
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }

    Component { id: overviewPage; OverviewView { model: view.insightPages.overview } }
    Component { id: healthPage; HealthTrendsView { model: view.insightPages.health } }
    Component { id: thermalPage; ThermalHistoryView { model: view.insightPages.thermal } }
    Component { id: powerFlowPage; PowerFlowView { model: view.insightPages.powerFlow } }
    Component { id: notificationsPage; NotificationsView { model: view.insightPages.notifications } }
}
