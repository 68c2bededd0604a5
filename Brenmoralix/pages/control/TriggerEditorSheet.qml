import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Brenmoralix
import "../../frame"

// The sheet in which a calendar trigger is made or edited; open while its editor says so.
Popup {
    id: sheet
    objectName: "triggerEditorPopup"
    required property TriggerEditorModel editor
    // Opened and closed by its editor; a popup's own visible flag would lose a binding once it closes.
    readonly property bool wanted: editor.isOpen
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    modal: true
    focus: true
    width: 400
    height: 400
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
        objectName: "triggerEditorSheet"
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            // The title gives way to the buttons: a header wider than the sheet widened the whole
            // sheet past its edges ("New Calendar Trigger" at 17 points did).
            Label {
                text: sheet.editor.title
                font.pixelSize: 15
                font.bold: true
                color: KXTheme.primaryLabel
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            ThemeButton { objectName: "triggerCancel"; text: qsTr("Cancel"); Accessible.name: text; onClicked: sheet.editor.cancel() }
            ThemeButton {
                objectName: "triggerSave"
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
                    Label { text: qsTr("Trigger Name"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    ThemeTextField {
                        objectName: "triggerName"
                        // The sheet opens with the name to type, as a form's first field.
                        focus: true
                        Layout.fillWidth: true
                        placeholderText: qsTr("e.g. Before Flights")
                        text: sheet.editor.name
                        Accessible.name: qsTr("Trigger Name")
                        onTextEdited: sheet.editor.setName(text)
                        // Return in a field saves, as the sheet's default button.
                        onAccepted: sheet.editor.save()
                    }
                }
                ColumnLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Label { text: qsTr("Keywords (comma-separated)"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    ThemeTextField {
                        objectName: "triggerKeywords"
                        Layout.fillWidth: true
                        placeholderText: qsTr("e.g. flight, airport, conference")
                        text: sheet.editor.keywordsText
                        Accessible.name: qsTr("Keywords")
                        onTextEdited: sheet.editor.setKeywordsText(text)
                        onAccepted: sheet.editor.save()
                    }
                    Label { text: qsTr("Matches event titles and locations containing any of these words."); font.pixelSize: 11; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    Label {
                        objectName: "triggerKeywordsProblem"
                        visible: text.length > 0
                        text: sheet.editor.keywordsProblem
                        font.pixelSize: 11
                        color: KXTheme.roleTextColors.danger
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
                        objectName: "triggerLimit"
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
                    Label { text: qsTr("Look-ahead Window"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    // One row of short segments: the long labels wrapped onto two rows; a screen
                    // reader still hears them whole.
                    SegmentedPicker {
                        objectName: "triggerLookAhead"
                        Layout.fillWidth: true
                        segmentNamePrefix: "lookAhead-"
                        valueRole: "hours"
                        textRole: "short"
                        nameRole: "label"
                        choices: sheet.editor.lookAheadChoices
                        current: sheet.editor.lookAheadHours
                        Accessible.name: qsTr("Look-ahead Window")
                        onChosen: (hours) => sheet.editor.setLookAheadHours(hours)
                    }
                    Label { text: qsTr("How far ahead to scan for matching events."); font.pixelSize: 11; color: KXTheme.secondaryLabel }
                }
            }
        }
    }
}
