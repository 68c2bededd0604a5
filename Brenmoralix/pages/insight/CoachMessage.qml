import QtQuick
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// One line of advice: a symbol in a 16-point box and the text, wrapped over as many lines as needed.
RowLayout {
    id: row
    required property string icon
    required property string tint
    required property string text
    spacing: 10
    Layout.fillWidth: true
    Symbol { name: row.icon; color: KXTheme.roleColors[row.tint] ?? KXTheme.primaryLabel; Layout.preferredWidth: 16; Layout.alignment: Qt.AlignTop }
    Text {
        text: row.text
        font: KXTheme.captionFont
        color: KXTheme.primaryLabel
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
