import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The application's switch: a rounded track that fills with `tint` when on and a round knob. It has
// no visible label of its own; the caller names it for assistive technology.
T.Switch {
    id: control
    property color tint: KXTheme.accent

    implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
    implicitHeight: implicitIndicatorHeight + topPadding + bottomPadding
    padding: 3
    opacity: enabled ? 1 : 0.5
    Accessible.role: Accessible.CheckBox

    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 34
        implicitHeight: 20
        x: control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? control.tint : KXTheme.controlTrack
        Behavior on color { ColorAnimation { duration: 120 } }

        Rectangle {
            objectName: "switchKnob"
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: 2 + control.visualPosition * (parent.width - width - 4)
            color: control.checked ? "white" : KXTheme.controlKnob
            border.width: 0.5
            border.color: KXTheme.controlStroke
            Behavior on x { enabled: !control.down; NumberAnimation { duration: 120 } }
        }
        FocusRing { shown: control.visualFocus; shapeRadius: parent.radius }
    }
}
