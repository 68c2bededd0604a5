import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The health trends page: the retention bars, the three cards, the battery's own facts and the
// insights, with the history export in the header. Every text and height comes from the view model.
ScrollView {
    id: page
    objectName: "healthTrendsView"
    required property HealthPageModel model
    contentWidth: availableWidth

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 20

        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Text { text: qsTr("Health Analysis"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
                Text {
                    text: qsTr("Long-term capacity retention and degradation forecast.")
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            ThemeButton {
                id: exportButton
                objectName: "exportButton"
                enabled: page.model.canExport
                font: KXTheme.captionFont
                text: qsTr("Export CSV")
                Accessible.name: qsTr("Export CSV")
                contentItem: RowLayout {
                    spacing: 4
                    Symbol { name: "arrow.down.doc"; size: 12; color: exportButton.textColor }
                    Text { text: qsTr("Export CSV"); font: KXTheme.captionFont; color: exportButton.textColor }
                }
                onClicked: page.model.exportCSV()
            }
        }

        // A failed export says so until it is dismissed.
        Rectangle {
            objectName: "exportError"
            visible: page.model.exportError !== ""
            Layout.fillWidth: true
            implicitHeight: errorRow.implicitHeight + 16
            radius: 8
            color: KXTheme.withOpacity(KXTheme.batteryDanger, 0.12)
            RowLayout {
                id: errorRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Symbol { name: "exclamationmark.triangle.fill"; color: KXTheme.batteryDanger; size: 12 }
                Text {
                    objectName: "exportErrorText"
                    text: page.model.exportError
                    font: KXTheme.captionFont
                    color: KXTheme.primaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                ThemeButton {
                    text: qsTr("OK")
                    font: KXTheme.captionFont
                    onClicked: page.model.dismissExportError()
                }
            }
        }

        ColumnLayout {
            spacing: 16
            Layout.fillWidth: true
            Text { text: qsTr("Capacity Retention (Recent)"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
            Pod {
                objectName: "retentionCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 180 + 2 * KXTheme.defaultSpacing
                contentItem: Item {
                    Text {
                        visible: page.model.retentionBars.length === 0
                        anchors.fill: parent
                        text: qsTr("Recording data… Insights will appear shortly.")
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    Row {
                        anchors.bottom: parent.bottom
                        spacing: 10
                        Repeater {
                            model: page.model.retentionBars
                            Column {
                                required property var modelData
                                spacing: 4
                                Item {
                                    width: 20
                                    height: 140
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 10
                                        color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.04)
                                    }
                                    Rectangle {
                                        objectName: "retentionBar"
                                        anchors.bottom: parent.bottom
                                        width: 20
                                        height: modelData.height
                                        radius: 10
                                        gradient: Gradient {
                                            GradientStop { position: 0; color: modelData.healthy ? KXTheme.batteryGreen : KXTheme.accent }
                                            GradientStop { position: 1; color: KXTheme.withOpacity(modelData.healthy ? KXTheme.batteryGreen : KXTheme.accent, modelData.healthy ? 0.7 : 0.8) }
                                        }
                                    }
                                }
                                Text {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: modelData.date
                                    font.pixelSize: 8
                                    color: KXTheme.secondaryLabel
                                }
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            spacing: 16
            Layout.fillWidth: true
            PageRows {
                shownWith: page
                rows: page.model.cards
                DashboardPod {
                    required property var modelData
                    objectName: "healthCard-" + modelData.title
                    title: modelData.title
                    value: modelData.value
                    detail: modelData.detail
                    color: KXTheme.roleColors[modelData.color] ?? KXTheme.primaryLabel
                    icon: modelData.icon
                    Layout.fillWidth: true
                    Layout.preferredWidth: 100
                }
            }
        }

        Pod {
            objectName: "hardwareCard"
            visible: page.model.hasHardware
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                spacing: 12
                RowLayout {
                    Symbol { name: "cpu" }
                    Text { text: qsTr("Battery Hardware Info"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                }
                RowLayout {
                    Layout.fillWidth: true
                    PageRows {
                        shownWith: page
                        rows: page.model.hardwareCells
                        RowLayout {
                            required property var modelData
                            required property int index
                            objectName: "hardwareCell"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 100
                            Rectangle { visible: index > 0; width: 1; height: 44; color: KXTheme.podStroke }
                            ColumnLayout {
                                spacing: 3
                                Layout.fillWidth: true
                                Layout.topMargin: 8
                                Layout.bottomMargin: 8
                                Text {
                                    objectName: "hardware-" + modelData.title
                                    text: modelData.value
                                    font.family: "monospace"
                                    font.pixelSize: 16
                                    font.bold: true
                                    color: KXTheme.roleTextColors[modelData.color] ?? KXTheme.primaryLabel
                                    // Filling the cell, centred in it: a column of texts no wider than
                                    // their words held each cell to its least width, and the five
                                    // huddled at the card's left.
                                    horizontalAlignment: Text.AlignHCenter
                                    Layout.fillWidth: true
                                }
                                Text { text: modelData.unit; font.pixelSize: 10; color: KXTheme.secondaryLabel; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true }
                                Text { text: modelData.title; font.pixelSize: 10; color: KXTheme.secondaryLabel; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true }
                            }
                        }
                    }
                }
            }
        }

        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true
            RowLayout {
                Symbol { name: "sparkles" }
                Text { text: qsTr("AI Forecast"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
            }
            PageRows {
                shownWith: page
                rows: page.model.insights
                Rectangle {
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: insightColumn.implicitHeight + 16
                    radius: 12
                    color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.03)
                    ColumnLayout {
                        id: insightColumn
                        x: 8; y: 8
                        width: parent.width - 16
                        spacing: 4
                        Text {
                            text: modelData.title
                            font.pixelSize: 13
                            font.bold: true
                            color: modelData.optimal ? KXTheme.roleTextColors.green : KXTheme.primaryLabel
                        }
                        Text {
                            text: modelData.message
                            color: KXTheme.secondaryLabel
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
            Rectangle {
                visible: page.model.insights.length === 0
                Layout.fillWidth: true
                implicitHeight: emptyInsights.implicitHeight + 16
                radius: 12
                color: KXTheme.withOpacity(KXTheme.accent, 0.05)
                Text {
                    id: emptyInsights
                    x: 8; y: 8
                    width: parent.width - 16
                    text: qsTr("Collecting data for personalized insights. Your current charging habits look healthy.")
                    color: KXTheme.primaryLabel
                    wrapMode: Text.WordWrap
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
