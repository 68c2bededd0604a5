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
        // The pulse while charging, only while the panel shows: steps of 200 ms that fade to 0.45
        // and back in 1.2 s. A pulse needs no more for the eye, and each step redraws the small
        // logo once, where a smooth animation redrew the panel at every frame.
        pulsing: model.isCharging && logo.Window.window !== null && logo.Window.window.visible
    }
    Text {
        text: "Brenmoralix"
        font: KXTheme.headlineFont
        color: KXTheme.primaryLabel
        Layout.leftMargin: 7 - parent.spacing
        // Takes the row's free space, which pushes the badge to the right edge.
        Layout.fillWidth: true
    }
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
