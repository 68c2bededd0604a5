import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// The settings page: the header, the status banners, the charge-control cards, the device switches,
// the hidden SMC health card and the about card, in one scrolling column. Every text and rule comes
// from the page's view model.
ScrollView {
    id: page
    objectName: "settingsView"
    required property SettingsPageModel model
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    // A keyboard user sees the control the focus moved to: the page scrolls it into view.
    Connections {
        target: page.Window.window
        enabled: page.visible
        function onActiveFocusItemChanged() { page.reveal(page.Window.activeFocusItem) }
    }
    function reveal(item) {
        const flickable = page.contentItem
        if (!item || !flickable || !flickable.contentItem)
            return
        let onPage = false
        for (let ancestor = item.parent; ancestor && !onPage; ancestor = ancestor.parent)
            onPage = ancestor === flickable.contentItem
        if (!onPage)
            return
        const bounds = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height)
        const margin = 24
        const lowest = Math.max(0, flickable.contentHeight - flickable.height)
        if (bounds.y < flickable.contentY)
            flickable.contentY = Math.max(0, bounds.y - margin)
        else if (bounds.y + bounds.height > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(lowest, bounds.y + bounds.height - flickable.height + margin)
    }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 32

        // Header; an Alt-click (Option on a Mac), its context menu or Ctrl+Alt+D shows or hides the
        // diagnostics.
        ColumnLayout {
            id: header
            objectName: "settingsHeader"
            spacing: 8
            Layout.fillWidth: true
            Label { text: qsTr("Charge Thresholds"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
            Label {
                text: qsTr("Set custom charge limits, profiles, and discharge targets.")
                color: KXTheme.secondaryLabel
            }
            TapHandler { onTapped: (point) => page.model.headerClicked(point.modifiers) }
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: (point) => diagnosticsMenu.popup(header, point.position)
            }
            Menu {
                id: diagnosticsMenu
                objectName: "diagnosticsMenu"
                MenuItem {
                    objectName: "diagnosticsMenuItem"
                    text: page.model.showAdvancedDiagnostics ? qsTr("Hide SMC Health") : qsTr("Show SMC Health")
                    onTriggered: page.model.toggleDiagnostics()
                }
            }
        }
        Shortcut {
            objectName: "diagnosticsShortcut"
            sequences: ["Ctrl+Alt+D"]
            enabled: page.visible
            onActivated: page.model.toggleDiagnostics()
        }

        SettingsBanner {
            objectName: "calibrationBanner"
            visible: page.model.calibrationBanner
            icon: "arrow.triangle.2.circlepath.circle.fill"
            tint: KXTheme.accent
            text: qsTr("BMS Calibration in progress — charge limits are paused until calibration completes or is cancelled.")
        }
        SettingsBanner {
            objectName: "quickChargeBanner"
            visible: page.model.quickChargeBanner
            icon: "bolt.fill"
            tint: KXTheme.orange
            text: qsTr("Quick Charge Active — charging to 100% temporarily. All charge limits are bypassed.")
        }

        // macOS's own charge limit.
        SettingsCard {
            objectName: "nativeLimitCard"
            itemSpacing: page.model.nativeCompact ? 8 : 12
            RowLayout {
                visible: !page.model.nativeCompact
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label { objectName: "nativeTitle"; text: page.model.nativeTitle; font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                    Label {
                        text: page.model.nativeSubtitle
                        font: KXTheme.captionFont
                        color: KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ThemeSwitch {
                    objectName: "forceAdvancedSwitch"
                    checked: page.model.settings.forceAdvancedControl
                    Accessible.name: qsTr("Keep Advanced Control Mode")
                    onToggled: page.model.settings.forceAdvancedControl = checked
                }
            }
            PageRows {
                shownWith: page
                rows: page.model.nativeLines
                delegate: RowLayout {
                    required property var modelData
                    spacing: 6
                    Layout.fillWidth: true
                    Symbol { name: modelData.icon; size: 12; color: KXTheme.roleColors[modelData.color] ?? KXTheme.primaryLabel }
                    Label {
                        objectName: "nativeLine"
                        text: modelData.text
                        font: KXTheme.captionFont
                        color: KXTheme.roleTextColors[modelData.color] ?? KXTheme.primaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        // The maximum charge limit.
        SettingsCard {
            objectName: "thresholdCard"
            itemSpacing: 20
            RowLayout {
                Layout.fillWidth: true
                Label { text: page.model.thresholdTitle; font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "thresholdValue"
                    text: page.model.thresholdValue
                    font.pixelSize: 22
                    font.bold: true
                    color: page.model.controlsEnabled ? KXTheme.roleTextColors.accent : KXTheme.secondaryLabel
                }
            }
            ThemeSlider {
                objectName: "limitSlider"
                Layout.fillWidth: true
                enabled: page.model.controlsEnabled
                from: page.model.limitFrom
                to: page.model.limitTo
                stepSize: 1
                snapMode: Slider.SnapAlways
                // A limit outside the range is shown as such, never as the nearest end.
                value: page.model.limit
                opacity: page.model.limitOutOfRange ? 0.4 : 1
                Accessible.name: qsTr("Maximum Charge Limit")
                onMoved: page.model.editLimit(value)
            }
            Label {
                objectName: "limitOutOfRange"
                visible: page.model.limitOutOfRange
                text: qsTr("The limit in force (%1) is outside this range.").arg(page.model.thresholdValue)
                font: KXTheme.captionFont
                color: KXTheme.roleTextColors.orange
            }
            Label {
                text: page.model.thresholdCaption
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            ThemeButton {
                objectName: "emergencyStop"
                visible: page.model.showsEmergencyStop
                Layout.fillWidth: true
                text: qsTr("Emergency Stop")
                kind: "prominent"
                tint: KXTheme.batteryDanger
                contentItem: TitleWithSymbol {
                    symbol: "bolt.slash.fill"
                    text: qsTr("Emergency Stop")
                    color: "white"
                    font.bold: true
                    horizontalAlignment: Qt.AlignHCenter
                }
                Accessible.name: text
                onClicked: page.model.emergencyStopRequested()
            }
        }

        // The recharge buffer.
        SettingsCard {
            objectName: "sailingCard"
            itemSpacing: 16
            enabled: page.model.sailingEnabled
            ColumnLayout {
                spacing: 2
                Label { text: qsTr("Recharge Buffer"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                Label { objectName: "bufferLine"; text: page.model.bufferLine; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
            }
            SegmentedPicker {
                objectName: "sailingPicker"
                Layout.fillWidth: true
                Accessible.name: qsTr("Recharge buffer mode")
                choices: page.model.sailingChoices
                current: page.model.sailingMode
                valueRole: "mode"
                segmentNamePrefix: "sailing-"
                onChosen: (mode) => page.model.chooseSailingMode(mode)
            }
            ColumnLayout {
                visible: page.model.sailingCustom
                spacing: 6
                Layout.fillWidth: true
                ThemeSlider {
                    objectName: "hysteresisSlider"
                    Layout.fillWidth: true
                    from: 1
                    to: 10
                    stepSize: 0.5
                    snapMode: Slider.SnapAlways
                    value: page.model.hysteresis
                    Accessible.name: qsTr("Hysteresis buffer")
                    onMoved: page.model.editHysteresis(value)
                }
                Label { text: page.model.customBandLine; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
            }
            Label {
                visible: !page.model.sailingCustom
                text: page.model.sailingExplanation
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
            }
        }

        Label {
            objectName: "smartSystemModeNote"
            visible: page.model.smartSystemModeNote
            text: qsTr("macOS firmware uses a fixed 5% hysteresis in Smart System Mode.")
            font: KXTheme.captionFont
            color: KXTheme.secondaryLabel
        }

        // The preset profiles.
        ColumnLayout {
            spacing: 16
            Layout.fillWidth: true
            Label { text: qsTr("Pre-configured Profiles"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
            SettingsCard {
                objectName: "profileCard"
                itemSpacing: 0
                PageRows {
                    shownWith: page
                    rows: page.model.profileRows
                    delegate: ColumnLayout {
                        id: profileRow
                        required property var modelData
                        required property int index
                        spacing: 0
                        Layout.fillWidth: true
                        // A hairline between rows, inset past the icon.
                        Rectangle {
                            objectName: "profileDivider"
                            visible: profileRow.index > 0
                            Layout.fillWidth: true
                            Layout.leftMargin: 40
                            Layout.preferredHeight: 1
                            color: KXTheme.podStroke
                        }
                        RowLayout {
                            readonly property var modelData: profileRow.modelData
                            spacing: 12
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                            Layout.bottomMargin: 12
                            opacity: page.model.controlsEnabled ? 1 : 0.6
                            Rectangle {
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 40
                                radius: 20
                                color: KXTheme.withOpacity(modelData.color, 0.15)
                                Symbol { anchors.centerIn: parent; name: modelData.icon; size: 16; color: modelData.color }
                            }
                            // Takes the room the texts leave, so every row's switch sits at the same place.
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Layout.preferredWidth: 0
                                Layout.minimumWidth: 0
                                Label { text: modelData.title; font.pixelSize: 14; font.weight: Font.Medium; color: KXTheme.primaryLabel; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { text: modelData.subtitle; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; elide: Text.ElideRight; Layout.fillWidth: true }
                            }
                            ThemeSwitch {
                                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                                objectName: "profile-" + modelData.profile
                                enabled: page.model.controlsEnabled
                                checked: modelData.on
                                Accessible.name: modelData.title
                                // Only switching on chooses; the switch then shows the model's profile again.
                                onToggled: {
                                    if (checked)
                                        page.model.chooseProfile(modelData.profile)
                                    checked = Qt.binding(() => modelData.on)
                                }
                            }
                        }
                    }
                }
            }
        }

        // Low battery protection.
        SettingsCard {
            objectName: "lowBatteryCard"
            itemSpacing: 16
            RowLayout {
                Layout.fillWidth: true
                TitleWithSymbol { objectName: "lowBatteryTitle"; symbol: "battery.25percent"; text: qsTr("Low Battery Protection") }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "lowBatteryValue"
                    text: page.model.lowBatteryValue
                    font.family: "monospace"
                    font.bold: true
                    color: KXTheme.roleTextColors.orange
                }
            }
            ThemeSlider {
                objectName: "lowBatterySlider"
                Layout.fillWidth: true
                from: 5
                to: 40
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: page.model.settings.lowBatteryLimit
                tint: KXTheme.orange
                Accessible.name: qsTr("Low Battery Protection")
                onMoved: page.model.settings.lowBatteryLimit = value
            }
            Label {
                text: page.model.lowBatteryExplanation
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.podStroke }
            ToggleRow {
                title: qsTr("Notify me")
                subtitle: page.model.lowBatteryNotifyLine
                isOn: page.model.settings.notifyOnLowBattery
                onToggled: (on) => page.model.settings.notifyOnLowBattery = on
            }
        }

        SettingsCard {
            objectName: "launchAtLoginCard"
            ToggleRow {
                objectName: "launchAtLoginRow"
                headline: true
                title: qsTr("Launch at Login")
                subtitle: qsTr("Open Brenmoralix automatically when you log in.")
                isOn: page.model.launchAtLogin
                onToggled: (on) => page.model.launchAtLoginEdited(on)
            }
        }

        SettingsCard {
            objectName: "magsafeCard"
            ToggleRow {
                objectName: "magsafeRow"
                headline: true
                title: qsTr("MagSafe LED Status")
                subtitle: qsTr("Amber when at limit, green when charging. Intel Macs only.")
                isOn: page.model.settings.magsafeLEDEnabled
                onToggled: (on) => page.model.settings.magsafeLEDEnabled = on
            }
            RowLayout {
                visible: page.model.settings.magsafeLEDEnabled
                spacing: 16
                Label { text: "● " + qsTr("Charging — Green"); font: KXTheme.captionFont; color: KXTheme.roleTextColors.green }
                Label { text: "● " + qsTr("At Limit — Amber"); font: KXTheme.captionFont; color: KXTheme.roleTextColors.orange }
            }
        }

        // SMC health, shown by an Alt-click on the header; it checks each time it comes on screen.
        Loader {
            objectName: "smcHealthLoader"
            active: page.model.showAdvancedDiagnostics
            Layout.fillWidth: true
            sourceComponent: Rectangle {
                objectName: "smcHealthCard"
                implicitHeight: smc.implicitHeight + 16
                radius: 12
                color: KXTheme.withOpacity(KXTheme.accent, 0.05)
                // After the Loader has settled: the probe restarts the card, which announces a change.
                Component.onCompleted: Qt.callLater(page.model.diagnosticsAppeared)
                ColumnLayout {
                    id: smc
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 12
                    TitleWithSymbol { objectName: "smcHealthTitle"; symbol: "gear.circle.fill"; text: qsTr("SMC Health") }
                    RowLayout {
                        spacing: 8
                        Layout.margins: 8
                        BusyIndicator { visible: page.model.smcKind === "checking"; running: visible; scale: 0.8 }
                        Symbol {
                            visible: page.model.smcKind !== "checking"
                            name: page.model.smcKind === "connected" ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                            color: page.model.smcKind === "connected" ? KXTheme.batteryGreen : KXTheme.orange
                        }
                        ColumnLayout {
                            spacing: 2
                            Label {
                                objectName: "smcTitle"
                                text: page.model.smcTitle
                                font.bold: page.model.smcKind !== "checking"
                                font.pixelSize: KXTheme.captionFont.pixelSize
                                color: page.model.smcKind === "checking" ? KXTheme.secondaryLabel : KXTheme.primaryLabel
                            }
                            Label {
                                objectName: "smcDetail"
                                visible: text.length > 0
                                text: page.model.smcDetail
                                font: KXTheme.captionFont
                                color: KXTheme.secondaryLabel
                                maximumLineCount: 2
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                }
            }
        }

        // About and updates.
        SettingsCard {
            objectName: "aboutCard"
            TitleWithSymbol { objectName: "aboutTitle"; symbol: "info.circle.fill"; text: qsTr("About") }
            RowLayout {
                Layout.fillWidth: true
                Label { text: qsTr("Current Version"); color: KXTheme.secondaryLabel }
                Item { Layout.fillWidth: true }
                Label { objectName: "appVersion"; text: page.model.appVersion; font.family: "monospace"; color: KXTheme.primaryLabel }
            }
            RowLayout {
                spacing: 12
                ThemeButton {
                    objectName: "checkForUpdates"
                    enabled: !page.model.updateChecking
                    text: page.model.updateChecking ? "" : qsTr("Check for Updates")
                    Accessible.name: qsTr("Check for Updates")
                    BusyIndicator { anchors.centerIn: parent; visible: page.model.updateChecking; running: visible; width: 16; height: 16 }
                    onClicked: page.model.checkForUpdatesRequested()
                }
                Label {
                    objectName: "updateFailure"
                    visible: text.length > 0
                    text: page.model.updateFailure
                    font: KXTheme.captionFont
                    color: KXTheme.roleTextColors.orange
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Label {
                    visible: page.model.updateUpToDate
                    text: "✓ " + qsTr("You're up to date")
                    font: KXTheme.captionFont
                    color: KXTheme.roleTextColors.green
                }
                ThemeButton {
                    objectName: "downloadUpdate"
                    visible: page.model.downloadLabel.length > 0
                    text: page.model.downloadLabel
                    font.bold: true
                    Accessible.name: text
                    onClicked: page.model.downloadRequested()
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
