import QtQuick
import QtQuick.Controls
import Brenmoralix

// The page area: the page of the selected tag, or the placeholder for no tag or an unknown one. A
// page is built at its first visit and kept, hidden, while another shows, so that coming back to it
// costs no build: each page starts afresh at every showing what a page built anew would (see
// Showing). The page's view comes from the sidebar's table; it gets its view model from `pageModels`.
Item {
    id: area
    required property DashboardModel model
    // The pages' view models by tag. A page without a view or a view model shows a marked placeholder.
    property var pageModels: ({})
    // Pages given as ready components by tag, before the table's views.
    property var pages: ({})
    readonly property string shownTab: model.showsPlaceholder ? "" : model.selectedTab
    onShownTabChanged: show()
    // Pages built over other models or components are let go of.
    onPageModelsChanged: forget()
    onPagesChanged: forget()
    Component.onCompleted: {
        complete = true
        show()
    }

    property bool complete: false
    // The pages built so far, by tag: each in a slot of its own.
    property var built: ({})

    function show() {
        if (!area.complete)
            return
        const tag = area.shownTab
        const kept = tag === "" ? null : area.built[tag]
        // The page that leaves hears it first, then the one that comes.
        for (const other in area.built) {
            if (area.built[other] !== kept)
                area.built[other].shown = false
        }
        const page = kept || build(tag)
        if (page)
            page.shown = true
        placeholder.sourceComponent = tag === "" ? noPage : page ? null : pendingPage
    }

    function build(tag) {
        if (tag === "")
            return null
        let page = null
        if (area.pages[tag]) {
            page = slot.createObject(area, { "shown": true, "sourceComponent": area.pages[tag] })
        } else {
            const pageModel = area.pageModels[tag]
            if (area.model.pageView === "" || !pageModel)
                return null
            page = slot.createObject(area, { "shown": true })
            // The views live in the module's folders beside this one's.
            page.setSource(Qt.resolvedUrl("../" + area.model.pageView), { "model": pageModel })
        }
        area.built[tag] = page
        return page
    }

    function forget() {
        for (const tag in area.built) {
            area.built[tag].shown = false
            area.built[tag].destroy()
        }
        area.built = {}
        show()
    }

    Component {
        id: slot
        Loader {
            property bool shown: false
            objectName: "pageSlot"
            anchors.fill: parent
            visible: shown
            // A page that goes takes the keyboard focus with it, as a page destroyed did: no key typed
            // after a switch reaches a page out of sight.
            onShownChanged: if (!shown) focus = false
        }
    }

    // The placeholder, or the marked page of a tag whose page is not built yet.
    Loader {
        id: placeholder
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
