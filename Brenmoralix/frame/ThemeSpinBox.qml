import QtQuick
import QtQuick.Controls
import Brenmoralix

// A spin box that Tab reaches, stepped with the arrow keys, with the application's focus ring while
// the keyboard is on it. Drawn in the theme's colours rather than the palette's, as ThemeTextField
// is, so that it looks the same on a page and in a dialog whatever palette the popup resolves.
SpinBox {
    id: control
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1 : 0.5

    contentItem: TextInput {
        z: 2
        text: control.displayText
        font: control.font
        color: KXTheme.primaryLabel
        // The accent darkened as far as the white selected number needs.
        selectionColor: KXTheme.prominentFill(KXTheme.accent)
        selectedTextColor: "white"
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !control.editable
        validator: control.validator
        inputMethodHints: control.inputMethodHints
    }

    up.indicator: Rectangle {
        x: control.mirrored ? 1 : control.width - width - 1
        y: 1
        implicitWidth: 16
        implicitHeight: 10
        height: control.height / 2 - 1
        radius: 3
        color: control.up.pressed ? KXTheme.controlTrack : "transparent"
        Text {
            anchors.centerIn: parent
            text: "▴"
            font.pixelSize: 10
            color: KXTheme.primaryLabel
        }
    }
    down.indicator: Rectangle {
        x: control.mirrored ? 1 : control.width - width - 1
        y: control.height - height - 1
        implicitWidth: 16
        implicitHeight: 10
        height: control.height / 2 - 1
        radius: 3
        color: control.down.pressed ? KXTheme.controlTrack : "transparent"
        Text {
            anchors.centerIn: parent
            text: "▾"
            font.pixelSize: 10
            color: KXTheme.primaryLabel
        }
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 24
        radius: 5
        color: KXTheme.controlBackground
        border.width: 1
        border.color: KXTheme.controlStroke
        // The arrows' column, a hairline apart from the number.
        Rectangle {
            x: control.mirrored ? 0 : parent.width - width
            width: 18
            height: parent.height
            radius: 5
            color: KXTheme.buttonFill
            border.width: 1
            border.color: KXTheme.controlStroke
        }
    }
    FocusRing { shown: control.visualFocus; shapeRadius: 5 }
}
