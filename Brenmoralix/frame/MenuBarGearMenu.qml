import QtQuick
import QtQuick.Controls
import Brenmoralix

// The footer's gear menu: three fixed limits and the way into the dashboard's settings. Kept apart
// from the footer because it is the panel's only control drawn in the control style, which the
// panel's first frame does not wait for.
Menu {
    id: menu
    objectName: "footerGearMenu"
    required property MenuBarPanelModel model
    y: -height
    MenuItem {
        objectName: "thresholdSection"
        text: qsTr("Charge Threshold")
        enabled: false
    }
    Repeater {
        model: menu.model.thresholdItems
        delegate: MenuItem {
            required property var modelData
            objectName: "threshold-" + modelData.limit
            text: modelData.title
            onTriggered: menu.model.chooseThreshold(modelData.limit)
        }
    }
    MenuSeparator {}
    MenuItem {
        objectName: "dashboardSettings"
        text: qsTr("Dashboard Settings...")
        onTriggered: menu.model.openDashboard()
    }
}
