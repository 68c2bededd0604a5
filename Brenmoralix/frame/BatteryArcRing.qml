import QtQuick
import QtQuick.Window
import Brenmoralix

// The battery gauge: an arc open at the bottom, filled clockwise from the lower left as the
// charge rises, with the whole percentage and the charging word in the middle.
Item {
    id: ring
    required property real percentage
    required property bool isCharging
    required property real size
    // Without any reading the ring draws no fill and says so instead of showing a charge.
    property bool hasReading: true

    readonly property real lineWidth: size * 0.075
    // The fill follows the whole percentage the label shows. A change of a percent or two (a new
    // reading while the battery charges or drains, about one a minute) moves the fill's end by a few
    // pixels: it steps there. A larger change (the first reading, a jump) springs there, while the
    // ring shows in a window on screen. A spring repaints the ring at every frame for over a second.
    // A ring being built takes the charge it is given at once: its bindings may set it before it is
    // complete, and a page opened again over a known charge would spring from empty at every visit.
    property real shownPercentage
    property bool built: false
    readonly property bool onScreen: ring.visible && Window.window !== null && Window.window.visible
    SpringAnimation {
        id: fillSpring
        target: ring
        property: "shownPercentage"
        spring: 4
        damping: 0.75
    }
    function followCharge() {
        const whole = Math.trunc(ring.percentage)
        const far = Math.abs(whole - ring.shownPercentage) > 2
        if (ring.built && ring.onScreen && (fillSpring.running || far)) {
            fillSpring.to = whole
            if (!fillSpring.running)
                fillSpring.start()
        } else {
            fillSpring.stop()
            ring.shownPercentage = whole
        }
    }
    onPercentageChanged: followCharge()
    // A ring that goes out of sight (its page hidden, its window closed) stands at the charge at once.
    onOnScreenChanged: if (!onScreen) followCharge()
    Component.onCompleted: {
        followCharge()
        built = true
    }

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    // The track: 288 degrees with the gap centred at the bottom.
    ArcStroke {
        objectName: "ringTrack"
        anchors.fill: parent
        from: 0.1
        to: 0.9
        lineWidth: ring.lineWidth
        color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.07)
    }
    // The fill, from the lower-left end of the gap clockwise over the top.
    ArcStroke {
        objectName: "ringFill"
        anchors.fill: parent
        from: 0.1
        to: ring.hasReading ? PanelFormat.arcFillEnd(ring.shownPercentage) : 0.1
        lineWidth: ring.lineWidth
        color: KXTheme.accent
        endColor: KXTheme.batteryGreen
    }

    // The percentage over the state, the pair centred in the ring.
    Text {
        id: percentText
        objectName: "ringPercent"
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.round((ring.height - height - 2 - stateText.height) / 2)
        text: ring.hasReading ? PanelFormat.percentLabel(ring.percentage) : "\u2014"
        // Read out by screen readers, as the charge and what the battery does are the panel's news.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: KXTheme.roundedFamily
        font.pixelSize: ring.size * 0.22
        font.weight: Font.Black
        color: KXTheme.primaryLabel
    }
    Text {
        id: stateText
        objectName: "ringState"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: percentText.bottom
        anchors.topMargin: 2
        text: !ring.hasReading ? qsTr("No reading") : ring.isCharging ? qsTr("Charging") : qsTr("Idle")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: KXTheme.roundedFamily
        // No smaller than 9 pixels: at 7 the strokes of a small ring's words thin to a faint grey.
        font.pixelSize: Math.max(9, ring.size * 0.09)
        color: KXTheme.secondaryLabel
    }
}
