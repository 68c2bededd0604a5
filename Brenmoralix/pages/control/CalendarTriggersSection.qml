import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The calendar triggers card of the schedule page: the access prompt, or the triggers with the
// built-in travel rule first and the button that adds one.
SettingsCard {
    id: section
    objectName: "calendarTriggers"
    required property SchedulePageModel model
    itemSpacing: 10

    RowLayout {
        Layout.fillWidth: true
        Symbol { name: "calendar.badge.checkmark"; color: KXTheme.systemBlue }
        Label { text: qsTr("Calendar Triggers"); font.pixelSize: 13; font.weight: Font.DemiBold; color: KXTheme.primaryLabel }
        Item { Layout.fillWidth: true }
        RowLayout {
            objectName: "triggerActive"
            visible: section.model.hasActiveTrigger
            spacing: 4
            Symbol { name: "circle.fill"; size: 7; color: KXTheme.batteryGreen }
            Label { text: qsTr("Active"); font.pixelSize: 11; color: KXTheme.roleTextColors.green }
        }
    }
    Label {
        text: qsTr("Automatically apply a charge limit when a matching calendar event is detected.")
        font: KXTheme.captionFont
        color: KXTheme.secondaryLabel
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }

    Rectangle {
        objectName: "accessPrompt"
        visible: !section.model.calendarAccessGranted
        Layout.fillWidth: true
        implicitHeight: prompt.implicitHeight + 20
        radius: 8
        color: KXTheme.withOpacity(KXTheme.systemBlue, 0.06)
        RowLayout {
            id: prompt
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            Symbol { name: "lock.calendar"; color: KXTheme.secondaryLabel }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label { text: qsTr("Calendar access required"); font.pixelSize: KXTheme.captionFont.pixelSize; font.weight: Font.Medium; color: KXTheme.primaryLabel }
                Label { text: qsTr("Grant access to detect travel and other events."); font.pixelSize: 11; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            }
            ThemeButton {
                objectName: "allowCalendar"
                text: qsTr("Allow")
                kind: "prominent"
                Accessible.name: qsTr("Allow calendar access")
                onClicked: section.model.calendarAccessRequested()
            }
        }
    }

    Rectangle {
        objectName: "triggerList"
        visible: section.model.calendarAccessGranted
        Layout.fillWidth: true
        implicitHeight: triggerRows.implicitHeight
        radius: 8
        color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.05)
        ColumnLayout {
            id: triggerRows
            width: parent.width
            spacing: 0
            FocusAfterDelete { id: triggerFocusAfterDelete; fallback: addTriggerButton }
            PageRows {
                // By count, each row reading its trigger: a switched trigger keeps its row and the
                // keyboard focus, which a list model would rebuild on each change.
                shownWith: section
                rows: section.model.triggers.length
                onItemAdded: (index, item) => triggerFocusAfterDelete.rowBuilt(index, item, count)
                onCountChanged: triggerFocusAfterDelete.rowsCounted(count)
                delegate: ColumnLayout {
                    id: row
                    required property int index
                    readonly property var trigger: section.model.triggers[index]
                    objectName: "trigger-" + trigger.name
                    spacing: 0
                    Layout.fillWidth: true
                    Rectangle { visible: row.index > 0; Layout.fillWidth: true; Layout.leftMargin: 36; Layout.preferredHeight: 1; color: KXTheme.podStroke }
                    RowLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        Layout.bottomMargin: 10
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Symbol {
                            Layout.preferredWidth: 20
                            name: row.trigger.builtIn ? "airplane" : "tag.fill"
                            size: 12
                            color: row.trigger.builtIn ? KXTheme.systemBlue : "#AF52DE"
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            RowLayout {
                                spacing: 6
                                Label { text: row.trigger.name; font.pixelSize: 12; font.weight: Font.Medium; color: KXTheme.primaryLabel }
                                Label { visible: text.length > 0; text: row.trigger.activeMark; font.pixelSize: 11; color: KXTheme.roleTextColors.green }
                            }
                            Label { text: row.trigger.detail; font.pixelSize: 11; color: KXTheme.secondaryLabel; elide: Text.ElideRight; Layout.fillWidth: true }
                        }
                        ThemeSwitch {
                            objectName: "triggerSwitch-" + row.trigger.name
                            scale: 0.8
                            checked: row.trigger.enabled
                            enabled: row.trigger.switchable
                            Accessible.name: qsTr("Enable trigger: %1").arg(row.trigger.name)
                            onToggled: section.model.toggleTrigger(row.trigger.id)
                        }
                        // The built-in rule can be neither edited nor deleted; its row keeps the room of
                        // the two buttons, so that every row's switch stands in one column.
                        Item {
                            implicitWidth: editButton.implicitWidth + 10 + deleteButton.implicitWidth
                            implicitHeight: Math.max(editButton.implicitHeight, deleteButton.implicitHeight)
                            ThemeButton {
                                id: editButton
                                objectName: "editTrigger-" + row.trigger.name
                                visible: !row.trigger.builtIn
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                kind: "plain"
                                Accessible.name: qsTr("Edit trigger: %1").arg(row.trigger.name)
                                contentItem: Symbol { name: "pencil"; size: 11; color: KXTheme.secondaryLabel }
                                onClicked: section.model.editTrigger(row.trigger.id)
                            }
                            ThemeButton {
                                id: deleteButton
                                objectName: "deleteTrigger-" + row.trigger.name
                                visible: !row.trigger.builtIn
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                kind: "plain"
                                Accessible.name: qsTr("Delete trigger: %1").arg(row.trigger.name)
                                contentItem: Symbol { name: "trash"; size: 11; color: KXTheme.withOpacity(KXTheme.batteryDanger, 0.7) }
                                onClicked: {
                                    triggerFocusAfterDelete.deleting(row.index, section.model.triggers.length)
                                    section.model.deleteTrigger(row.trigger.id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    ThemeButton {
        id: addTriggerButton
        objectName: "addTrigger"
        visible: section.model.calendarAccessGranted
        kind: "plain"
        Layout.topMargin: 4
        Accessible.name: qsTr("Add Calendar Trigger")
        contentItem: RowLayout {
            spacing: 6
            Symbol { name: "plus.circle.fill"; size: 12; color: addTriggerButton.textColor }
            Label { text: qsTr("Add Calendar Trigger"); font.pixelSize: 12; font.weight: Font.Medium; color: addTriggerButton.textColor }
        }
        onClicked: section.model.addTrigger()
    }
}
