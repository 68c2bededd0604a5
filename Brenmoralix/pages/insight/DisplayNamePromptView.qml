import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The sheet that greets a newly signed-in user without a name and asks what to call them.
// "Continue" and Return save the typed name (trimmed of all white space); "Skip" only closes it.
Popup {
    id: prompt
    objectName: "displayNamePrompt"
    required property AccountPageModel model
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 400
    height: 320
    modal: true
    padding: 32
    visible: model.promptShown
    closePolicy: Popup.CloseOnEscape
    onClosed: if (model.promptShown) model.skipDisplayName()
    onOpened: {
        field.text = model.promptInitialName
        field.forceActiveFocus()
    }
    background: PopupFace { radius: 12 }

    contentItem: ColumnLayout {
        spacing: 24
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            radius: 32
            gradient: Gradient {
                GradientStop { position: 0; color: KXTheme.accent }
                GradientStop { position: 1; color: KXTheme.roleColors["indigo"] }
            }
            Symbol { anchors.centerIn: parent; name: "person.fill"; size: 28; color: "white" }
        }
        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Welcome to Brenmoralix")
                font.pixelSize: 17
                font.bold: true
                color: KXTheme.primaryLabel
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("What should we call you?")
                font.pixelSize: 13
                color: KXTheme.secondaryLabel
            }
        }
        ThemeTextField {
            id: field
            objectName: "displayNameField"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 280
            placeholderText: qsTr("Your name")
            font.pixelSize: 16
            onAccepted: prompt.model.saveDisplayName(text)
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            ThemeButton {
                objectName: "skipButton"
                text: qsTr("Skip")
                onClicked: prompt.model.skipDisplayName()
            }
            ThemeButton {
                objectName: "continueButton"
                text: qsTr("Continue")
                kind: "prominent"
                onClicked: prompt.model.saveDisplayName(field.text)
            }
        }
    }
}
