import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The automation page: the switches of the service's context-driven behaviour and, on Apple-silicon
// Macs, the discharge card, in one scrolling column. Every rule comes from the page's view model.
ScrollView {
    id: page
    objectName: "automationView"
    required property AutomationPageModel model
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            Label { text: qsTr("Charge Automation"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
            Label {
                text: qsTr("Event-driven rules that adjust your charge limit based on context and hardware state.")
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }

        SettingsCard {
            objectName: "adaptiveCard"
            itemSpacing: 10
            RowLayout {
                Layout.fillWidth: true
                PulsingSymbol {
                    objectName: "adaptiveIcon"
                    name: "brain"
                    color: KXTheme.accent
                    // The pulse, while adaptive mode is on.
                    pulsing: page.model.settings.isAdaptiveModeEnabled
                    low: 0.35
                    period: 1400
                    backdrop: KXTheme.cardFace
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label { text: qsTr("Adaptive Mode"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                    Label {
                        text: qsTr("Brenmoralix automatically optimizes your battery based on thermal state, time of day, and usage.")
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ThemeSwitch {
                    objectName: "adaptiveSwitch"
                    checked: page.model.settings.isAdaptiveModeEnabled
                    Accessible.name: qsTr("Adaptive Mode")
                    onToggled: page.model.settings.isAdaptiveModeEnabled = checked
                }
            }
            RowLayout {
                objectName: "adaptiveActiveLine"
                visible: page.model.settings.isAdaptiveModeEnabled
                spacing: 6
                Symbol { name: "checkmark.circle.fill"; color: KXTheme.batteryGreen; size: 11 }
                Label {
                    text: qsTr("Active — charge limit and storage mode are managed automatically.")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        SettingsCard {
            objectName: "travelCard"
            itemSpacing: 14
            RowLayout {
                Layout.fillWidth: true
                Symbol { name: "airplane.circle"; color: KXTheme.primaryLabel }
                Label { text: qsTr("Travel Intelligence"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                Item { Layout.fillWidth: true }
                ThemeSwitch {
                    objectName: "travelSwitch"
                    checked: page.model.smartContext
                    Accessible.name: qsTr("Travel Intelligence")
                    onToggled: page.model.smartContextEdited(checked)
                }
            }
            Label {
                objectName: "travelCaption"
                text: qsTr("Lets Brenmoralix read your calendar for upcoming events. The limits applied for events come from the calendar triggers on the Scheduler page.")
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            RowLayout {
                objectName: "calendarStatus"
                visible: page.model.calendarStatusShown
                spacing: 8
                Layout.fillWidth: true
                readonly property color tint: page.model.calendarStatusColor === "orange" ? KXTheme.orange
                                            : page.model.calendarStatusColor === "green" ? KXTheme.batteryGreen : KXTheme.accent
                Symbol { name: page.model.calendarStatusIcon; color: parent.tint; size: 11 }
                Label {
                    objectName: "calendarStatusText"
                    text: page.model.calendarStatusText
                    font: KXTheme.captionFont
                    // The accent's status reads as grey words beside its blue symbol.
                    color: KXTheme.roleTextColors[page.model.calendarStatusColor === "accent" ? "secondary"
                                                  : page.model.calendarStatusColor] ?? KXTheme.roleTextColors.accent
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        SettingsCard {
            objectName: "sleepCard"
            itemSpacing: 12
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label { text: qsTr("Stop Charging on Sleep"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                    Label {
                        text: qsTr("Pauses charging when your Mac sleeps or the lid is closed. Resumes on wake.")
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ThemeSwitch {
                    objectName: "sleepSwitch"
                    checked: page.model.settings.stopChargingOnSleep
                    Accessible.name: qsTr("Stop Charging on Sleep")
                    onToggled: page.model.settings.stopChargingOnSleep = checked
                }
            }
        }

        DischargeControlView {
            visible: page.model.showsDischargeCard
            enabled: page.model.dischargeCardEnabled
            model: page.model
            Layout.fillWidth: true
        }
        Item { Layout.preferredHeight: 24 }
    }
}
