import QtQuick
import QtQuick.Templates as T
import QtQuick.Window
import QtQuick.Layouts
import Brenmoralix

// The panel's last row: the way into the dashboard, the appearance switcher, the gear menu with
// three fixed limits, and the quit button. The buttons without a face have no background item at all
// (rather than a transparent one): every item is a node the renderer walks at each frame.
RowLayout {
    id: footer
    required property MenuBarPanelModel model
    spacing: 8
    Layout.fillWidth: true
    Layout.topMargin: 4
    // The gear menu is open: it is drawn over the panel.
    readonly property bool menuOpen: gear.gearMenu !== null && gear.gearMenu.visible

    ThemeButton {
        objectName: "launchDashboard"
        kind: "plain"
        padding: 2
        text: qsTr("Launch Dashboard →")
        Accessible.name: qsTr("Launch Dashboard")
        contentItem: Text {
            text: parent.text
            font: KXTheme.captionFont
            color: KXTheme.roleTextColors.accent
        }
        background: null
        onClicked: footer.model.openDashboard()
    }
    Item { Layout.fillWidth: true }

    // One button per appearance, the current one highlighted. The buttons are placed side by side by
    // their index rather than by a row item, which would be one more node for the renderer to walk.
    Rectangle {
        id: appearance
        objectName: "footerAppearance"
        readonly property int buttonWidth: 22
        readonly property int buttonHeight: 20
        readonly property int spacing: 2
        readonly property int inset: 3
        implicitWidth: appearanceButtons.count * (buttonWidth + spacing) - spacing + 2 * inset
        implicitHeight: buttonHeight + 2 * inset
        radius: 7
        color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.05)
        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Appearance")
        Repeater {
            id: appearanceButtons
            model: footer.model.appearanceOptions
            delegate: ThemeButton {
                required property var modelData
                required property int index
                readonly property bool current: KXTheme.themeMode == modelData.mode
                objectName: "footerAppearance-" + modelData.icon
                x: appearance.inset + index * (appearance.buttonWidth + appearance.spacing)
                y: appearance.inset
                width: appearance.buttonWidth
                height: appearance.buttonHeight
                padding: 0
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.name
                Accessible.checkable: true
                Accessible.checked: current
                contentItem: Symbol {
                    name: modelData.icon
                    size: 10
                    font.weight: Font.Medium
                    color: current ? KXTheme.primaryLabel : KXTheme.secondaryLabel
                }
                background: Rectangle {
                    visible: current
                    radius: 5
                    color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.12)
                }
                onClicked: KXTheme.themeMode = modelData.mode
            }
        }
    }

    ThemeButton {
        id: gear
        objectName: "footerGear"
        padding: 2
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: qsTr("Charge settings")
        contentItem: Symbol { name: "gearshape.fill"; size: 12; color: KXTheme.secondaryLabel }
        background: null
        // The menu, the panel's one control drawn in the control style, is made the first time it is
        // asked for. Its component, with the style it brings, loads in the background a moment after
        // the panel first shows: the panel's first frame waits for neither, and the first click finds
        // them ready.
        property QtObject gearMenu: null
        property Component gearMenuComponent: null
        Timer {
            interval: 1000
            running: gear.gearMenuComponent === null && gear.Window.window !== null && gear.Window.window.visible
            onTriggered: gear.gearMenuComponent = Qt.createComponent("MenuBarGearMenu.qml", Component.Asynchronous)
        }
        onClicked: {
            if (!gearMenu) {
                if (gearMenuComponent === null || gearMenuComponent.status !== Component.Ready)
                    gearMenuComponent = Qt.createComponent("MenuBarGearMenu.qml")
                gearMenu = gearMenuComponent.createObject(gear, { "model": footer.model })
            }
            gearMenu.open()
        }
    }

    ThemeButton {
        objectName: "footerQuit"
        padding: 2
        Accessible.name: qsTr("Quit Brenmoralix")
        T.ToolTip.visible: hovered
        T.ToolTip.text: qsTr("Quit Brenmoralix")
        contentItem: Symbol { name: "power"; size: 12; color: KXTheme.secondaryLabel }
        background: null
        onClicked: footer.model.quit()
    }
}
