import QtQuick
import QtQuick.Layouts
import Brenmoralix

// Four tiles (three without a cycle count) in two equal columns, filled row by row. The tiles are four fixed items rather than a
// Repeater over the model's list: the list is new after every change of the model, and a Repeater
// would destroy and remake its tiles each time, while the layout of a hidden window (the closed
// panel) still holds the destroyed ones when the window next shows.
GridLayout {
    id: grid
    required property MenuBarPanelModel model
    readonly property var tiles: model.tiles
    columns: 2
    rowSpacing: 8
    columnSpacing: 8
    Layout.fillWidth: true

    component Tile: MetricPod {
        required property int index
        readonly property var tile: grid.tiles[index] ?? ({})
        objectName: "metricTile" + index
        // Three tiles while the battery has not given its cycle count.
        visible: index < grid.tiles.length
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.minimumWidth: 10
        icon: tile.icon ?? ""
        label: tile.label ?? ""
        value: tile.value ?? ""
        sub: tile.sub ?? ""
        valueColor: KXTheme.roleTextColors[tile.colorRole ?? ""] ?? KXTheme.primaryLabel
    }

    Tile { index: 0 }
    Tile { index: 1 }
    Tile { index: 2 }
    Tile { index: 3 }
}
