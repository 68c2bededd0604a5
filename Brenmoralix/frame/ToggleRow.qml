import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// A titled switch row. The caller owns the value: bind `isOn` and handle `toggled`.
RowLayout {
    id: row
    required property string title
    required property string subtitle
    required property bool isOn
    // A settings card's own title is a headline; a row among others keeps the body text.
    property bool headline: false
    signal toggled(bool on)

    spacing: 16
    Layout.fillWidth: true
    Layout.topMargin: 14
    Layout.bottomMargin: 14
    ColumnLayout {
        spacing: 3
        Layout.fillWidth: true
        Text {
            objectName: "toggleTitle"
            text: row.title
            color: KXTheme.primaryLabel
            font: row.headline ? KXTheme.headlineFont : Qt.font({pixelSize: 13})
        }
        Text {
            text: row.subtitle
            color: KXTheme.secondaryLabel
            font: KXTheme.captionFont
            maximumLineCount: 2
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
    Item { Layout.minimumWidth: 20; Layout.fillWidth: true }
    ThemeSwitch {
        objectName: "toggleSwitch"
        checked: row.isOn
        // The switch has no visible label: the row's title names it.
        Accessible.name: row.title
        Accessible.description: row.subtitle
        onToggled: row.toggled(checked)
    }
}
