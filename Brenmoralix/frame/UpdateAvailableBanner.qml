import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// The strip that offers a newer version; what it offers and what its buttons do is the model's.
Rectangle {
    id: banner
    objectName: "updateBanner"
    required property DashboardModel model
    color: KXTheme.accent
    implicitHeight: row.implicitHeight + 14
    Accessible.role: Accessible.AlertMessage
    Accessible.name: model.bannerAccessibleName

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 7
        anchors.bottomMargin: 7
        spacing: 10

        Symbol { name: "arrow.down.circle.fill"; size: 12; color: "white" }
        Label {
            objectName: "bannerText"
            text: banner.model.bannerText
            color: "white"
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        Item { Layout.fillWidth: true }
        ThemeButton {
            objectName: "bannerNotes"
            visible: banner.model.bannerHasNotes
            kind: "plain"
            tint: "white"
            text: qsTr("What's New")
            font.pixelSize: 10
            font.underline: true
            Accessible.name: text
            onClicked: banner.model.openNotes()
        }
        ThemeButton {
            objectName: "bannerDownload"
            text: qsTr("Download")
            font.pixelSize: 10
            font.bold: true
            contentItem: Text { text: parent.text; font: parent.font; color: "white" }
            leftPadding: 10
            rightPadding: 10
            topPadding: 3
            bottomPadding: 3
            background: Rectangle { radius: 5; color: Qt.rgba(1, 1, 1, 0.22) }
            Accessible.name: text
            onClicked: banner.model.download()
        }
        ThemeButton {
            objectName: "bannerDismiss"
            kind: "plain"
            contentItem: Symbol { name: "xmark"; size: 10; color: "white" }
            background: Item {}
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Dismiss")
            Accessible.name: qsTr("Dismiss")
            onClicked: banner.model.dismissUpdate()
        }
    }
}
