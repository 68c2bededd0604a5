import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// A row of equally wide segments of which one is chosen: `choices` is a list of maps with the
// segment's `value` under `valueRole` and its text under `textRole` (or a symbol name under
// `iconRole`, with the accessible name under `nameRole`). Choosing reports `chosen(value)`; the
// caller moves `current`.
Rectangle {
    id: picker
    required property var choices
    required property var current
    property string valueRole: "value"
    property string textRole: "label"
    property string iconRole: ""
    property string nameRole: textRole
    property string segmentNamePrefix: "segment-"
    property real segmentHeight: 24
    signal chosen(var value)

    // Wide enough for its widest segment's words in each segment: the segments take their widths
    // from the picker's, so the row's own width cannot tell it (a picker given no width drew its
    // segments on top of each other).
    implicitWidth: segments.count * segments.widestSegment + segments.spacing * Math.max(0, segments.count - 1) + 4
    implicitHeight: segmentHeight + 4
    radius: 7
    color: KXTheme.segmentTrack
    opacity: enabled ? 1 : 0.5
    Accessible.role: Accessible.PageTabList

    Row {
        id: segments
        x: 2
        y: 2
        spacing: 2
        readonly property int count: picker.choices ? picker.choices.length : 0
        readonly property real segmentWidth: count > 0 ? (picker.width - 4 - spacing * (count - 1)) / count : 0
        readonly property real widestSegment: {
            let widest = 0
            for (let i = 0; i < segmentRepeater.count; ++i) {
                const segment = segmentRepeater.itemAt(i)
                if (segment)
                    widest = Math.max(widest, segment.implicitWidth)
            }
            return widest
        }
        Repeater {
            id: segmentRepeater
            model: picker.choices
            delegate: T.Button {
                id: segment
                required property var modelData
                readonly property bool current: picker.current === modelData[picker.valueRole]
                objectName: picker.segmentNamePrefix + modelData[picker.valueRole]
                width: segments.segmentWidth
                height: picker.segmentHeight
                implicitWidth: contentItem.implicitWidth + 16
                checkable: true
                checked: current
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData[picker.nameRole]
                Accessible.checkable: true
                Accessible.checked: current
                contentItem: Item {
                    implicitWidth: picker.iconRole ? icon.implicitWidth : label.implicitWidth
                    Text {
                        id: label
                        objectName: "segmentLabel"
                        anchors.fill: parent
                        visible: !picker.iconRole
                        text: picker.iconRole ? "" : segment.modelData[picker.textRole]
                        font.family: KXTheme.roundedFamily
                        font.pixelSize: 12
                        font.weight: segment.current ? Font.DemiBold : Font.Normal
                        // Every segment's words in the primary colour: the secondary one read at
                        // 3.4:1 on the track. The raised face tells the chosen one.
                        color: KXTheme.primaryLabel
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    Symbol {
                        id: icon
                        anchors.centerIn: parent
                        visible: !!picker.iconRole
                        name: picker.iconRole ? segment.modelData[picker.iconRole] : ""
                        size: 10
                        color: segment.current ? KXTheme.primaryLabel : KXTheme.secondaryLabel
                    }
                }
                background: Rectangle {
                    objectName: "segmentFace"
                    radius: 5
                    color: segment.current ? KXTheme.segmentSelected : "transparent"
                    border.width: segment.current ? 0.5 : 0
                    border.color: KXTheme.controlStroke
                }
                FocusRing { shown: segment.visualFocus; shapeRadius: 5 }
                // Keeps showing the caller's choice until the caller moves it.
                onClicked: {
                    checked = Qt.binding(() => segment.current)
                    picker.chosen(modelData[picker.valueRole])
                }
            }
        }
    }
}
