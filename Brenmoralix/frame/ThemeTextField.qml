import QtQuick
import QtQuick.Controls
import Brenmoralix

// The application's text field, in the theme's colours: the platform's field takes the style's
// light palette on a sheet whatever the theme. The focus ring shows while the keyboard is in it.
TextField {
    id: control
    color: KXTheme.primaryLabel
    placeholderTextColor: KXTheme.secondaryLabel
    // The accent darkened as far as the white selected words need, as in ThemeSpinBox.
    selectionColor: KXTheme.prominentFill(KXTheme.accent)
    selectedTextColor: "white"
    font.family: KXTheme.roundedFamily
    font.pixelSize: 13
    leftPadding: 8
    rightPadding: 8
    topPadding: 5
    bottomPadding: 5
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 26
        radius: 5
        color: KXTheme.controlBackground
        border.width: 1
        border.color: KXTheme.controlStroke
    }
    FocusRing { shown: control.activeFocus; shapeRadius: 5 }
}
