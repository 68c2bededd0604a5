import QtQuick
import QtQuick.Layouts
import Brenmoralix

// A statistic card: symbol and title, then a big value with a detail line.
Pod {
    id: pod
    required property string title
    required property string value
    required property string detail
    required property color color
    required property string icon

    Layout.fillWidth: true
    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            Symbol { name: pod.icon; color: pod.color; size: 13 }
            Text { text: pod.title; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
            Item { Layout.fillWidth: true }
        }
        ColumnLayout {
            spacing: 0
            Text {
                text: pod.value
                font.family: KXTheme.roundedFamily
                font.pixelSize: 28
                font.bold: true
                color: KXTheme.primaryLabel
            }
            Text { text: pod.detail; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
        }
    }
}
