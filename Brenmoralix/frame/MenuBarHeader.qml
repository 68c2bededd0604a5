import QtQuick
import QtQuick.Layouts
import Brenmoralix

// The panel's first row: the logo, the product name and, while the Apple-recommended mode is on,
// the "Healthy" badge.
RowLayout {
    required property MenuBarPanelModel model

    LogoImage {
        id: logo
        objectName: "headerLogo"
        size: 16
        // The pulse while charging, only while the panel shows, in steps of 200 ms that fade to
        // 0.45 and back in 1.2 s: a pulse needs no more for the eye, and each step redraws the
        // small logo once, where a smooth animation redrew the panel at every frame.
        readonly property bool pulsing: model.isCharging && logo.Window.window !== null && logo.Window.window.visible
        readonly property var pulseSteps: [1.0, 0.82, 0.63, 0.45, 0.63, 0.82]
        property int pulseStep: 0
        opacity: pulsing ? pulseSteps[pulseStep] : 1.0
        Timer {
            interval: 200
            repeat: true
            running: logo.pulsing
            onTriggered: logo.pulseStep = (logo.pulseStep + 1) % logo.pulseSteps.length
            onRunningChanged: logo.pulseStep = 0
        }
    }
    Text {
        text: "Brenmoralix"
        font: KXTheme.headlineFont
        color: KXTheme.primaryLabel
        Layout.leftMargin: 7 - parent.spacing
    }
    Item { Layout.fillWidth: true }
    Rectangle {
        objectName: "healthyBadge"
        // Nothing to call healthy before the battery has been read.
        visible: model.isAppleRecommendedModeEnabled && model.hasReading
        radius: height / 2
        color: KXTheme.withOpacity(KXTheme.batteryGreen, 0.15)
        implicitWidth: badgeText.implicitWidth + 16
        implicitHeight: badgeText.implicitHeight + 6
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: qsTr("Healthy")
            font.pixelSize: 10
            font.bold: true
            color: KXTheme.batteryGreen
        }
    }
}
