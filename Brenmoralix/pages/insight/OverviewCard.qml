import QtQuick
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// One metric card of the overview; rises and fades in after the cards before it, each time the page
// shows.
Pod {
    id: card
    objectName: "overviewCard"
    required property var entry
    property bool appeared: false
    readonly property color tint: KXTheme.roleColors[entry.color] ?? KXTheme.primaryLabel
    readonly property color textTint: KXTheme.roleTextColors[entry.color] ?? KXTheme.primaryLabel

    opacity: appeared ? 1 : 0
    transform: Translate { y: card.appeared ? 0 : 10 }
    Behavior on opacity { id: fade; NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }
    Timer { id: entrance; interval: 60 * card.entry.index; onTriggered: card.appeared = true }
    // Back out of sight at once, then in again as on the page's first showing.
    Showing {
        item: card
        onShown: {
            fade.enabled = false
            card.appeared = false
            fade.enabled = true
            entrance.restart()
        }
        onHidden: entrance.stop()
    }

    contentItem: ColumnLayout {
        spacing: 10
        RowLayout {
            PulsingSymbol {
                objectName: "cardSymbol-" + card.entry.label
                name: card.entry.icon
                color: card.tint
                pulsing: card.entry.isPulsing
                low: 0.4
                period: 1400
                backdrop: KXTheme.cardFace
            }
            Text { text: card.entry.label; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
            Item { Layout.fillWidth: true }
        }
        ColumnLayout {
            spacing: 2
            Text {
                objectName: "cardValue-" + card.entry.label
                text: card.entry.value
                font.family: KXTheme.roundedFamily
                font.pixelSize: 28
                font.bold: true
                color: card.textTint
            }
            Text {
                text: card.entry.sub
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }
}
