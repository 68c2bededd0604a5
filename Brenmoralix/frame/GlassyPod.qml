import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The raised card background: radius 16, a translucent fill, a hairline and a soft shadow below.
// A template pane with the look of its own, as the plain card (Pod) is.
T.Pane {
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)
    padding: KXTheme.defaultSpacing
    background: Item {
        Rectangle {
            objectName: "glassyShadow"
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: 16
            color: Qt.rgba(0, 0, 0, 0.08)
        }
        Rectangle {
            objectName: "glassyBackground"
            anchors.fill: parent
            radius: 16
            color: KXTheme.glassyFill
            border.width: 0.5
            border.color: KXTheme.glassyStroke
        }
    }
}
