import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The overview page: the header with the status sentence and the ring, the quick-status strip, the
// four metric cards, the battery trend, the coach and the forecast, in one scrolling column. Every
// text, colour and point comes from the page's view model.
ScrollView {
    id: page
    objectName: "overviewView"
    required property OverviewPageModel model
    contentWidth: availableWidth

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 20

        // Header.
        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Text {
                        text: qsTr("System Intelligence")
                        font.family: KXTheme.roundedFamily
                        font.pixelSize: 26
                        font.weight: Font.Black
                        color: KXTheme.primaryLabel
                    }
                    Text {
                        objectName: "statusText"
                        text: page.model.statusText
                        color: KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 6
                    BatteryArcRing {
                        percentage: page.model.percentage
                        isCharging: page.model.charging
                        size: 80
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Text {
                        objectName: "powerState"
                        text: page.model.powerStateText
                        font.pixelSize: 10
                        color: KXTheme.secondaryLabel
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Text {
                        text: page.model.limitCaption
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: KXTheme.secondaryLabel
                        Layout.alignment: Qt.AlignHCenter
                    }
                }
            }
            Rectangle {
                objectName: "overrideBanner"
                visible: page.model.overrideBanner !== ""
                Layout.fillWidth: true
                implicitHeight: bannerRow.implicitHeight + 12
                radius: 8
                color: KXTheme.withOpacity(KXTheme.orange, 0.12)
                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    Symbol { name: "exclamationmark.triangle.fill"; color: KXTheme.orange; size: 12 }
                    Text {
                        text: page.model.overrideBanner
                        font: KXTheme.captionFont
                        color: KXTheme.roleTextColors.orange
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        // Quick-status strip.
        Pod {
            objectName: "quickStatus"
            Layout.fillWidth: true
            leftPadding: 16
            rightPadding: 16
            topPadding: 10
            bottomPadding: 10
            contentItem: RowLayout {
                spacing: 12
                RowLayout {
                    spacing: 6
                    DotMark {
                        objectName: "chargingDot"
                        implicitWidth: 8; implicitHeight: 8
                        color: page.model.charging ? KXTheme.batteryGreen : KXTheme.secondaryLabel
                        pulsing: page.model.charging
                        low: 0.3
                        period: 1600
                        backdrop: KXTheme.cardFace
                    }
                    Text {
                        text: page.model.charging ? qsTr("Charging") : qsTr("Idle")
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: KXTheme.primaryLabel
                    }
                }
                Rectangle { width: 1; height: 16; color: KXTheme.podStroke }
                RowLayout {
                    spacing: 4
                    LogoImage { width: 12; height: 12 }
                    Text { text: page.model.stripLimit; font.pixelSize: 12; color: KXTheme.secondaryLabel }
                }
                Rectangle { width: 1; height: 16; color: KXTheme.podStroke }
                RowLayout {
                    spacing: 4
                    Symbol { name: "thermometer"; size: 12; color: KXTheme.roleColors[page.model.thermalColor] ?? KXTheme.primaryLabel }
                    Text {
                        objectName: "stripThermal"
                        text: page.model.thermalName
                        font.pixelSize: 12
                        color: KXTheme.roleTextColors[page.model.thermalColor] ?? KXTheme.primaryLabel
                    }
                }
                Rectangle { width: 1; height: 20; color: KXTheme.podStroke }
                RowLayout {
                    spacing: 4
                    Symbol { name: "clock"; size: 12; color: KXTheme.secondaryLabel }
                    Text {
                        objectName: "stripTime"
                        text: page.model.stripTime
                        // The dash that stands for no estimate is a stroke thinner than a pixel:
                        // snapped to the pixel grid it draws in its colour, not a faint blur of it.
                        font.pixelSize: 12
                        font.hintingPreference: Font.PreferFullHinting
                        color: KXTheme.secondaryLabel
                    }
                }
                Item { Layout.fillWidth: true }
            }
        }

        // Metric cards: columns of at least 220 points, in rows of equal length (four, two or one),
        // so that no card is left alone on a row of its own.
        GridLayout {
            objectName: "overviewCards"
            Layout.fillWidth: true
            readonly property int fitting: Math.floor((width + 12) / (220 + 12))
            columns: fitting >= 4 ? 4 : fitting >= 2 ? 2 : 1
            columnSpacing: 12
            rowSpacing: 12
            PageRows {
                shownWith: page
                rows: page.model.cards
                delegate: OverviewCard {
                    required property var modelData
                    entry: modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 220
                }
            }
        }

        // Battery trend.
        Rectangle {
            objectName: "batteryTrend"
            Layout.fillWidth: true
            implicitHeight: trendColumn.implicitHeight + 2 * KXTheme.defaultSpacing
            radius: 16
            color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.02)
            border.width: 0.5
            border.color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.06)
            ColumnLayout {
                id: trendColumn
                x: KXTheme.defaultSpacing
                y: KXTheme.defaultSpacing
                width: parent.width - 2 * KXTheme.defaultSpacing
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Text { text: qsTr("Battery Trend"); font.pixelSize: 13; font.weight: Font.DemiBold; color: KXTheme.primaryLabel }
                    Item { Layout.fillWidth: true }
                    Text { objectName: "trendTitle"; text: page.model.trendTitle; font.pixelSize: 10; color: KXTheme.secondaryLabel }
                }
                Text {
                    visible: page.model.trendLine.length < 2
                    text: qsTr("Not enough data yet")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillWidth: true
                    Layout.preferredHeight: 80
                }
                Item {
                    visible: page.model.trendLine.length >= 2
                    Layout.fillWidth: true
                    Layout.preferredHeight: 80
                    Repeater {
                        model: [0.25, 0.5, 0.75]
                        Rectangle {
                            required property real modelData
                            y: parent.height * modelData
                            width: parent.width
                            height: 1
                            color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.05)
                        }
                    }
                    UnitChart {
                        objectName: "trendChart"
                        anchors.fill: parent
                        line: page.model.trendLine
                        area: page.model.trendArea
                    }
                }
                RowLayout {
                    visible: page.model.trendLine.length >= 2
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    PageRows {
                        shownWith: page
                        rows: page.model.trendDates
                        RowLayout {
                            required property string modelData
                            required property int index
                            Layout.fillWidth: true
                            Item { visible: index > 0; Layout.fillWidth: true }
                            Text { text: modelData; font.pixelSize: 10; color: KXTheme.secondaryLabel }
                        }
                    }
                }
            }
        }

        // Coach.
        Pod {
            objectName: "coachSection"
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    PulsingSymbol {
                        objectName: "coachSymbol"
                        name: "brain.fill"
                        color: KXTheme.accent
                        pulsing: true
                        low: 0.4
                        period: 1800
                        backdrop: KXTheme.cardFace
                    }
                    Text { text: qsTr("AI Coach"); font.pixelSize: 13; font.weight: Font.DemiBold; color: KXTheme.primaryLabel }
                    Item { Layout.fillWidth: true }
                    Label {
                        objectName: "drainBadge"
                        visible: page.model.drainBadge !== ""
                        text: page.model.drainBadge
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: KXTheme.roleTextColors[page.model.drainBadgeColor] ?? KXTheme.primaryLabel
                        leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                        background: Rectangle {
                            radius: height / 2
                            color: KXTheme.withOpacity(KXTheme.roleColors[page.model.drainBadgeColor] ?? KXTheme.primaryLabel, 0.12)
                        }
                    }
                }
                Text {
                    objectName: "coachIdle"
                    visible: page.model.coachIdle
                    text: qsTr("Brenmoralix is monitoring your battery. Check back after a few days of use.")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                PageRows {
                    shownWith: page
                    rows: page.model.coachMessages
                    CoachMessage {
                        required property var modelData
                        icon: modelData.icon
                        tint: modelData.color
                        text: modelData.text
                    }
                }
                ColumnLayout {
                    objectName: "nightSuggestion"
                    visible: page.model.suggestionDue
                    spacing: 6
                    Layout.fillWidth: true
                    CoachMessage { icon: "moon.fill"; tint: "indigo"; text: page.model.suggestionText }
                    RowLayout {
                        visible: !page.model.suggestionCreated
                        spacing: 12
                        Layout.leftMargin: 26
                        ThemeButton {
                            objectName: "createNightMode"
                            text: qsTr("Create Automatically")
                            font: KXTheme.captionFont
                            kind: "prominent"
                            onClicked: page.model.createNightModeRule()
                        }
                        ThemeButton {
                            objectName: "setUpManually"
                            text: qsTr("Set Up Manually →")
                            font: KXTheme.captionFont
                            kind: "plain"
                            onClicked: NavigateNotice.post({ "tab": "Scheduler" })
                        }
                    }
                    CoachMessage {
                        objectName: "nightModeCreated"
                        visible: page.model.suggestionCreated
                        icon: "checkmark.circle.fill"
                        tint: "green"
                        text: qsTr("Night Mode schedule created.")
                    }
                }
                Item {
                    visible: page.model.drainMessages.length > 0
                    Layout.fillWidth: true
                    implicitHeight: drainLabel.implicitHeight
                    Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: KXTheme.podStroke }
                    Rectangle {
                        anchors.centerIn: parent
                        width: drainLabel.implicitWidth + 8
                        height: drainLabel.implicitHeight
                        color: KXTheme.windowBackground
                    }
                    Text {
                        id: drainLabel
                        anchors.centerIn: parent
                        text: qsTr("POWER DRAIN")
                        font.pixelSize: 9
                        font.bold: true
                        color: KXTheme.roleTextColors.orange
                    }
                }
                PageRows {
                    shownWith: page
                    rows: page.model.drainMessages
                    CoachMessage {
                        required property var modelData
                        icon: modelData.icon
                        tint: modelData.color
                        text: modelData.text
                    }
                }
            }
        }

        // Forecast.
        Pod {
            objectName: "forecastCard"
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                spacing: 12
                RowLayout {
                    Symbol { name: "chart.line.uptrend.xyaxis"; color: KXTheme.accent }
                    Text { text: qsTr("Battery Forecast"); font.pixelSize: 13; font.weight: Font.DemiBold; color: KXTheme.primaryLabel }
                    Item { Layout.fillWidth: true }
                }
                RowLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    PageRows {
                        shownWith: page
                        rows: page.model.forecastStats
                        RowLayout {
                            required property var modelData
                            required property int index
                            spacing: 0
                            Layout.fillWidth: true
                            Rectangle {
                                visible: index > 0
                                width: 1; height: 40
                                Layout.leftMargin: 12; Layout.rightMargin: 12
                                color: KXTheme.podStroke
                            }
                            ColumnLayout {
                                spacing: 3
                                Layout.fillWidth: true
                                Text { text: modelData.label; font.pixelSize: 10; color: KXTheme.secondaryLabel }
                                Text {
                                    objectName: "forecast-" + modelData.label
                                    text: modelData.value
                                    font.family: KXTheme.roundedFamily
                                    font.pixelSize: 18
                                    font.bold: true
                                    color: KXTheme.roleTextColors[modelData.color] ?? KXTheme.primaryLabel
                                }
                            }
                        }
                    }
                }
                Text {
                    objectName: "forecastHint"
                    visible: page.model.forecastHint
                    text: qsTr("Collect more data to enable forecasting — check back in a few days.")
                    font.pixelSize: 10
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
