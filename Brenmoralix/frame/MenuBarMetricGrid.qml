import QtQuick
import QtQuick.Layouts
import Brenmoralix

// Four tiles in two equal columns, filled row by row.
GridLayout {
    required property MenuBarPanelModel model
    columns: 2
    rowSpacing: 8
    columnSpacing: 8
    Layout.fillWidth: true

    Repeater {
        model: parent.model.tiles
        MetricPod {
            required property var modelData
            required property int index
            objectName: "metricTile" + index
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.minimumWidth: 10
            icon: modelData.icon
            label: modelData.label
            value: modelData.value
            sub: modelData.sub
            valueColor: KXTheme.color(modelData.colorRole)
        }
    }
}
