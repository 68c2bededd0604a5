import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// One device's card: its name and kind, its charge with a bar, its thermal state and limit. Another
// device's card has a context menu (secondary click, or the Menu key while it holds the focus) to
// choose its group and, for a Mac, to change its limit.
Rectangle {
    id: card
    objectName: "fleetCard"
    // The card as the grid's view model describes it.
    required property var device
    signal groupChosen(string group)
    signal limitRequested()

    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.03)
    border.width: 0.5
    border.color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.08)
    activeFocusOnTab: card.device.hasMenu
    Accessible.role: Accessible.Button
    Accessible.name: card.device.name + ", " + card.device.percentText
    Accessible.description: card.device.hasMenu ? qsTr("The Menu key opens the device's menu") : ""
    Keys.onPressed: (event) => {
        if (card.device.hasMenu && (event.key === Qt.Key_Menu
                                    || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))) {
            card.popupMenu(12, 12)
            event.accepted = true
        }
    }
    FocusRing { shown: card.activeFocus; shapeRadius: card.radius }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8

        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Symbol {
                name: card.device.icon
                size: 12
                color: card.device.isCurrentDevice ? KXTheme.accent : KXTheme.secondaryLabel
            }
            Text {
                objectName: "fleetCardName"
                text: card.device.name
                font.pixelSize: 12
                font.weight: Font.Medium
                color: KXTheme.primaryLabel
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Text {
                visible: card.device.isCurrentDevice
                text: qsTr("This Mac")
                font.pixelSize: 10
                color: KXTheme.secondaryLabel
            }
        }
        RowLayout {
            spacing: 4
            Text {
                objectName: "fleetCardPercent"
                text: card.device.percentText
                font.family: KXTheme.roundedFamily
                font.pixelSize: 22
                font.bold: true
                color: KXTheme.roleTextColors[card.device.chargeTone]
            }
            Symbol {
                objectName: card.device.charging ? "fleetCardCharging" : "fleetCardIdle"
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 4
                name: card.device.charging ? "bolt.fill" : "battery.100"
                size: 10
                color: card.device.charging ? KXTheme.roleColors["green"] : KXTheme.secondaryLabel
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            radius: 3
            color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.12)
            Rectangle {
                objectName: "fleetCardBar"
                width: parent.width * card.device.fraction
                height: parent.height
                radius: 3
                color: KXTheme.roleColors[card.device.chargeTone]
            }
        }
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Rectangle {
                Layout.preferredWidth: 6
                Layout.preferredHeight: 6
                radius: 3
                color: KXTheme.roleColors[card.device.thermalTone]
            }
            Text {
                text: card.device.thermalState
                font.pixelSize: 10
                color: KXTheme.secondaryLabel
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "fleetCardLimit"
                text: card.device.limitText
                font.pixelSize: 10
                color: KXTheme.secondaryLabel
            }
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: card.device.hasMenu
        onTapped: (point) => card.popupMenu(point.position.x, point.position.y)
    }

    // The menu is made the first time it opens: a page of a hundred cards would otherwise make a
    // hundred menus, each with its submenu and entries, before its first frame. It stands in an item
    // of the card's, so the card owns it as it owned the menu it always had.
    property bool menuWanted: false
    function popupMenu(x, y) {
        card.menuWanted = true
        menuHolder.item.menu.popup(card, x, y)
    }
    Loader {
        id: menuHolder
        active: card.menuWanted
        sourceComponent: Item {
            property alias menu: menu
            Menu {
                id: menu
                objectName: "fleetCardMenu"
                Menu {
                    id: groupMenu
                    objectName: "assignGroupMenu"
                    title: qsTr("Assign Group")
                    Instantiator {
                        model: card.device.menuGroups
                        delegate: MenuItem {
                            required property string modelData
                            objectName: "groupChoice-" + modelData
                            text: modelData
                            onTriggered: card.groupChosen(modelData)
                        }
                        onObjectAdded: (index, item) => groupMenu.insertItem(index, item)
                        onObjectRemoved: (index, item) => groupMenu.removeItem(item)
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "removeGroupChoice"
                        text: qsTr("Remove Group")
                        onTriggered: card.groupChosen("")
                    }
                }
                MenuItem {
                    objectName: "currentGroupLine"
                    text: card.device.currentGroupLine || ""
                    enabled: false
                    visible: text !== ""
                    height: visible ? implicitHeight : 0
                }
                MenuItem {
                    objectName: "changeLimitChoice"
                    text: qsTr("Change Charge Limit…")
                    visible: card.device.canChangeLimit === true
                    height: visible ? implicitHeight : 0
                    onTriggered: card.limitRequested()
                }
            }
        }
    }
}
