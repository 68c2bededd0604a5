import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Brenmoralix

// The charge-limit row: title, value and the Apple-recommended switch above a slider that moves in
// whole percent from 50 to 100 and reports every step while it is dragged.
Pod {
    id: row
    required property MenuBarPanelModel model
    readonly property color stateColor: model.isAppleRecommendedModeEnabled ? KXTheme.accent : KXTheme.secondaryLabel
    Layout.fillWidth: true

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            spacing: 6
            LogoImage {
                objectName: "sliderLogo"
                size: 11
                opacity: row.model.isAppleRecommendedModeEnabled ? 1.0 : 0.5
                // A bounce each time the mode changes.
                SequentialAnimation on scale {
                    id: bounce
                    running: false
                    NumberAnimation { to: 1.3; duration: 120 }
                    NumberAnimation { to: 1.0; duration: 180; easing.type: Easing.OutBack }
                }
                Connections {
                    target: row.model
                    function onIsAppleRecommendedModeEnabledChanged() { bounce.restart() }
                }
            }
            // Takes the row's free space, which pushes the value and the switch to the right edge.
            // Screen readers read it and the limit beside it one after the other.
            Text {
                text: qsTr("Charge Limit"); font.pixelSize: 12; font.weight: Font.DemiBold; color: KXTheme.primaryLabel; Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "limitLabel"
                text: row.model.limitLabel
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font.family: KXTheme.roundedFamily
                font.pixelSize: 13
                font.bold: true
                color: row.model.isAppleRecommendedModeEnabled ? KXTheme.roleTextColors.accent : KXTheme.secondaryLabel
            }
            ThemeSwitch {
                objectName: "appleRecommendedSwitch"
                checked: row.model.isAppleRecommendedModeEnabled
                scale: 0.7
                Accessible.name: qsTr("Keep the battery at the charge limit")
                onToggled: row.model.isAppleRecommendedModeEnabled = checked
            }
        }
        ThemeSlider {
            id: slider
            objectName: "limitSlider"
            Layout.fillWidth: true
            from: row.model.sliderMin
            to: row.model.sliderMax
            stepSize: row.model.sliderStep
            snapMode: T.Slider.SnapAlways
            live: true
            // A mark per whole percent, the values the slider lands on.
            tickCount: row.model.tickMarkCount
            value: row.model.chargeLimit
            Accessible.name: qsTr("Charge Limit")
            onMoved: row.model.setChargeLimitFromSlider(value)
        }
    }
}
