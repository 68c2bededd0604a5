import QtQuick
import QtQuick.Controls
import Brenmoralix

// A dialog in the theme's colours: its face (PopupFace), its title and its buttons. What it holds
// takes its colours from the theme too (ThemeSpinBox, ThemeButton, texts in the theme's labels).
Dialog {
    id: dialog
    padding: 16
    topPadding: 10
    background: PopupFace {}
    header: Text {
        objectName: "dialogTitle"
        visible: dialog.title.length > 0
        text: dialog.title
        font: KXTheme.headlineFont
        color: KXTheme.primaryLabel
        elide: Text.ElideRight
        leftPadding: 16
        rightPadding: 16
        topPadding: 14
    }
    footer: ThemeButtonBox { visible: count > 0 }
}
