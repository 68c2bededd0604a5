import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The devices of the ecosystem page: this Mac's card first, the other devices without a group, then
// one section per group with its average charge and how many of its devices charge. Cards stand two
// to a row. A card is made once its place comes into the page's view (or the keyboard reaches it),
// so that a large fleet shows as fast as a small one; until then its place holds a card's height.
Pod {
    id: section
    objectName: "fleetGrid"
    required property FleetGridModel model
    // The page's scrolling view, whose visible part decides which cards are made.
    property Flickable viewport: null

    // The device whose limit the dialog changes.
    property var limitDevice: ({})

    // Two equal columns, also for a row that holds one card. Each card follows its device's row: a
    // change of its figures changes it in place, and only a device that comes, goes or changes group
    // moves its card.
    component CardGrid: Grid {
        id: grid
        property KeyedRows cards: null
        property bool withThisMac: false
        readonly property real columnWidth: (width - columnSpacing) / 2
        // Every card has this Mac's card's height: the places of the cards not yet made keep it.
        readonly property real cardHeight: thisMacCard.implicitHeight
        // Whether the cards' places are known: the grid has laid them out, and the layouts around it
        // have put it where it stands. A title always stands above it (the section's or its group's),
        // and the page's own above the section, so a grid or section still at the top of its column
        // has not been laid out yet; judged then, every place would seem to be at the page's top.
        property bool positioned: false
        onPositioningComplete: positioned = true
        readonly property bool placed: positioned && y > 0 && parent.y > 0 && section.y > 0
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 8
        rowSpacing: 8
        FleetDeviceCard {
            id: thisMacCard
            visible: grid.withThisMac
            device: section.model.thisMac
            width: grid.columnWidth
        }
        Repeater {
            model: grid.cards
            Item {
                id: slot
                required property var device
                required property int index
                width: grid.columnWidth
                implicitHeight: cardLoader.item ? cardLoader.item.implicitHeight : grid.cardHeight
                // Made once, and kept: a card scrolled away keeps its focus and its open menu.
                property bool made: false
                readonly property bool inView: {
                    const view = section.viewport
                    if (!view || !grid.placed)
                        return false
                    // Read so that the place is worked out again as the layout around it moves.
                    slot.y; slot.height; grid.y; grid.parent.y; section.height
                    const top = slot.mapToItem(view.contentItem, 0, 0).y
                    return top + slot.height >= view.contentY && top <= view.contentY + view.height
                }
                onInViewChanged: if (inView) made = true
                // A card not yet made is still a stop of the Tab chain: reached, it is made and
                // takes the keyboard.
                activeFocusOnTab: !cardLoader.item && slot.device.hasMenu === true
                onActiveFocusChanged: {
                    if (!activeFocus || cardLoader.item)
                        return
                    slot.made = true
                    cardLoader.item.forceActiveFocus(Qt.TabFocusReason)
                }
                Loader {
                    id: cardLoader
                    width: slot.width
                    active: slot.made
                    sourceComponent: FleetDeviceCard {
                        id: deviceCard
                        device: slot.device
                        onGroupChosen: (group) => section.model.assignGroup(deviceCard.device.deviceID, group)
                        onLimitRequested: {
                            section.limitDevice = deviceCard.device
                            limitField.value = deviceCard.device.limitValue
                            limitDialog.open()
                        }
                    }
                }
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 10

        Text {
            text: qsTr("Devices")
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: KXTheme.primaryLabel
        }
        // What became of the last group choice or limit sent.
        RowLayout {
            visible: section.model.notice !== ""
            Layout.fillWidth: true
            spacing: 6
            Text {
                objectName: "fleetNotice"
                text: section.model.notice
                font: KXTheme.captionFont
                color: section.model.noticeIsError ? KXTheme.roleTextColors.red : KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            ThemeButton {
                objectName: "dismissFleetNotice"
                kind: "plain"
                text: qsTr("Dismiss")
                font.pixelSize: 11
                onClicked: section.model.dismissNotice()
            }
        }
        CardGrid {
            objectName: "ungroupedGrid"
            withThisMac: true
            cards: section.model.ungroupedCards
        }
        // The groups stand in a column of their own, not in the layout: their list changes in place,
        // also while the page is out of sight, and a layout keeps a row that went until its next
        // pass (see PageRows).
        Column {
            Layout.fillWidth: true
            visible: groupRows.count > 0
            topPadding: 4
            spacing: 14
            Repeater {
                id: groupRows
                model: section.model.groups
                ColumnLayout {
                    id: group
                    required property string name
                    required property string average
                    required property string chargingText
                    required property KeyedRows cards
                    objectName: "fleetGroup-" + group.name
                    spacing: 6
                    width: parent.width
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            objectName: "fleetGroupName"
                            text: group.name
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: KXTheme.secondaryLabel
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "fleetGroupSummary"
                            text: group.average + " · " + group.chargingText
                            font.pixelSize: 10
                            color: KXTheme.secondaryLabel
                        }
                    }
                    CardGrid { cards: group.cards }
                }
            }
        }
    }

    ThemeDialog {
        id: limitDialog
        objectName: "limitDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // The keyboard goes to the field (a dialog opened from the keyboard otherwise leaves it
        // nowhere), at every opening: the dialog's scope otherwise gives it back to whatever held it
        // when the dialog last closed, such as the button.
        focus: true
        onOpened: limitField.forceActiveFocus(Qt.PopupFocusReason)
        title: qsTr("Charge Limit of %1").arg(section.limitDevice.name || "")
        standardButtons: Dialog.Cancel
        ColumnLayout {
            spacing: 10
            Text {
                text: qsTr("The Mac charges up to this limit once it picks up the change.")
                font: KXTheme.captionFont
                // The secondary grey reads at 4:1 only on the light dialog's white.
                color: KXTheme.readableOn(KXTheme.secondaryLabel, KXTheme.popupFill)
            }
            ThemeSpinBox {
                id: limitField
                objectName: "limitField"
                focus: true
                // The number is selected whenever the field takes the keyboard, so that the typed
                // limit replaces it; at once as the dialog opens, before any key reaches it.
                onActiveFocusChanged: if (activeFocus) contentItem.selectAll()
                from: section.model.limitFrom
                to: section.model.limitTo
                editable: true
                Accessible.name: qsTr("Charge limit in percent")
            }
            ThemeButton {
                objectName: "sendLimitButton"
                kind: "prominent"
                text: qsTr("Set Limit")
                onClicked: {
                    section.model.setChargeLimit(section.limitDevice.deviceID, limitField.value)
                    limitDialog.close()
                }
            }
        }
    }
}
