import QtQuick
import Brenmoralix

// The battery gauge: an arc open at the bottom, filled clockwise from the lower left as the
// charge rises, with the whole percentage and the charging word in the middle.
Item {
    id: ring
    required property real percentage
    required property bool isCharging
    required property real size

    readonly property real lineWidth: size * 0.075
    // The fill follows the charge with a spring; the label shows the value itself.
    property real shownPercentage: percentage
    Behavior on shownPercentage {
        SpringAnimation { spring: 4; damping: 0.75 }
    }

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    Canvas {
        id: canvas
        objectName: "ringCanvas"
        anchors.fill: parent
        property color track: KXTheme.withOpacity(KXTheme.primaryLabel, 0.07)
        property real fillEnd: PanelFormat.arcFillEnd(ring.shownPercentage)
        onFillEndChanged: requestPaint()
        onTrackChanged: requestPaint()
        onAvailableChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = ring.lineWidth;
            const r = (Math.min(width, height) - w) / 2;
            const cx = width / 2, cy = height / 2;
            // Fractions of the circle measured clockwise from its bottom point.
            const angle = f => Math.PI / 2 + f * 2 * Math.PI;
            ctx.lineWidth = w;
            ctx.lineCap = "round";
            ctx.strokeStyle = track;
            ctx.beginPath();
            ctx.arc(cx, cy, r, angle(0.1), angle(0.9), false);
            ctx.stroke();
            if (fillEnd > 0.1) {
                const gradient = ctx.createLinearGradient(0, 0, width, 0);
                gradient.addColorStop(0, KXTheme.accent);
                gradient.addColorStop(1, KXTheme.batteryGreen);
                ctx.strokeStyle = gradient;
                ctx.beginPath();
                ctx.arc(cx, cy, r, angle(0.1), angle(fillEnd), false);
                ctx.stroke();
            }
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 2
        Text {
            objectName: "ringPercent"
            anchors.horizontalCenter: parent.horizontalCenter
            text: PanelFormat.percentLabel(ring.percentage)
            font.family: KXTheme.roundedFamily
            font.pixelSize: ring.size * 0.22
            font.weight: Font.Black
            color: KXTheme.primaryLabel
        }
        Text {
            objectName: "ringState"
            anchors.horizontalCenter: parent.horizontalCenter
            text: ring.isCharging ? qsTr("Charging") : qsTr("Idle")
            font.family: KXTheme.roundedFamily
            font.pixelSize: ring.size * 0.09
            color: KXTheme.secondaryLabel
        }
    }
}
