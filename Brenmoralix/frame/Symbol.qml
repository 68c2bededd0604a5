import QtQuick
import Brenmoralix

// A system symbol by its platform name ("bolt.fill"), drawn from the symbol font.
Text {
    property string name
    property real size: 13
    text: KXTheme.glyph(name)
    font.family: KXTheme.symbolFamily
    font.pixelSize: size
    color: KXTheme.primaryLabel
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
