import QtQuick
import QtQuick.Window
import Brenmoralix

// The window that carries the menu-bar panel: a frameless popup under the tray icon, or an
// ordinary window where the desktop has no tray.
Window {
    id: panelWindow
    objectName: "menuBarPanelWindow"
    Component.onCompleted: KXTheme.paintControlsOf(panelWindow)
    required property MenuBarPanelModel panelModel
    title: "Brenmoralix"
    width: 400
    height: panel.implicitHeight
    minimumWidth: 400
    maximumWidth: 400
    color: KXTheme.controlBackground

    MenuBarView {
        id: panel
        model: panelWindow.panelModel
        anchors.fill: parent
        // Escape closes the panel, as a menu-bar panel closes; a question on it (the conflict card)
        // takes the key first.
        focus: true
        Keys.onEscapePressed: panelWindow.panelModel.closePanel()
    }
}
