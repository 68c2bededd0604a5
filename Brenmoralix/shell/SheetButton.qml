import QtQuick
import QtQuick.Controls
import Brenmoralix
// The UI kit lives beside the frame's views.
import "../frame"

// The primary button of a launch sheet: white text on the accent, the whole width, and
// Command/Ctrl-Return as its shortcut.
ThemeButton {
    id: button
    // The sheet opens with the keyboard on it: Return works it with no Tab first.
    focus: true
    Accessible.name: text
    topPadding: 11
    bottomPadding: 11
    contentItem: Text {
        text: button.text
        color: "white"
        font: KXTheme.headlineFont
        horizontalAlignment: Text.AlignHCenter
    }
    background: Rectangle {
        radius: 10
        color: KXTheme.accent
        opacity: button.down ? 0.85 : 1
    }
    Shortcut {
        objectName: "primaryShortcut"
        enabled: button.visible && button.enabled
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: button.clicked()
    }
}
