import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
// The launch sheets live beside the shell's view models.
import "../shell"

// The main window: the installation flow until the service is installed, then the dashboard, and
// over them the launch sheets the scene asks for. The two main views come from their own views
// through the component slots; until those exist the slots show placeholders.
ApplicationWindow {
    id: dashboard
    objectName: "dashboardWindow"
    required property AppScene scene
    // The installation window's model (none: the placeholder shows).
    property InstallationViewModel installation: null
    property Component installationComponent: installation ? installationView : installationPlaceholder
    // The dashboard's view model; the window shows a placeholder without one.
    property DashboardModel dashboardModel: null
    // The pages' view models by sidebar tag.
    property var pageModels: ({})
    property InsightPages insightPages: null
    property Component dashboardComponent: dashboardModel ? dashboardView : dashboardPlaceholder

    readonly property bool installed: scene.isInstallationCompleted
    title: "Brenmoralix"
    // The installation view has one size, 600 × 500.
    width: installed ? 1100 : 600
    height: installed ? 720 : 500
    minimumWidth: installed ? 1000 : 600
    minimumHeight: installed ? 680 : 500
    maximumWidth: installed ? 16777215 : 600
    maximumHeight: installed ? 16777215 : 500
    color: KXTheme.windowBackground

    Loader {
        objectName: "mainContent"
        anchors.fill: parent
        sourceComponent: dashboard.installed ? dashboard.dashboardComponent : dashboard.installationComponent
    }

    // The launch sheets, modal over the window once the service is installed.
    LaunchSheetPopup { scene: dashboard.scene }

    Component.onCompleted: {
        KXTheme.paintControlsOf(dashboard)
        scene.contentAppeared()
        // Until the service is installed the window comes forward by itself with the installation.
        if (!installed) {
            show()
            raise()
            requestActivate()
        }
    }

    Component {
        id: installationView
        InstallationView { model: dashboard.installation }
    }

    Component {
        id: installationPlaceholder
        Label { text: qsTr("Installing the Brenmoralix service…"); horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
    }
    Component {
        id: dashboardView
        DashboardView { model: dashboard.dashboardModel; pageModels: dashboard.pageModels; insightPages: dashboard.insightPages }
    }
    Component {
        id: dashboardPlaceholder
        Label { text: qsTr("Dashboard"); horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; color: KXTheme.secondaryLabel }
    }
}
