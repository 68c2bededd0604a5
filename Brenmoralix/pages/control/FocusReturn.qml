import QtQuick
import QtQuick.Templates as T

// Gives the keyboard focus back, once `popup` has closed, to the control that had it when the popup
// opened, if that control is still there. A closing popup otherwise hands it to the window's
// content, and a keyboard user starts again from the window's first control. The popup calls
// remember() as it is about to show and restore() first thing when it has closed: the handlers its
// users add may release it.
QtObject {
    required property T.Popup popup
    property Item opener: null

    function remember() {
        const area = popup.parent
        opener = area && area.Window.window ? area.Window.activeFocusItem : null
    }
    function restore() {
        if (opener)
            opener.forceActiveFocus(Qt.TabFocusReason)
        opener = null
    }
}
