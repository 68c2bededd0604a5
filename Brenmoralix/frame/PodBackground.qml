import QtQuick
import Brenmoralix

// The card look of most cards: a rounded rectangle (radius 12) with a hairline drawn inside its edge.
// Pod puts it behind its content; a card that places its content itself (the panel's metric tile)
// draws its content straight on it, without a pane around it.
Rectangle {
    radius: 12
    color: KXTheme.podFill
    border.width: 0.5
    border.color: KXTheme.podStroke
}
