import QtQuick
import QtQuick.Controls
import Brenmoralix

// The application's pop-up menu button, in the theme's colours: a bordered face like ThemeButton's
// with the chosen entry and an arrow. (The platform's combo box takes the style's light palette on
// a sheet whatever the theme.) The focus ring shows while the keyboard is on it.
ComboBox {
    id: control
    font.family: KXTheme.roundedFamily
    font.pixelSize: 13
    leftPadding: 8
    rightPadding: arrow.width + 14
    contentItem: Text {
        text: control.displayText
        font: control.font
        color: KXTheme.primaryLabel
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Text {
        id: arrow
        x: control.width - width - 8
        y: (control.height - height) / 2
        text: "▾"
        font.family: KXTheme.roundedFamily
        font.pixelSize: 12
        color: KXTheme.primaryLabel
    }
    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 26
        radius: 6
        color: control.down ? Qt.darker(KXTheme.buttonFill, 1.1) : KXTheme.buttonFill
        border.width: 0.5
        border.color: KXTheme.controlStroke
    }
    FocusRing { shown: control.visualFocus; shapeRadius: 6 }
}
