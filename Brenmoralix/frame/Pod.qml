import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The card background of most cards: the content inset by the default spacing on a rounded
// rectangle (radius 12) with a hairline drawn inside its edge. A template pane with the look of its
// own: the panel's cards load no control style.
T.Pane {
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)
    padding: KXTheme.defaultSpacing
    background: Rectangle {
        objectName: "podBackground"
        radius: 12
        color: KXTheme.podFill
        border.width: 0.5
        border.color: KXTheme.podStroke
    }
}
