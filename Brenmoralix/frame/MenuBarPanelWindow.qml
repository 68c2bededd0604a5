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
        // Sized from the window, not anchored to its content item: that stays empty until the window
        // is first mapped, and the closed panel's layouts (the metric grid among them) would otherwise
        // be worked out against no width, which a first frame drawn before the resize then shows.
        width: panelWindow.width
        height: panelWindow.height
        // Escape closes the panel, as a menu-bar panel closes; a question on it (the conflict card)
        // takes the key first.
        focus: true
        Keys.onEscapePressed: panelWindow.panelModel.closePanel()
    }
}
