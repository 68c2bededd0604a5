import QtQuick
import Brenmoralix

// A system symbol by its platform name ("brain.fill") from the symbol font, as Symbol draws it, that
// pulses while `pulsing`. Give it the plain colour it sits on as `backdrop` (a card's face, the
// window's colour) and its steps cost the window no frame.
SymbolMark {
    property string name
    property real size: 13
    glyph: KXTheme.glyph(name)
    font.family: KXTheme.symbolFamily
    font.pixelSize: size
    color: KXTheme.primaryLabel
}
