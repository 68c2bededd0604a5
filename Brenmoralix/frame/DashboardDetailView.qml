import QtQuick
import QtQuick.Controls
import Brenmoralix

// The page area: the page of the selected tag, built afresh on each switch so that a page starts
// from its initial state, or the placeholder for no tag or an unknown one. The page's view comes from
// the sidebar's table; it gets its view model from `pageModels`.
Item {
    id: area
    required property DashboardModel model
    // The pages' view models by tag. A page without a view or a view model shows a marked placeholder.
    property var pageModels: ({})
    // Pages given as ready components by tag, before the table's views.
    property var pages: ({})
    readonly property string shownTab: model.showsPlaceholder ? "" : model.selectedTab
    onShownTabChanged: load()
    onPageModelsChanged: load()
    onPagesChanged: load()
    Component.onCompleted: load()

    function load() {
        if (area.shownTab === "") {
            loader.sourceComponent = noPage
            return
        }
        if (area.pages[area.shownTab]) {
            loader.sourceComponent = area.pages[area.shownTab]
            return
        }
        const pageModel = area.pageModels[area.shownTab]
        if (area.model.pageView !== "" && pageModel) {
            // The views live in the module's folders beside this one's.
            loader.setSource(Qt.resolvedUrl("../" + area.model.pageView), { "model": pageModel })
            return
        }
        loader.sourceComponent = pendingPage
    }

    Loader {
        id: loader
        objectName: "pageLoader"
        anchors.fill: parent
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
