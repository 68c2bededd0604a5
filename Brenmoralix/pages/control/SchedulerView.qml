import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The schedule page: the header with the rule in force, the routines, the rule list with its
// overlaps, the calendar triggers, and the rule and trigger editor sheets. Every text and rule comes
// from the page's view model.
ScrollView {
    id: page
    objectName: "schedulerView"
    required property SchedulePageModel model
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    function tint(name) {
        switch (name) {
        case "blue": return KXTheme.systemBlue
        case "indigo": return "#5856D6"
        case "purple": return "#AF52DE"
        case "orange": return KXTheme.orange
        }
        return KXTheme.accent
    }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        ColumnLayout {
            objectName: "schedulerHeader"
            spacing: 8
            Layout.fillWidth: true
            Label { text: qsTr("Charge Scheduler"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                PulsingSymbol {
                    objectName: "activeRuleDot"
                    visible: page.model.hasActiveRule || page.model.hasActiveTrigger
                    name: "circle.fill"
                    size: 7
                    color: KXTheme.batteryGreen
                    pulsing: visible
                    low: 0.35
                    period: 1400
                    backdrop: KXTheme.windowBackground
                }
                Label {
                    objectName: "headerLine"
                    text: page.model.headerLine
                    font.pixelSize: page.model.hasActiveRule || page.model.hasActiveTrigger ? KXTheme.captionFont.pixelSize : 13
                    // The system's green is 1.9:1 on the light window: deepened as far as words need.
                    color: page.model.hasActiveRule || page.model.hasActiveTrigger
                           ? KXTheme.readableOn(KXTheme.batteryGreen, KXTheme.windowBackground) : KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        SettingsCard {
            objectName: "presetsCard"
            itemSpacing: 10
            Label { text: qsTr("Smart Routines"); font.pixelSize: 13; font.weight: Font.DemiBold; color: KXTheme.primaryLabel }
            Label {
                text: qsTr("One-tap presets — adds a schedule rule you can edit or remove.")
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            GridLayout {
                columns: 2
                rowSpacing: 8
                columnSpacing: 8
                Layout.fillWidth: true
                PageRows {
                    // By count, each cell reading its preset: a list model would rebuild every cell
                    // on each change, and the pressed one would lose the keyboard focus.
                    shownWith: page
                    rows: page.model.presets.length
                    delegate: ThemeButton {
                        id: cell
                        required property int index
                        readonly property var preset: page.model.presets[index]
                        objectName: "preset-" + cell.preset.name
                        readonly property color tint: page.tint(cell.preset.color)
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        padding: 10
                        cornerRadius: 8
                        Accessible.name: cell.preset.name + ", " + cell.preset.description
                        contentItem: RowLayout {
                            spacing: 10
                            Symbol { name: cell.preset.icon; color: cell.tint; Layout.preferredWidth: 22 }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Label { text: cell.preset.name; font.pixelSize: 12; font.weight: Font.DemiBold; color: KXTheme.primaryLabel; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { text: cell.preset.description; font.pixelSize: 11; color: KXTheme.readableOn(KXTheme.secondaryLabel, cell.background.color); elide: Text.ElideRight; Layout.fillWidth: true }
                            }
                        }
                        background: Rectangle {
                            radius: 8
                            color: KXTheme.withOpacity(cell.tint, cell.preset.applied ? 0.15 : 0.07)
                            border.width: 0.5
                            border.color: KXTheme.withOpacity(cell.tint, 0.2)
                        }
                        onClicked: page.model.applyPreset(cell.preset.name)
                    }
                }
            }
        }

        // No rules yet.
        Pod {
            objectName: "emptyState"
            visible: page.model.rules.length === 0
            Layout.fillWidth: true
            padding: 32
            ColumnLayout {
                width: parent.width
                spacing: 12
                Symbol { Layout.alignment: Qt.AlignHCenter; name: "calendar.badge.clock"; size: 36; color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.5) }
                Label { Layout.alignment: Qt.AlignHCenter; text: qsTr("No schedules yet"); font: KXTheme.headlineFont; color: KXTheme.secondaryLabel }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("Create a rule to automatically apply a charge limit on specific days and times.")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                }
            }
        }

        ColumnLayout {
            objectName: "rulesSection"
            visible: page.model.rules.length > 0
            spacing: 16
            Layout.fillWidth: true
            Label { text: qsTr("Scheduled Rules"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
            Rectangle {
                id: conflictBanner
                objectName: "conflictBanner"
                visible: page.model.showsConflictBanner
                Layout.fillWidth: true
                implicitHeight: conflictRow.implicitHeight + 20
                radius: 8
                color: KXTheme.withOpacity(KXTheme.orange, 0.08)
                RowLayout {
                    id: conflictRow
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 8
                    Symbol { name: "exclamationmark.triangle.fill"; color: KXTheme.orange }
                    Label { text: qsTr("Some rules overlap — the first matching rule will apply."); font: KXTheme.captionFont; color: KXTheme.roleTextColors.orange; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
            }
            Pod {
                Layout.fillWidth: true
                padding: 0
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    FocusAfterDelete { id: ruleFocusAfterDelete; fallback: addRuleButton }
                    PageRows {
                        // By count, as the presets: a switched rule keeps its row and the focus.
                        shownWith: page
                        rows: page.model.rules.length
                        onItemAdded: (index, item) => ruleFocusAfterDelete.rowBuilt(index, item, count)
                        onCountChanged: ruleFocusAfterDelete.rowsCounted(count)
                        delegate: ColumnLayout {
                            id: ruleRow
                            required property int index
                            readonly property var rule: page.model.rules[index]
                            objectName: "rule-" + rule.name
                            spacing: 0
                            Layout.fillWidth: true
                            Rectangle { visible: ruleRow.index > 0; Layout.fillWidth: true; Layout.leftMargin: 52; Layout.preferredHeight: 1; color: KXTheme.podStroke }
                            RowLayout {
                                spacing: 12
                                Layout.fillWidth: true
                                Layout.margins: 12
                                Layout.leftMargin: 16
                                Layout.rightMargin: 16
                                readonly property color status: ruleRow.rule.active ? KXTheme.batteryGreen : KXTheme.accent
                                Rectangle {
                                    Layout.preferredWidth: 40
                                    Layout.preferredHeight: 40
                                    radius: 20
                                    color: KXTheme.withOpacity(parent.status, 0.15)
                                    Symbol { anchors.centerIn: parent; name: ruleRow.rule.active ? "checkmark.circle.fill" : "calendar.badge.clock"; size: 16; color: parent.parent.status }
                                }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    RowLayout {
                                        spacing: 4
                                        // The overlap mark follows the name; the name is cut short only when the
                                        // two do not fit.
                                        Label {
                                            objectName: "ruleName"
                                            text: ruleRow.rule.name
                                            font.pixelSize: 14
                                            font.weight: Font.Medium
                                            color: ruleRow.rule.enabled ? KXTheme.primaryLabel : KXTheme.secondaryLabel
                                            elide: Text.ElideRight
                                            Layout.minimumWidth: 0
                                            Layout.preferredWidth: implicitWidth
                                        }
                                        Symbol {
                                            id: conflictMark
                                            objectName: "conflictMark"
                                            visible: ruleRow.rule.conflict
                                            name: "exclamationmark.triangle.fill"
                                            size: 11
                                            color: KXTheme.orange
                                            ToolTip.text: qsTr("This rule overlaps with another enabled rule. The first matching rule wins.")
                                        }
                                        Item { Layout.fillWidth: true }
                                    }
                                    Label { text: ruleRow.rule.subtitle; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; elide: Text.ElideRight; Layout.fillWidth: true }
                                }
                                ThemeSwitch {
                                    checked: ruleRow.rule.enabled
                                    Accessible.name: qsTr("Enable rule: %1").arg(ruleRow.rule.name)
                                    onToggled: page.model.toggleRule(ruleRow.rule.id)
                                }
                                ThemeButton {
                                    kind: "plain"
                                    Accessible.name: qsTr("Edit rule: %1").arg(ruleRow.rule.name)
                                    contentItem: Symbol { name: "pencil"; size: 12; color: KXTheme.secondaryLabel }
                                    onClicked: page.model.editRule(ruleRow.rule.id)
                                }
                                ThemeButton {
                                    kind: "plain"
                                    Accessible.name: qsTr("Delete rule: %1").arg(ruleRow.rule.name)
                                    contentItem: Symbol { name: "trash"; size: 12; color: KXTheme.withOpacity(KXTheme.batteryDanger, 0.7) }
                                    onClicked: {
                                        ruleFocusAfterDelete.deleting(ruleRow.index, page.model.rules.length)
                                        page.model.deleteRule(ruleRow.rule.id)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        ThemeButton {
            id: addRuleButton
            objectName: "addRule"
            kind: "plain"
            Accessible.name: qsTr("Add Schedule Rule")
            contentItem: RowLayout {
                spacing: 6
                Symbol { name: "plus.circle.fill"; size: 14; color: addRuleButton.textColor }
                Label { text: qsTr("Add Schedule Rule"); font.pixelSize: 14; font.weight: Font.Medium; color: addRuleButton.textColor }
            }
            onClicked: page.model.addRule()
        }

        CalendarTriggersSection { model: page.model; Layout.fillWidth: true }
        Item { Layout.preferredHeight: 24 }
    }

    // Each editor sheet is built while its editor is open and kept until it has closed (so that
    // focus goes back where it was): the two cost about as much to build as the rest of the page,
    // and most openings edit nothing. Their parent is the page's view, where a sheet declared here
    // would sit.
    Instantiator {
        id: ruleSheet
        property bool shown: false
        active: page.model.ruleEditor.isOpen || shown
        delegate: RuleEditorSheet {
            editor: page.model.ruleEditor
            parent: page.contentItem
            anchors.centerIn: parent
            Component.onCompleted: ruleSheet.shown = true
            onClosed: ruleSheet.shown = false
        }
    }
    Instantiator {
        id: triggerSheet
        property bool shown: false
        active: page.model.triggerEditor.isOpen || shown
        delegate: TriggerEditorSheet {
            editor: page.model.triggerEditor
            parent: page.contentItem
            anchors.centerIn: parent
            Component.onCompleted: triggerSheet.shown = true
            onClosed: triggerSheet.shown = false
        }
    }
}
