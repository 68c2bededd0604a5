import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// A status banner of the settings page: icon and text on a tint of the banner's colour.
Rectangle {
    id: banner
    required property string icon
    required property color tint
    required property string text
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: KXTheme.withOpacity(tint, 0.08)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Symbol { name: banner.icon; color: banner.tint; size: 14 }
        Label {
            text: banner.text
            font: KXTheme.captionFont
            color: KXTheme.secondaryLabel
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
}
