import QtQuick
import QtQuick.Layouts
import Brenmoralix
// The UI kit lives beside the frame's views.
import "../frame"

// The head of a launch sheet: a symbol on a soft accent glow, the title and one explanation.
ColumnLayout {
    id: header
    required property string symbol
    required property string title
    required property string message

    spacing: 12
    Layout.alignment: Qt.AlignHCenter

    Item {
        objectName: "sheetBadge"
        Accessible.ignored: true
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 72
        implicitHeight: 72
        // The glow: the accent fading out from the centre.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            opacity: 0.25
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: KXTheme.accent }
                GradientStop { position: 1; color: KXTheme.withOpacity(KXTheme.accent, 0.6) }
            }
        }
        Symbol {
            anchors.centerIn: parent
            name: header.symbol
            size: 38
            color: KXTheme.accent
        }
    }
    Text {
        objectName: "sheetTitle"
        text: header.title
        color: KXTheme.primaryLabel
        font.family: KXTheme.roundedFamily
        font.pixelSize: 22
        font.bold: true
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Text {
        objectName: "sheetMessage"
        text: header.message
        // The secondary grey reads at 3.8:1 only on the light sheet.
        color: KXTheme.readableOn(KXTheme.secondaryLabel, KXTheme.popupFill)
        font.pixelSize: 13
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 360
        Layout.preferredWidth: 360
    }
}
