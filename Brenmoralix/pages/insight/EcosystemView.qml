import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The ecosystem page: the account block, the title, the devices, the switches of the nearby
// channels and the cloud sync's status card, whose diagnostics open with an Alt-click on the status
// (Option on a Mac), from its context menu or with Ctrl+Alt+D.
ScrollView {
    id: page
    objectName: "ecosystemView"
    required property EcosystemPageModel model
    contentWidth: availableWidth

    Showing {
        item: page
        view: page.contentItem
        onShown: {
            page.model.account.appeared()
            page.model.appeared()
        }
        onHidden: {
            page.model.account.disappeared()
            page.model.disappeared()
        }
    }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        AccountSection {
            Layout.fillWidth: true
            model: page.model.account
        }

        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            Text { text: qsTr("Ecosystem Sync"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
            Text {
                text: qsTr("Monitor your battery status across all Apple devices.")
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }

        FleetGridSection {
            Layout.fillWidth: true
            model: page.model.fleet
            viewport: page.contentItem
        }

        // The nearby channels: each on until the user turns it off, and off at once when turned off.
        Rectangle {
            objectName: "nearbyCard"
            Layout.fillWidth: true
            // Inset as the other cards' contents are.
            implicitHeight: nearbyColumn.implicitHeight + 2 * 16
            radius: 12
            color: KXTheme.withOpacity(KXTheme.systemBlue, 0.05)

            ColumnLayout {
                id: nearbyColumn
                x: 16
                y: 16
                width: parent.width - 2 * 16
                spacing: 0

                Text { text: qsTr("Nearby Devices"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                ToggleRow {
                    objectName: "localNetworkSyncRow"
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    title: qsTr("Local Network")
                    subtitle: qsTr("Your other Macs on this network can reach this Mac directly.")
                    isOn: page.model.localNetworkSync
                    onToggled: (on) => page.model.localNetworkSyncEdited(on)
                }
                ToggleRow {
                    objectName: "bluetoothSyncRow"
                    Layout.topMargin: 8
                    Layout.bottomMargin: 0
                    title: qsTr("Bluetooth")
                    subtitle: qsTr("Your iPhone or Apple Watch nearby can reach this Mac over Bluetooth.")
                    isOn: page.model.bluetoothSync
                    onToggled: (on) => page.model.bluetoothSyncEdited(on)
                }
            }
        }

        Rectangle {
            objectName: "syncStatusCard"
            Layout.fillWidth: true
            Layout.bottomMargin: 24
            implicitHeight: statusColumn.implicitHeight + 2 * KXTheme.defaultSpacing
            radius: 12
            color: KXTheme.withOpacity(KXTheme.systemBlue, 0.05)

            ColumnLayout {
                id: statusColumn
                x: KXTheme.defaultSpacing
                y: KXTheme.defaultSpacing
                width: parent.width - 2 * KXTheme.defaultSpacing
                spacing: 12

                Item {
                    id: statusLabel
                    objectName: "syncStatusLabel"
                    implicitWidth: statusRow.implicitWidth
                    implicitHeight: statusRow.implicitHeight
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: page.model.statusText
                    Accessible.description: qsTr("Its menu, the Menu key or Ctrl+Alt+D shows the sync diagnostics")
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Menu
                                || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                            statusMenu.popup(statusLabel, 0, statusLabel.height)
                            event.accepted = true
                        }
                    }
                    FocusRing { shown: statusLabel.activeFocus; shapeRadius: 4 }
                    RowLayout {
                        id: statusRow
                        spacing: 6
                        Symbol {
                            name: page.model.statusSymbol
                            size: 15
                            color: KXTheme.roleColors[page.model.statusTone]
                        }
                        Text {
                            objectName: "syncStatusText"
                            text: page.model.statusText
                            font: KXTheme.headlineFont
                            color: KXTheme.roleTextColors[page.model.statusTone]
                        }
                    }
                    TapHandler { onTapped: (point) => page.model.statusLabelClicked(point.modifiers) }
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (point) => statusMenu.popup(statusLabel, point.position)
                    }
                    Menu {
                        id: statusMenu
                        objectName: "syncStatusMenu"
                        MenuItem {
                            objectName: "syncDiagnosticsMenuItem"
                            text: page.model.diagnosticsMenuText
                            onTriggered: page.model.toggleDiagnostics()
                        }
                    }
                }
                Text {
                    objectName: "syncStatusDetail"
                    visible: page.model.statusDetail !== ""
                    text: page.model.statusDetail
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Rectangle {
                    visible: page.model.showDiagnostics
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: KXTheme.podStroke
                }
                ThemeButton {
                    objectName: "runDiagnosticsButton"
                    visible: page.model.showDiagnostics
                    kind: "plain"
                    text: qsTr("Run Sync Diagnostics")
                    font.pixelSize: 11
                    onClicked: page.model.runDiagnostics()
                    contentItem: RowLayout {
                        spacing: 4
                        Symbol { name: "stethoscope"; size: 11; color: KXTheme.accent }
                        Text { text: qsTr("Run Sync Diagnostics"); font.pixelSize: 11; color: KXTheme.roleTextColors.accent }
                    }
                }
                // The report as the cloud manager wrote it, whole and selectable.
                TextEdit {
                    objectName: "diagnosticReport"
                    visible: page.model.showDiagnostics && page.model.diagnosticReport !== ""
                    text: page.model.diagnosticReport
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 10
                    color: KXTheme.secondaryLabel
                    selectedTextColor: KXTheme.primaryLabel
                    selectionColor: KXTheme.withOpacity(KXTheme.accent, 0.3)
                    // The card's width, whatever the longest line: the report wraps to it.
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                }
            }
        }
    }

    Shortcut {
        objectName: "syncDiagnosticsShortcut"
        sequences: ["Ctrl+Alt+D"]
        enabled: page.visible
        onActivated: page.model.toggleDiagnostics()
    }
}
