import QtQuick
import Brenmoralix

// The keyboard focus ring of the application's controls: an accent outline just outside the shape
// it surrounds, shown while `shown` (the control's focus came from the keyboard).
Rectangle {
    objectName: "focusRing"
    property bool shown: false
    // The corner radius of the shape the ring surrounds.
    property real shapeRadius: 6
    anchors.fill: parent
    anchors.margins: -3
    radius: shapeRadius + 3
    z: 10
    visible: shown
    color: "transparent"
    border.width: 3
    border.color: KXTheme.focusRing
}
