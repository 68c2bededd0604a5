import QtQuick
import QtQuick.Layouts
import Brenmoralix

// A compact status card of this Mac's battery, small or medium. No screen places it yet; it is a
// ready building block.
Rectangle {
    id: widget
    // "small" or "medium".
    required property string family
    required property real percentage
    required property bool isCharging
    required property int timeToLimit
    required property int timeToFull

    color: Qt.rgba(0.1, 0.1, 0.1, 0.1)
    implicitWidth: loader.implicitWidth + 16
    implicitHeight: loader.implicitHeight + 16

    Loader {
        id: loader
        anchors.fill: parent
        anchors.margins: 8
        sourceComponent: widget.family === "medium" ? medium : small
    }

    Component {
        id: small
        ColumnLayout {
            spacing: 12
            Symbol {
                objectName: "smallSymbol"
                name: widget.isCharging ? "bolt.fill" : "laptopcomputer"
                color: widget.isCharging ? KXTheme.batteryGreen : KXTheme.secondaryLabel
                size: 20
                Layout.alignment: Qt.AlignLeft
            }
            Item { Layout.fillHeight: true }
            ColumnLayout {
                spacing: 2
                Text {
                    objectName: "smallPercent"
                    text: PanelFormat.percentLabel(widget.percentage)
                    font.family: KXTheme.roundedFamily
                    font.pixelSize: 28
                    font.bold: true
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 22
                    color: KXTheme.primaryLabel
                }
                Text {
                    objectName: "smallStatus"
                    text: widget.isCharging ? qsTr("Charging") : qsTr("Not Charging")
                    font.pixelSize: 11
                    color: KXTheme.secondaryLabel
                    maximumLineCount: 1
                }
            }
        }
    }

    Component {
        id: medium
        RowLayout {
            spacing: 20
            Item {
                implicitWidth: 80
                implicitHeight: 80
                ArcStroke {
                    anchors.fill: parent
                    lineWidth: 12
                    roundCaps: false
                    color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.2)
                }
                // From the top, clockwise.
                ArcStroke {
                    objectName: "mediumRingFill"
                    anchors.fill: parent
                    origin: 0.5
                    from: 0
                    to: Math.max(0, Math.min(1, widget.percentage / 100))
                    lineWidth: 12
                    color: widget.isCharging ? KXTheme.batteryGreen : KXTheme.systemBlue
                }
                Symbol {
                    anchors.centerIn: parent
                    name: "bolt.fill"
                    size: 22
                    color: KXTheme.batteryGreen
                    opacity: widget.isCharging ? 1 : 0
                }
            }
            ColumnLayout {
                spacing: 4
                Text { text: qsTr("MacBook Pro").toUpperCase(); font.pixelSize: 12; font.bold: true; color: KXTheme.secondaryLabel }
                Text {
                    objectName: "mediumPercent"
                    text: PanelFormat.percentLabel(widget.percentage)
                    font.family: KXTheme.roundedFamily
                    font.pixelSize: 34
                    font.bold: true
                    color: KXTheme.primaryLabel
                }
                Text {
                    objectName: "mediumTime"
                    text: PanelFormat.widgetTimeString(widget.isCharging, widget.timeToLimit, widget.timeToFull)
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: KXTheme.secondaryLabel
                }
            }
            Item { Layout.fillWidth: true }
        }
    }
}
