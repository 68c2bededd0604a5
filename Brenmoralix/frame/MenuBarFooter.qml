import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// The panel's last row: the way into the dashboard, the appearance switcher, the gear menu with
// three fixed limits, and the quit button.
RowLayout {
    id: footer
    required property MenuBarPanelModel model
    spacing: 8
    Layout.fillWidth: true
    Layout.topMargin: 4

    ThemeButton {
        objectName: "launchDashboard"
        kind: "plain"
        padding: 2
        text: qsTr("Launch Dashboard →")
        Accessible.name: qsTr("Launch Dashboard")
        contentItem: Text {
            text: parent.text
            font: KXTheme.captionFont
            color: KXTheme.accent
        }
        background: Rectangle {
            radius: 4
            color: "transparent"
        }
        onClicked: footer.model.openDashboard()
    }
    Item { Layout.fillWidth: true }

    // One button per appearance, the current one highlighted.
    Rectangle {
        objectName: "footerAppearance"
        implicitWidth: appearanceRow.implicitWidth + 6
        implicitHeight: appearanceRow.implicitHeight + 6
        radius: 7
        color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.05)
        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Appearance")
        Row {
            id: appearanceRow
            anchors.centerIn: parent
            spacing: 2
            Repeater {
                model: footer.model.appearanceOptions
                delegate: ThemeButton {
                    required property var modelData
                    readonly property bool current: KXTheme.themeMode == modelData.mode
                    objectName: "footerAppearance-" + modelData.icon
                    width: 22
                    height: 20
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
                        radius: 5
                        color: current ? KXTheme.withOpacity(KXTheme.primaryLabel, 0.12) : "transparent"
                    }
                    onClicked: KXTheme.themeMode = modelData.mode
                }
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
        background: Rectangle {
            radius: 4
            color: "transparent"
        }
        // The menu is made the first time it is asked for: the panel's first frame does not wait for it.
        property Menu gearMenu: null
        onClicked: {
            if (!gearMenu)
                gearMenu = gearMenuComponent.createObject(gear)
            gearMenu.open()
        }
        Component {
            id: gearMenuComponent
            Menu {
                objectName: "footerGearMenu"
                y: -height
                MenuItem {
                    objectName: "thresholdSection"
                    text: qsTr("Charge Threshold")
                    enabled: false
                }
                Repeater {
                    model: footer.model.thresholdItems
                    delegate: MenuItem {
                        required property var modelData
                        objectName: "threshold-" + modelData.limit
                        text: modelData.title
                        onTriggered: footer.model.chooseThreshold(modelData.limit)
                    }
                }
                MenuSeparator {}
                MenuItem {
                    objectName: "dashboardSettings"
                    text: qsTr("Dashboard Settings...")
                    onTriggered: footer.model.openDashboard()
                }
            }
        }
    }

    ThemeButton {
        objectName: "footerQuit"
        padding: 2
        Accessible.name: qsTr("Quit Brenmoralix")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Quit Brenmoralix")
        contentItem: Symbol { name: "power"; size: 12; color: KXTheme.secondaryLabel }
        background: Rectangle {
            radius: 4
            color: "transparent"
        }
        onClicked: footer.model.quit()
    }
}
