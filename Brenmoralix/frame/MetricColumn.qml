import QtQuick
import QtQuick.Layouts
import Brenmoralix

// A labelled value for rows of metrics; no card of its own.
ColumnLayout {
    id: column
    required property string title
    required property string value
    required property color color

    spacing: 4
    Layout.fillWidth: true
    Text {
        text: column.title.toUpperCase()
        font.pixelSize: 10
        font.bold: true
        color: KXTheme.secondaryLabel
    }
    Text {
        text: column.value
        font.family: KXTheme.roundedFamily
        font.pixelSize: 18
        font.bold: true
        color: column.color
    }
}
