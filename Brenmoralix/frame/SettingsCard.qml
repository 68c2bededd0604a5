import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// A card of the settings page: a column on the pod background; a disabled card is drawn at 0.6.
Pod {
    id: card
    default property alias content: column.data
    property real itemSpacing: 12
    Layout.fillWidth: true
    padding: 16
    opacity: enabled ? 1 : 0.6
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: card.itemSpacing
    }
}
