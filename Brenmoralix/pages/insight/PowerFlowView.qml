import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Brenmoralix
import "../../frame"

// The power flow page: the adapter and battery cards, the Sankey diagram and the load card. The
// diagram's nodes and bands come measured from the view model for the width the card gives it.
ScrollView {
    id: page
    objectName: "powerFlowView"
    required property PowerFlowPageModel model
    contentWidth: availableWidth

    Showing { item: page; view: page.contentItem }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        Text { text: qsTr("Power Flow"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }

        RowLayout {
            spacing: 20
            Layout.fillWidth: true
            PageRows {
                shownWith: page
                rows: page.model.sourceCards
                Pod {
                    required property var modelData
                    objectName: "sourceCard-" + modelData.label
                    Layout.fillWidth: true
                    Layout.preferredWidth: 100
                    contentItem: ColumnLayout {
                        spacing: 12
                        RowLayout {
                            Symbol { name: modelData.icon; color: KXTheme.roleColors[modelData.color] ?? KXTheme.primaryLabel }
                            Text { text: modelData.label; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                            Item { Layout.fillWidth: true }
                        }
                        Text {
                            objectName: "sourceWatts-" + modelData.label
                            text: modelData.value
                            font.family: KXTheme.roundedFamily
                            font.pixelSize: 32
                            font.bold: true
                            color: KXTheme.roleTextColors[modelData.valueColor] ?? KXTheme.primaryLabel
                        }
                        Text { text: modelData.state; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    }
                }
            }
        }

        Pod {
            objectName: "sankeyCard"
            Layout.fillWidth: true
            padding: 0
            Layout.preferredHeight: 240
            contentItem: Item {
                id: canvas
                clip: true
                onWidthChanged: page.model.diagramWidth = width
                Component.onCompleted: page.model.diagramWidth = width

                ColumnLayout {
                    objectName: "flowPlaceholder"
                    visible: !page.model.hasFlow
                    anchors.centerIn: parent
                    spacing: 8
                    Symbol {
                        name: "powerplug.portrait"
                        size: 32
                        color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.4)
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Text {
                        text: qsTr("Connect power adapter to see flow data.")
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        horizontalAlignment: Text.AlignHCenter
                    }
                }

                Item {
                    objectName: "sankeyDiagram"
                    visible: page.model.hasFlow
                    anchors.fill: parent
                    readonly property var diagram: page.model.diagram
                    readonly property real mx: width / 2
                    readonly property real sourceEdge: 92
                    readonly property real destinationEdge: width - 92

                    Repeater {
                        model: parent.diagram.bands
                        Shape {
                            id: band
                            required property var modelData
                            readonly property color tint: KXTheme.roleColors[modelData.color] ?? KXTheme.primaryLabel
                            readonly property Item diagramItem: parent
                            anchors.fill: parent
                            ShapePath {
                                fillColor: KXTheme.withOpacity(band.tint, band.diagramItem.diagram.split ? 0.09 : 0.08)
                                strokeColor: KXTheme.withOpacity(band.tint, band.diagramItem.diagram.split ? 0.22 : 0.25)
                                strokeWidth: 1
                                startX: band.diagramItem.sourceEdge; startY: band.modelData.a1
                                PathCubic {
                                    x: band.diagramItem.destinationEdge; y: band.modelData.b1
                                    control1X: band.diagramItem.mx; control1Y: band.modelData.a1
                                    control2X: band.diagramItem.mx; control2Y: band.modelData.b1
                                }
                                PathLine { x: band.diagramItem.destinationEdge; y: band.modelData.b2 }
                                PathCubic {
                                    x: band.diagramItem.sourceEdge; y: band.modelData.a2
                                    control1X: band.diagramItem.mx; control1Y: band.modelData.b2
                                    control2X: band.diagramItem.mx; control2Y: band.modelData.a2
                                }
                            }
                        }
                    }
                    // No band goes to the system while its load is not measured: the adapter's figure
                    // is its rating, not what the system draws.
                    Text {
                        objectName: "systemNotMeasured"
                        visible: !page.model.systemMeasured
                        text: qsTr("System load not measured")
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        y: 12
                    }
                    Repeater {
                        model: [parent.diagram.source].concat(parent.diagram.destinations)
                        Item {
                            id: node
                            required property var modelData
                            required property int index
                            readonly property bool isSource: index === 0
                            anchors.fill: parent
                            Rectangle {
                                x: node.modelData.x; y: node.modelData.y
                                width: node.modelData.width; height: node.modelData.height
                                radius: 5
                                gradient: Gradient {
                                    GradientStop { position: 0; color: KXTheme.roleColors[node.modelData.color] ?? KXTheme.primaryLabel }
                                    GradientStop { position: 1; color: KXTheme.withOpacity(KXTheme.roleColors[node.modelData.color] ?? KXTheme.primaryLabel, node.isSource ? 0.55 : 0.6) }
                                }
                            }
                            Text {
                                objectName: "nodeWatts-" + node.modelData.name
                                text: node.modelData.watts
                                font.pixelSize: 12
                                font.bold: true
                                color: KXTheme.primaryLabel
                                x: node.isSource ? 68 - width : node.modelData.x + 24
                                y: node.modelData.y + node.modelData.height / 2 - 8 - height / 2
                            }
                            Text {
                                text: node.modelData.name
                                font.pixelSize: 10
                                color: KXTheme.secondaryLabel
                                x: node.isSource ? 68 - width : node.modelData.x + 24
                                y: node.modelData.y + node.modelData.height / 2 + 8 - height / 2
                            }
                        }
                    }
                }
            }
        }

        Pod {
            objectName: "loadCard"
            Layout.fillWidth: true
            padding: 16
            contentItem: RowLayout {
                spacing: 24
                MetricColumn { objectName: "systemLoad"; title: qsTr("System Load"); value: page.model.systemLoad; color: KXTheme.roleTextColors[page.model.loadColor] ?? KXTheme.primaryLabel }
                Rectangle { width: 1; height: 40; color: KXTheme.podStroke }
                MetricColumn { objectName: "loadLevel"; title: qsTr("Load Level"); value: page.model.loadLevel; color: KXTheme.roleTextColors[page.model.loadColor] ?? KXTheme.primaryLabel }
                Rectangle { width: 1; height: 40; color: KXTheme.podStroke }
                MetricColumn { objectName: "powerSource"; title: qsTr("Power Source"); value: page.model.sourceName; color: KXTheme.roleTextColors[page.model.sourceColor] ?? KXTheme.primaryLabel }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
