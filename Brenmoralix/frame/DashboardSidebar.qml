import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// The dashboard's left column: the brand, the pages in three sections, the appearance switch, quit
// and the button that collapses the column to an icon strip.
Rectangle {
    id: sidebar
    required property DashboardModel model
    readonly property bool expanded: model.sidebarExpanded
    color: KXTheme.windowBackground
    clip: true

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "sidebarBrand"
            Layout.fillWidth: true
            Layout.leftMargin: sidebar.expanded ? 12 : 10
            Layout.rightMargin: sidebar.expanded ? 12 : 10
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            spacing: 8
            Rectangle {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                radius: 8
                color: KXTheme.withOpacity(KXTheme.accent, 0.12)
                LogoImage { anchors.centerIn: parent; width: 18; height: 18 }
            }
            Label {
                visible: sidebar.expanded
                text: "Brenmoralix"
                font.family: KXTheme.roundedFamily
                font.pixelSize: 14
                font.bold: true
                color: KXTheme.primaryLabel
            }
            Item { Layout.fillWidth: true }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.withOpacity(KXTheme.podStroke, 0.4) }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 2
                Repeater {
                    model: sidebar.model.sidebarSections
                    delegate: ColumnLayout {
                        id: section
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        Layout.leftMargin: sidebar.expanded ? 8 : 6
                        Layout.rightMargin: sidebar.expanded ? 8 : 6
                        Layout.topMargin: index === 0 ? 8 : 0
                        spacing: 4
                        Rectangle {
                            visible: section.index > 0
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            color: KXTheme.withOpacity(KXTheme.podStroke, 0.3)
                        }
                        Label {
                            visible: sidebar.expanded
                            text: section.modelData.title.toUpperCase()
                            font.pixelSize: 10
                            font.bold: true
                            color: KXTheme.secondaryLabel
                            Layout.leftMargin: 10
                            Layout.topMargin: 8
                        }
                        Repeater {
                            model: section.modelData.items
                            delegate: SidebarItem {
                                required property var modelData
                                entry: modelData
                                showLabel: sidebar.expanded
                                selected: sidebar.model.hasSelectedTab && sidebar.model.selectedTab === modelData.tag
                                Layout.fillWidth: sidebar.expanded
                                onClicked: sidebar.model.select(modelData.tag)
                            }
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.withOpacity(KXTheme.podStroke, 0.4) }

        RowLayout {
            objectName: "appearanceRow"
            visible: sidebar.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            spacing: 4
            Repeater {
                model: sidebar.model.appearanceOptions
                delegate: ThemeButton {
                    required property var modelData
                    readonly property bool current: KXTheme.themeMode == modelData.mode
                    objectName: "appearance-" + modelData.icon
                    Layout.fillWidth: true
                    Layout.minimumHeight: 26
                    checkable: false
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.name
                    Accessible.checked: current
                    contentItem: Symbol { name: modelData.icon; size: 12; color: current ? KXTheme.accent : KXTheme.secondaryLabel }
                    background: Rectangle { radius: 6; color: current ? KXTheme.withOpacity(KXTheme.accent, 0.15) : "transparent" }
                    onClicked: KXTheme.themeMode = modelData.mode
                }
            }
            Rectangle { Layout.preferredWidth: 1; Layout.preferredHeight: 16; Layout.leftMargin: 2; Layout.rightMargin: 2; color: KXTheme.podStroke }
            ThemeButton {
                objectName: "sidebarQuit"
                Layout.preferredWidth: 26
                Layout.preferredHeight: 26
                Accessible.name: qsTr("Quit Brenmoralix")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Quit Brenmoralix")
                contentItem: Symbol { name: "power"; size: 12; color: KXTheme.secondaryLabel }
                background: Rectangle { radius: 6; color: "transparent" }
                onClicked: Qt.quit()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: sidebar.expanded ? 12 : 8
            Layout.rightMargin: sidebar.expanded ? 12 : 8
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            Item { Layout.fillWidth: true }
            ThemeButton {
                objectName: "sidebarExpandButton"
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Accessible.name: sidebar.model.expandButtonTooltip
                ToolTip.visible: hovered
                ToolTip.text: sidebar.model.expandButtonTooltip
                contentItem: Symbol { name: "sidebar.left"; size: 13; color: KXTheme.secondaryLabel }
                background: Rectangle { radius: 7; color: KXTheme.withOpacity(KXTheme.primaryLabel, 0.04) }
                onClicked: sidebar.model.toggleSidebar()
            }
        }
    }
}
