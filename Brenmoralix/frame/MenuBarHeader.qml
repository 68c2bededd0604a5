import QtQuick
import QtQuick.Layouts
import Brenmoralix

// The panel's first row: the logo, the product name and, while the Apple-recommended mode is on,
// the "Healthy" badge.
RowLayout {
    required property MenuBarPanelModel model
    // Something of the panel is drawn over the logo now (a toast, the conflict sheet, the gear menu).
    property bool logoCovered: false

    LogoImage {
        id: logo
        objectName: "headerLogo"
        size: 16
        // The pulse while charging, only while the panel shows: steps of 200 ms that fade to 0.45
        // and back in 1.2 s. A pulse needs no more for the eye. Nothing of the panel paints under
        // the header, so the logo sits on the window's own colour, and each step is shown on the
        // logo's own surface without the panel drawing a frame.
        pulsing: model.isCharging && logo.Window.window !== null && logo.Window.window.visible
        backdrop: logo.Window.window !== null ? logo.Window.window.color : "transparent"
        covered: logoCovered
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
            color: KXTheme.roleTextColors.green
        }
    }
}
