import QtQuick
import Brenmoralix

// The bolt emblem: a dark disc, a ring with two slanted gaps that breathes between 1.0 and 1.05
// when animating, and the bolt.
Item {
    id: logo
    required property real size
    property bool isAnimating: false
    property real pulse: 1.0

    width: size
    height: size

    Rectangle {
        anchors.centerIn: parent
        width: logo.size * 0.94
        height: width
        radius: width / 2
        color: Qt.rgba(0.08, 0.08, 0.1, 0.98)
    }
    LogoMark {
        objectName: "logoRing"
        anchors.centerIn: parent
        width: logo.size * 0.78
        height: width
        scale: logo.pulse
    }

    SequentialAnimation {
        running: false
        id: breathing
        loops: Animation.Infinite
        NumberAnimation { target: logo; property: "pulse"; to: 1.05; duration: 1000; easing.type: Easing.InOutQuad }
        NumberAnimation { target: logo; property: "pulse"; to: 1.0; duration: 1000; easing.type: Easing.InOutQuad }
    }
    Component.onCompleted: if (isAnimating) breathing.start()
}
