import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The thermal history page: the chart of the last 24 hours, thermal load or battery temperature,
// and the metrics card. Every text and point comes from the view model.
Item {
    id: page
    objectName: "thermalHistoryView"
    required property ThermalPageModel model

    Showing { item: page; onShown: page.model.appeared() }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 20

        Text { text: qsTr("Thermal History"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }

        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "chartTitle"
                    text: page.model.chartTitle
                    font: KXTheme.headlineFont
                    color: KXTheme.primaryLabel
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                SegmentedPicker {
                    objectName: "chartPicker"
                    Layout.preferredWidth: 160
                    segmentNamePrefix: "chartMode-"
                    valueRole: "mode"
                    textRole: "title"
                    choices: [{ "title": qsTr("Thermal"), "mode": "thermal" }, { "title": qsTr("Temp °C"), "mode": "temperature" }]
                    current: page.model.showsTemperature ? "temperature" : "thermal"
                    Accessible.name: qsTr("Chart")
                    onChosen: (mode) => page.model.showTemperature(mode === "temperature")
                }
            }
            Pod {
                objectName: "thermalChart"
                Layout.fillWidth: true
                Layout.preferredHeight: 220 + 2 * KXTheme.defaultSpacing
                contentItem: Item {
                    Rectangle {
                        anchors.fill: parent
                        radius: 12
                        color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.02)
                    }
                    Text {
                        objectName: "chartPlaceholder"
                        visible: page.model.placeholder !== ""
                        anchors.centerIn: parent
                        text: page.model.placeholder
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                    }
                    UnitChart {
                        id: chart
                        visible: page.model.placeholder === ""
                        anchors.fill: parent
                        line: page.model.line
                        area: page.model.area
                        lineWidth: 3
                        lineColor: page.model.showsTemperature ? KXTheme.orange : KXTheme.accent
                        areaTop: page.model.showsTemperature ? KXTheme.withOpacity(KXTheme.orange, 0.2)
                                                              : KXTheme.withOpacity(KXTheme.accent, 0.15)
                    }
                    // Temperatures outside the scale are drawn on its edge and ringed.
                    Repeater {
                        model: page.model.clampedMarks
                        Rectangle {
                            required property point modelData
                            objectName: "clampedMark"
                            x: modelData.x * chart.width - 5
                            y: modelData.y * chart.height - 5
                            width: 10; height: 10; radius: 5
                            color: "transparent"
                            border.width: 2
                            border.color: KXTheme.roleColors["red"] ?? KXTheme.primaryLabel
                        }
                    }
                    Column {
                        visible: page.model.showsTemperature && page.model.placeholder === ""
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        height: parent.height
                        Text { text: "50°"; font.pixelSize: 9; color: KXTheme.secondaryLabel }
                        Item { width: 1; height: parent.height / 2 - 18 }
                        Text { text: "35°"; font.pixelSize: 9; color: KXTheme.secondaryLabel }
                        Item { width: 1; height: parent.height / 2 - 18 }
                        Text { text: "20°"; font.pixelSize: 9; color: KXTheme.secondaryLabel }
                    }
                }
            }
        }

        Pod {
            objectName: "thermalMetrics"
            Layout.fillWidth: true
            padding: 16
            contentItem: RowLayout {
                spacing: 16
                MetricColumn { objectName: "metricAverage"; title: qsTr("Average"); value: page.model.averageTemperature; color: KXTheme.roleTextColors.blue }
                Rectangle { width: 1; height: 40; color: KXTheme.podStroke }
                MetricColumn { objectName: "metricPeak"; title: qsTr("Peak"); value: page.model.peak; color: KXTheme.roleTextColors[page.model.peakColor] ?? KXTheme.primaryLabel }
                Rectangle { width: 1; height: 40; color: KXTheme.podStroke }
                MetricColumn { objectName: "metricStatus"; title: qsTr("Status"); value: page.model.status; color: KXTheme.roleTextColors[page.model.statusColor] ?? KXTheme.primaryLabel }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
