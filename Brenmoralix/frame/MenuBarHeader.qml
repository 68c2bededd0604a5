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
        // The pulse while charging, only while the panel shows: an animation wakes the process at
        // every frame.
        SequentialAnimation on opacity {
            running: model.isCharging && logo.Window.window !== null && logo.Window.window.visible
            loops: Animation.Infinite
            alwaysRunToEnd: true
            NumberAnimation { to: 0.45; duration: 600; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1.0; duration: 600; easing.type: Easing.InOutQuad }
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
        visible: model.isAppleRecommendedModeEnabled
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
