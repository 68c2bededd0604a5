import QtQuick
import QtQuick.Controls
import Brenmoralix

// The page area: the page of the selected tag, built afresh on each switch so that a page starts
// from its initial state, or the placeholder for no tag or an unknown one.
Item {
    id: area
    required property DashboardModel model
    // The built pages by tag. A page not yet in the application shows a marked placeholder.
    property var pages: ({})

    Loader {
        id: loader
        objectName: "pageLoader"
        anchors.fill: parent
        sourceComponent: area.model.showsPlaceholder ? noPage : (area.pages[area.model.selectedTab] ?? pendingPage)
    }

    Component {
        id: noPage
        Label {
            objectName: "pagePlaceholder"
            text: area.model.placeholderText
            color: KXTheme.secondaryLabel
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Component {
        id: pendingPage
        Column {
            objectName: "pendingPage"
            spacing: 6
            Item { width: 1; height: 40 }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: area.model.selectedTab
                font: KXTheme.titleFont
                color: KXTheme.primaryLabel
            }
            Label {
                objectName: "pendingPageNote"
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("This page is not part of this version yet.")
                color: KXTheme.secondaryLabel
            }
        }
    }
}
