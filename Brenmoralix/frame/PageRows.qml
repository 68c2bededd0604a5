import QtQuick

// The rows of a dashboard page's layout, made from `rows` while the page shows (`shownWith`: the
// page, or an item that shows with it). The dashboard keeps a page out of sight once visited, and
// its view model goes on changing there; these rows follow it again as the page shows, before its
// first frame, where a page built afresh made them, and cost nothing out of sight.
//
// Rows made anew meet a fault of Qt Quick Layouts 6.4: a layout keeps a row that went in its
// arrangement until its next layout pass, and a layout around it arranged before that pass (the
// window resized) reads the deleted row and crashes. So the layout arranges itself at once whenever
// rows are made anew, and out of sight no rows are made anew at all. Rows from a list model that
// changes in place, rather than a list given anew, go on changing out of sight and tell no one: keep
// those in a positioner, not a layout.
Repeater {
    id: repeater
    required property Item shownWith
    required property var rows
    Binding on model {
        when: repeater.shownWith.visible
        value: repeater.rows
        restoreMode: Binding.RestoreNone
    }
    // The rows that went leave the layout's arrangement now, not at its next pass: a resize before
    // that pass would arrange a row that is gone.
    onModelChanged: if (parent) parent.ensurePolished()
}
