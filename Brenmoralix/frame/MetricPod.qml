import QtQuick
import Brenmoralix

// One tile of the panel's metric grid: the symbol and the label, the value, and a line under it, on
// the card look, inset by the default spacing as a Pod insets its content. The tile is its own
// background and places its texts itself, without a pane, a background item or layouts: the software
// renderer walks every node of the panel at each frame the panel draws, and these would be three nodes
// per tile that draw nothing.
PodBackground {
    id: tile
    required property string icon
    required property string label
    required property string value
    required property string sub
    required property color valueColor
    readonly property int padding: KXTheme.defaultSpacing
    readonly property real rowHeight: Math.max(symbol.implicitHeight, labelText.implicitHeight)

    implicitWidth: 2 * padding + Math.max(symbol.implicitWidth + 4 + labelText.implicitWidth, valueText.implicitWidth,
                                          subText.implicitWidth)
    implicitHeight: 2 * padding + rowHeight + 3 + valueText.implicitHeight + 3 + subText.implicitHeight

    Symbol {
        id: symbol
        x: tile.padding
        y: tile.padding + (tile.rowHeight - height) / 2
        name: tile.icon
        size: 9
        color: KXTheme.secondaryLabel
    }
    Text {
        id: labelText
        x: symbol.x + symbol.width + 4
        y: tile.padding + (tile.rowHeight - height) / 2
        width: tile.width - tile.padding - x
        text: tile.label.toUpperCase()
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: KXTheme.secondaryLabel
        maximumLineCount: 1
        elide: Text.ElideRight
    }
    Text {
        id: valueText
        objectName: "tileValue"
        x: tile.padding
        y: tile.padding + tile.rowHeight + 3
        text: tile.value
        font.family: KXTheme.roundedFamily
        font.pixelSize: 16
        font.bold: true
        color: tile.valueColor
    }
    Text {
        id: subText
        x: tile.padding
        y: valueText.y + valueText.height + 3
        width: tile.width - 2 * tile.padding
        text: tile.sub
        font.pixelSize: 9
        color: KXTheme.secondaryLabel
        maximumLineCount: 1
        elide: Text.ElideRight
    }
}
