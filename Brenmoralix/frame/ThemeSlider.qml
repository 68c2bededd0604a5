import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The application's slider: a thin rounded track filled with `tint` up to a round knob. With
// `tickCount` of 2 or more it draws that many evenly spaced tick marks under the track.
T.Slider {
    id: control
    property color tint: KXTheme.accent
    property int tickCount: 0
    readonly property real knobSize: 18
    // The knob's centre, from the top of the space inside the padding; the track runs level with it.
    readonly property real knobCentre: tickCount > 1 ? 2 + knobSize / 2 : availableHeight / 2

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitHandleWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitHandleHeight + topPadding + bottomPadding)
    padding: 4
    opacity: enabled ? 1 : 0.5

    background: Item {
        x: control.leftPadding
        y: control.topPadding
        width: control.availableWidth
        height: control.availableHeight
        implicitWidth: 160
        implicitHeight: control.tickCount > 1 ? 30 : 20

        Rectangle {
            id: track
            objectName: "sliderTrack"
            // Level with the knob's centre; ticks, when drawn, sit below.
            y: control.knobCentre - height / 2
            width: parent.width
            height: 4
            radius: 2
            color: KXTheme.controlTrack
            Rectangle {
                objectName: "sliderFill"
                width: control.knobSize / 2 + control.visualPosition * (parent.width - control.knobSize)
                height: parent.height
                radius: 2
                color: control.tint
            }
        }
        TickMarks {
            objectName: "sliderTicks"
            visible: count > 1
            count: control.tickCount > 1 ? control.tickCount : 0
            x: control.knobSize / 2
            y: track.y + track.height + 6
            width: parent.width - control.knobSize + 1
            height: 5
            color: KXTheme.secondaryLabel
        }
    }

    handle: Rectangle {
        objectName: "sliderKnob"
        implicitWidth: control.knobSize
        implicitHeight: control.knobSize
        x: control.leftPadding + control.visualPosition * (control.availableWidth - width)
        y: control.topPadding + control.knobCentre - height / 2
        radius: width / 2
        color: KXTheme.controlKnob
        border.width: 0.5
        border.color: KXTheme.controlStroke
        FocusRing { shown: control.visualFocus; shapeRadius: parent.radius }
    }
}
