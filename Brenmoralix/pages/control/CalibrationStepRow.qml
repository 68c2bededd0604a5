import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// One numbered step of the calibration: its state mark, its title and one line of detail.
RowLayout {
    id: row
    required property var step
    spacing: 12
    Layout.fillWidth: true
    Layout.topMargin: 14
    Layout.bottomMargin: 14
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    readonly property color tint: step.done ? KXTheme.batteryGreen : step.active ? KXTheme.accent : KXTheme.secondaryLabel

    Rectangle {
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
        Layout.alignment: Qt.AlignTop
        radius: 16
        color: KXTheme.withOpacity(row.tint, 0.15)
        // The green as deep (light as, in dark mode) as its own disc needs: the plain green on it was
        // barely seen (1.5:1 on the light card).
        Symbol { objectName: "stepDone"; anchors.centerIn: parent; visible: row.step.done; name: "checkmark"; size: 12; font.bold: true; color: KXTheme.roleTextColors.green }
        Symbol {
            id: spinner
            anchors.centerIn: parent
            visible: !row.step.done && row.step.active
            name: "circle.dotted"
            size: 16
            color: KXTheme.accent
            // Turns only while it shows: a running animation has the whole window drawn at every
            // display refresh, also for a symbol that is hidden.
            RotationAnimation on rotation { running: spinner.visible; from: 0; to: 360; duration: 1200; loops: Animation.Infinite }
        }
        Label {
            anchors.centerIn: parent
            visible: !row.step.done && !row.step.active
            text: row.step.number
            font.pixelSize: 13
            font.bold: true
            // On the grey disc: the grey as far darker (lighter in dark mode) as the disc needs.
            color: KXTheme.readableOn(KXTheme.secondaryLabel, parent.color)
        }
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Label {
            text: row.step.title
            font.pixelSize: 14
            font.weight: Font.Medium
            color: row.step.done ? KXTheme.secondaryLabel : KXTheme.primaryLabel
        }
        Label {
            text: row.step.detail
            font: KXTheme.captionFont
            color: KXTheme.secondaryLabel
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
}
