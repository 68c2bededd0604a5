import QtQuick
import QtQuick.Layouts
import Brenmoralix

// One tile of the panel's metric grid.
Pod {
    id: tile
    required property string icon
    required property string label
    required property string value
    required property string sub
    required property color valueColor

    contentItem: ColumnLayout {
        spacing: 3
        RowLayout {
            spacing: 4
            Symbol { name: tile.icon; size: 9; color: KXTheme.secondaryLabel }
            Text {
                text: tile.label.toUpperCase()
                font.pixelSize: 9
                font.weight: Font.DemiBold
                color: KXTheme.secondaryLabel
                maximumLineCount: 1
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Text {
            objectName: "tileValue"
            text: tile.value
            font.family: KXTheme.roundedFamily
            font.pixelSize: 16
            font.bold: true
            color: tile.valueColor
        }
        Text {
            text: tile.sub
            font.pixelSize: 9
            color: KXTheme.secondaryLabel
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
}
