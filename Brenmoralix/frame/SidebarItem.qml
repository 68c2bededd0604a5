import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// One page of the sidebar: its icon tile and, when expanded, its title.
ThemeButton {
    id: item
    required property var entry
    required property bool showLabel
    required property bool selected
    objectName: "sidebarItem-" + entry.tag
    cornerRadius: 8
    implicitHeight: 36
    implicitWidth: 36
    Layout.preferredHeight: 36
    Layout.preferredWidth: showLabel ? -1 : 36
    leftPadding: showLabel ? 8 : 0
    rightPadding: showLabel ? 8 : 0
    topPadding: 4
    bottomPadding: 4
    Accessible.role: Accessible.PageTab
    Accessible.name: entry.title
    Accessible.selected: selected
    ToolTip.visible: !showLabel && hovered
    ToolTip.text: entry.title

    background: Rectangle {
        radius: 8
        color: item.selected ? KXTheme.withOpacity(KXTheme.primaryLabel, 0.06) : "transparent"
    }
    contentItem: RowLayout {
        spacing: item.showLabel ? 10 : 0
        Rectangle {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            radius: 7
            color: KXTheme.withOpacity(item.entry.color, item.selected ? 0.2 : 0.1)
            Symbol {
                anchors.centerIn: parent
                name: item.entry.icon
                size: 13
                font.weight: Font.DemiBold
                color: KXTheme.withOpacity(item.entry.color, item.selected ? 1.0 : 0.8)
            }
        }
        Label {
            visible: item.showLabel
            text: item.entry.title
            font.family: KXTheme.roundedFamily
            font.pixelSize: 13
            font.weight: item.selected ? Font.DemiBold : Font.Medium
            color: KXTheme.primaryLabel
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
}
