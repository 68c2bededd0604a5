import QtQuick

// Where the keyboard focus goes when a row of a list built by count is deleted: the rows are all
// built again when their number changes, and the focus would be left on nothing. It goes to the row
// that took the deleted one's place (the one before it when it was the last), or to `fallback` when
// no row is left. The delete button calls deleting() before it asks for the deletion; the list calls
// rowBuilt() for each row it builds, and rowsCounted() when its count changes.
QtObject {
    property Item fallback: null
    property int deletedIndex: -1
    property int countBefore: 0

    function deleting(index, count) {
        deletedIndex = index
        countBefore = count
    }
    function rowBuilt(index, row, count) {
        if (deletedIndex < 0 || count >= countBefore || index !== Math.min(deletedIndex, count - 1))
            return
        deletedIndex = -1
        const first = row.nextItemInFocusChain(true)
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
    }
    function rowsCounted(count) {
        if (deletedIndex < 0 || count > 0 || count >= countBefore)
            return
        deletedIndex = -1
        if (fallback)
            fallback.forceActiveFocus(Qt.TabFocusReason)
    }
}
