import QtQuick
import QtQuick.Controls
import Brenmoralix

// A dialog's row of buttons on the dialog's own face, its standard buttons (Cancel, OK…) drawn as the
// theme's buttons rather than in the style's palette.
DialogButtonBox {
    padding: 12
    spacing: 8
    alignment: Qt.AlignRight
    delegate: ThemeButton {}
    background: Item {}
}
