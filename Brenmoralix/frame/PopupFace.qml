import QtQuick
import Brenmoralix

// The face of a dialog or a drop-down list, raised over the page in the theme's colours. The style
// paints a popup's face in the palette's window colour, which the application's palette gives to the
// controls' handles (a light grey in dark mode): a popup takes its face from here, never from a
// palette.
Rectangle {
    radius: 10
    color: KXTheme.popupFill
    border.width: 0.5
    border.color: KXTheme.controlStroke
}
