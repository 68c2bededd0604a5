import QtQuick
import QtQuick.Layouts
import Brenmoralix

// The menu-bar panel: header, charge arc, metric grid, limit slider, quick charge and footer in one
// column 400 points wide. The quick charge, the footer, the toast and the conflict card come from
// their own views, set through the four component slots; until then the slots hold placeholders.
Rectangle {
    id: panelRoot
    objectName: "menuBarView"
    required property MenuBarPanelModel model

    property Component quickChargeComponent: null
    property Component footerComponent: null
    property Component toastComponent: null
    property Component conflictComponent: null
    // While set, the conflict layer is shown over the column.
    property var pendingConflict: null

    width: 400
    implicitWidth: 400
    implicitHeight: column.implicitHeight + 32
    color: KXTheme.withOpacity(KXTheme.controlBackground, 0.95)

    ColumnLayout {
        id: column
        objectName: "panelColumn"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        MenuBarHeader { objectName: "menuBarHeader"; model: panelRoot.model; Layout.fillWidth: true }
        // While the service cannot be reached: say so, and that changes wait for it.
        Rectangle {
            objectName: "serviceNotice"
            visible: !panelRoot.model.isServiceReachable
            Layout.fillWidth: true
            implicitHeight: serviceNoticeText.implicitHeight + 12
            radius: 8
            color: KXTheme.withOpacity(KXTheme.color("warning"), 0.15)
            Text {
                id: serviceNoticeText
                anchors.fill: parent
                anchors.margins: 6
                text: panelRoot.model.serviceNotice
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: KXTheme.primaryLabel
            }
        }
        MenuBarArcSection { objectName: "arcSection"; model: panelRoot.model; Layout.fillWidth: true }
        MenuBarMetricGrid { objectName: "metricGrid"; model: panelRoot.model; Layout.fillWidth: true }
        MenuBarLimitSlider { objectName: "limitSliderRow"; model: panelRoot.model; Layout.fillWidth: true }
        Loader {
            objectName: "quickChargeSlot"
            Layout.fillWidth: true
            sourceComponent: panelRoot.quickChargeComponent
            active: sourceComponent !== null
            visible: active
        }
        Loader {
            objectName: "footerSlot"
            Layout.fillWidth: true
            sourceComponent: panelRoot.footerComponent
            active: sourceComponent !== null
            visible: active
        }
        Item { Layout.fillHeight: true }
    }

    Loader {
        objectName: "conflictLayer"
        anchors.fill: parent
        active: panelRoot.pendingConflict !== null && panelRoot.conflictComponent !== null
        sourceComponent: panelRoot.conflictComponent
    }
    Loader {
        objectName: "toastLayer"
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        sourceComponent: panelRoot.toastComponent
        active: sourceComponent !== null
    }
}
