import QtQuick
import QtQuick.Layouts
import Brenmoralix
// The UI kit lives beside the frame's views.
import "../frame"

// The comparison sheet shown once on macOS 26.4 and later: the system now limits charging itself,
// and here is what Brenmoralix does beyond it. Its button hands the result to the scene.
PopupFace {
    id: sheet
    required property MacOS264BannerModel model

    implicitWidth: 480
    implicitHeight: content.implicitHeight + 72
    width: 480
    // Square on its own; the popup that shows it rounds it.
    radius: 0

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 36
        spacing: 28

        SheetHeader {
            symbol: "bolt.ring.closed"
            title: qsTr("Apple Added a Charge Limiter")
            message: qsTr("macOS 26.4 now includes a basic 80–100% charge limit built in. Here's what Brenmoralix does that Apple can't.")
        }

        ColumnLayout {
            objectName: "diffRows"
            spacing: 12
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Repeater {
                model: sheet.model.rows
                delegate: RowLayout {
                    objectName: "diffRow" + index
                    required property var modelData
                    required property int index
                    spacing: 12
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.accessibleName
                    Symbol {
                        name: modelData.icon
                        size: 20
                        color: KXTheme.accent
                        Accessible.ignored: true
                        Layout.preferredWidth: 28
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text {
                            text: modelData.title
                            color: KXTheme.primaryLabel
                            font: KXTheme.headlineFont
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                        Text {
                            text: modelData.subtitle
                            color: KXTheme.secondaryLabel
                            font: KXTheme.captionFont
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }

        SheetButton {
            objectName: "bannerButton"
            text: qsTr("Got it, keep using Brenmoralix")
            Layout.fillWidth: true
            onClicked: sheet.model.confirm()
        }
    }
}
