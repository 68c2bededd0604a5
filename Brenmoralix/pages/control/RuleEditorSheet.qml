import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Brenmoralix
import "../../frame"

// The sheet in which a schedule rule is made or edited; open while its editor says so.
Popup {
    id: sheet
    objectName: "ruleEditorPopup"
    required property RuleEditorModel editor
    // Opened and closed by its editor; a popup's own visible flag would lose a binding once it closes.
    readonly property bool wanted: editor.isOpen
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    modal: true
    focus: true
    width: 420
    height: 540
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: focusReturn.remember()
    onClosed: {
        focusReturn.restore()
        if (editor.isOpen)
            editor.cancel()
    }
    FocusReturn { id: focusReturn; popup: sheet }
    background: PopupFace { radius: 12 }

    ColumnLayout {
        objectName: "ruleEditorSheet"
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            Label { text: sheet.editor.title; font.pixelSize: 17; font.bold: true; color: KXTheme.primaryLabel }
            Item { Layout.fillWidth: true }
            ThemeButton { objectName: "ruleCancel"; text: qsTr("Cancel"); Accessible.name: text; onClicked: sheet.editor.cancel() }
            ThemeButton {
                objectName: "ruleSave"
                text: qsTr("Save")
                kind: "prominent"
                enabled: sheet.editor.canSave
                Accessible.name: text
                onClicked: sheet.editor.save()
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.podStroke }
        ScrollView {
            id: scroller
            // A focus scope of its own: it holds the field that takes the focus when the sheet opens.
            focus: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ColumnLayout {
                width: scroller.availableWidth - 40
                x: 20
                y: 20
                spacing: 20

                ColumnLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Label { text: qsTr("Rule Name"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    ThemeTextField {
                        objectName: "ruleName"
                        // The sheet opens with the name to type, as a form's first field.
                        focus: true
                        Layout.fillWidth: true
                        placeholderText: qsTr("e.g. Work Hours")
                        text: sheet.editor.name
                        Accessible.name: qsTr("Rule Name")
                        onTextEdited: sheet.editor.setName(text)
                        // Return in a field saves, as the sheet's default button.
                        onAccepted: sheet.editor.save()
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: qsTr("Active Days"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    RowLayout {
                        spacing: 6
                        Repeater {
                            model: sheet.editor.dayChoices
                            delegate: ThemeButton {
                                id: chip
                                required property var modelData
                                readonly property bool chosen: sheet.editor.chosenDays.includes(modelData.day)
                                objectName: "day-" + modelData.label
                                implicitWidth: 36
                                implicitHeight: 28
                                padding: 2
                                checkable: true
                                checked: chosen
                                Accessible.name: modelData.label
                                contentItem: Label {
                                    text: chip.modelData.label
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                    color: chip.chosen ? "white" : KXTheme.primaryLabel
                                }
                                // The accent darkened as far as white text on it needs.
                                background: Rectangle {
                                    radius: 6
                                    color: chip.chosen ? KXTheme.prominentFill(KXTheme.accent) : KXTheme.withOpacity(KXTheme.secondaryLabel, 0.1)
                                }
                                onClicked: sheet.editor.toggleDay(modelData.day)
                            }
                        }
                    }
                    RowLayout {
                        spacing: 8
                        Repeater {
                            model: [{ key: "everyDay", label: qsTr("Every day") }, { key: "weekdays", label: qsTr("Weekdays") }, { key: "weekends", label: qsTr("Weekends") }]
                            delegate: ThemeButton {
                                required property var modelData
                                text: modelData.label
                                font: KXTheme.captionFont
                                Accessible.name: text
                                onClicked: sheet.editor.chooseDays(modelData.key)
                            }
                        }
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: qsTr("Time Window"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    RowLayout {
                        spacing: 12
                        ColumnLayout {
                            Label { text: qsTr("From"); font.pixelSize: 11; color: KXTheme.secondaryLabel }
                            ThemeComboBox {
                                objectName: "ruleFrom"
                                Layout.preferredWidth: 110
                                model: sheet.editor.startChoices
                                textRole: "label"
                                valueRole: "hour"
                                currentIndex: sheet.editor.startHour
                                Accessible.name: qsTr("From")
                                onActivated: sheet.editor.setStartHour(currentValue)
                            }
                        }
                        ColumnLayout {
                            Label { text: qsTr("Until"); font.pixelSize: 11; color: KXTheme.secondaryLabel }
                            ThemeComboBox {
                                objectName: "ruleUntil"
                                Layout.preferredWidth: 110
                                model: sheet.editor.endChoices
                                textRole: "label"
                                valueRole: "hour"
                                currentIndex: sheet.editor.endHour - 1
                                Accessible.name: qsTr("Until")
                                onActivated: sheet.editor.setEndHour(currentValue)
                            }
                        }
                    }
                    Label {
                        objectName: "ruleTimeNote"
                        visible: text.length > 0
                        text: sheet.editor.timeNote
                        font: KXTheme.captionFont
                        color: sheet.editor.timeNoteIsError ? KXTheme.roleTextColors.danger : KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: qsTr("Charge Limit"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                        Item { Layout.fillWidth: true }
                        Label { text: sheet.editor.chargeLimit + "%"; font.family: "monospace"; font.bold: true; color: KXTheme.roleTextColors.accent }
                    }
                    ThemeSlider {
                        objectName: "ruleLimit"
                        Layout.fillWidth: true
                        from: 20; to: 100; stepSize: 1
                        snapMode: T.Slider.SnapAlways
                        value: sheet.editor.chargeLimit
                        Accessible.name: qsTr("Charge Limit")
                        onMoved: sheet.editor.setChargeLimit(value)
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label { text: qsTr("Auto-discharge when rule starts"); font: KXTheme.captionFont; color: KXTheme.primaryLabel }
                            Label { text: qsTr("Drains to target % when this time window begins."); font.pixelSize: 11; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                        }
                        ThemeSwitch {
                            objectName: "ruleDischarge"
                            checked: sheet.editor.enableDischarge
                            Accessible.name: qsTr("Auto-discharge when rule starts")
                            onToggled: sheet.editor.setEnableDischarge(checked)
                        }
                    }
                    Label { visible: sheet.editor.enableDischarge; text: qsTr("Discharge to %1%").arg(sheet.editor.dischargeTarget); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    ThemeSlider {
                        objectName: "ruleDischargeTarget"
                        visible: sheet.editor.enableDischarge
                        Layout.fillWidth: true
                        from: 20; to: 80; stepSize: 1
                        snapMode: T.Slider.SnapAlways
                        value: sheet.editor.dischargeTarget
                        tint: KXTheme.orange
                        Accessible.name: qsTr("Discharge target")
                        onMoved: sheet.editor.setDischargeTarget(value)
                    }
                    Label {
                        objectName: "ruleDischargeProblem"
                        visible: text.length > 0
                        text: sheet.editor.dischargeProblem
                        font: KXTheme.captionFont
                        color: KXTheme.roleTextColors.danger
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
