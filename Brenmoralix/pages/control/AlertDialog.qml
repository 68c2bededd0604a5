import QtQuick
import QtQuick.Controls
import Brenmoralix
import "../../frame"

// An alert of the control pages: a title, a message and OK, open while `wanted` holds. It opens with
// the focus on OK, so Space acknowledges it, and gives the focus back to where it was once it has
// closed.
ThemeDialog {
    id: alert
    required property bool wanted
    required property string message
    modal: true
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: open()
    onAboutToShow: focusReturn.remember()
    onOpened: okButton.forceActiveFocus(Qt.TabFocusReason)
    // Declared here, so it runs before the handlers of the alert's users, which may release it.
    onClosed: focusReturn.restore()
    FocusReturn { id: focusReturn; popup: alert }
    Label { text: alert.message; wrapMode: Text.WordWrap; width: 320; color: KXTheme.primaryLabel }
    footer: ThemeButtonBox {
        ThemeButton {
            id: okButton
            kind: "prominent"
            text: qsTr("OK")
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            Accessible.name: text
        }
    }
}
