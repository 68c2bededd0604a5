import QtQuick
import QtQuick.Layouts
import Brenmoralix

// The charge ring and the time line under it.
ColumnLayout {
    required property MenuBarPanelModel model
    spacing: 4
    Layout.fillWidth: true
    // As wide as the panel allows, even though nothing inside stretches.
    Layout.maximumWidth: Number.POSITIVE_INFINITY

    BatteryArcRing {
        objectName: "batteryRing"
        Layout.alignment: Qt.AlignHCenter
        percentage: model.percentage
        isCharging: model.isCharging
        hasReading: model.hasReading
        size: 120
    }
    Text {
        objectName: "timeLabel"
        Layout.alignment: Qt.AlignHCenter
        text: model.timeLabel
        font.family: KXTheme.roundedFamily
        font.pixelSize: 11
        color: KXTheme.secondaryLabel
    }
}
