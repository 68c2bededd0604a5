import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The card background of most cards: the content inset by the default spacing on the card look
// (PodBackground). A template pane with the look of its own: the panel's cards load no control style.
T.Pane {
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)
    padding: KXTheme.defaultSpacing
    background: PodBackground { objectName: "podBackground" }
}
