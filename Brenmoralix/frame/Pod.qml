import QtQuick
import QtQuick.Controls
import Brenmoralix

// The card background of most cards: the content inset by the default spacing on a rounded
// rectangle (radius 12) with a hairline drawn inside its edge.
Pane {
    padding: KXTheme.defaultSpacing
    background: Rectangle {
        objectName: "podBackground"
        radius: 12
        color: KXTheme.podFill
        border.width: 0.5
        border.color: KXTheme.podStroke
    }
}
