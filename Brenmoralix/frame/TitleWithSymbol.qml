import QtQuick
import QtQuick.Layouts
import Brenmoralix

// A label led by its system symbol, as the settings cards title themselves: the headline font and
// the primary colour unless the caller says otherwise.
RowLayout {
    id: title
    required property string symbol
    required property string text
    property color color: KXTheme.primaryLabel
    property font font: KXTheme.headlineFont
    property int horizontalAlignment: Qt.AlignLeft
    spacing: 6
    Item { Layout.fillWidth: title.horizontalAlignment === Qt.AlignHCenter }
    Symbol {
        objectName: "titleSymbol"
        name: title.symbol
        size: title.font.pixelSize
        color: title.color
    }
    Text {
        objectName: "titleText"
        text: title.text
        font: title.font
        color: title.color
    }
    Item { Layout.fillWidth: title.horizontalAlignment === Qt.AlignHCenter }
}
