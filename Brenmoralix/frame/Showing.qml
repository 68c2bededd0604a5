import QtQuick
import Brenmoralix

// What an item of a dashboard page does each time the page comes into sight, and stops as it goes.
// The dashboard keeps a page built once it has been visited and hides it while another shows, so the
// work a page built afresh did as it was made and destroyed (a fetch, the reset of what starts
// afresh, a timer) runs here instead: `shown` once `item` is complete and visible, and again each time
// it becomes visible; `hidden` each time it stops being visible, and as it is destroyed while visible
// (the dashboard closed). The page's scrolling view, when given, is back at its top at each showing,
// where a page built afresh starts.
QtObject {
    id: showing
    required property Item item
    property Flickable view: null
    // Whether `shown` was the last said; false until the item is complete.
    readonly property bool isShown: complete && item.visible
    property bool complete: false

    signal shown()
    signal hidden()

    onIsShownChanged: {
        if (!isShown) {
            hidden()
            return
        }
        if (view)
            view.contentY = view.originY
        shown()
    }
    Component.onCompleted: complete = true
    Component.onDestruction: if (isShown) hidden()
}
