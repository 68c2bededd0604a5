import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Brenmoralix

// The card that asks the user to confirm a change that switches another mode off: the warning, the
// title "Enable …?", what will stop, and the confirm and cancel buttons. Either button takes the card
// away before its outcome runs; Escape cancels.
PopupFace {
    id: sheet
    objectName: "conflictSheet"
    required property ConflictState conflict
    implicitHeight: column.implicitHeight
    radius: 16
    Accessible.role: Accessible.Dialog
    Accessible.name: conflict.title

    Keys.onEscapePressed: conflict.cancel()
    // Animations run only while the panel shows (a hidden window draws no frames to end them).
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    function takeFocus() { confirmButton.forceActiveFocus(Qt.TabFocusReason) }

    // The card's shadow: black at 0.3, 5 points up.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: -5
        anchors.bottomMargin: 5
        radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.3)
        opacity: 0.6
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            Layout.bottomMargin: 14
            implicitWidth: 36
            implicitHeight: 4
            radius: 2
            color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.4)
        }
        Symbol {
            id: warning
            objectName: "conflictWarning"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            name: "exclamationmark.triangle.fill"
            size: 28
            color: sheet.conflict.confirmColor
            // A bounce when another question replaces the one shown.
            Connections {
                target: sheet.conflict
                property string lastId: sheet.conflict.conflictId
                function onConflictChanged() {
                    if (sheet.conflict.isShown && sheet.onScreen && lastId !== "" && lastId !== sheet.conflict.conflictId)
                        bounce.restart()
                    lastId = sheet.conflict.conflictId
                }
            }
            SequentialAnimation {
                id: bounce
                NumberAnimation { target: warning; property: "scale"; to: 1.2; duration: 120 }
                NumberAnimation { target: warning; property: "scale"; to: 1.0; duration: 220; easing.type: Easing.OutBack }
            }
        }
        Text {
            objectName: "conflictTitle"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 6
            text: sheet.conflict.title
            font.pixelSize: 14
            font.bold: true
            color: KXTheme.primaryLabel
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 18
            spacing: 6
            Symbol {
                id: disabling
                objectName: "conflictDisablingIcon"
                name: sheet.conflict.disablingIcon
                size: 12
                color: KXTheme.secondaryLabel
                // Pulses while the card shows.
                SequentialAnimation on opacity {
                    running: sheet.onScreen && sheet.conflict.isShown
                    loops: Animation.Infinite
                    alwaysRunToEnd: true
                    NumberAnimation { to: 0.4; duration: 700; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1.0; duration: 700; easing.type: Easing.InOutQuad }
                }
            }
            Text {
                objectName: "conflictMessage"
                Layout.fillWidth: true
                text: sheet.conflict.message
                font.pixelSize: 12
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
            ThemeButton {
                id: confirmButton
                objectName: "conflictConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                cornerRadius: 7
                topPadding: 10
                bottomPadding: 10
                Accessible.name: sheet.conflict.confirmLabel
                contentItem: Text {
                    text: sheet.conflict.confirmLabel
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: 7
                    color: confirmButton.down ? Qt.darker(sheet.conflict.confirmColor, 1.15) : sheet.conflict.confirmColor
                    border.color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.5)
                }
                onClicked: sheet.conflict.confirm()
            }
            ThemeButton {
                id: cancelButton
                objectName: "conflictCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                cornerRadius: 7
                topPadding: 10
                bottomPadding: 10
                text: qsTr("Cancel")
                Accessible.name: text
                contentItem: Text {
                    text: cancelButton.text
                    font.pixelSize: 13
                    color: KXTheme.primaryLabel
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: 7
                    color: KXTheme.withOpacity(KXTheme.primaryLabel, cancelButton.down ? 0.14 : 0.08)
                    border.width: 0.5
                    border.color: KXTheme.podStroke
                }
                onClicked: sheet.conflict.cancel()
            }
        }
    }
}
