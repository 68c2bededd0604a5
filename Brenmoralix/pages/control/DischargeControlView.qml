import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Brenmoralix
import "../../frame"

// The discharge-to-target card of the automation page: the target and Start, or while the service
// discharges, its progress and Cancel.
SettingsCard {
    id: card
    objectName: "dischargeCard"
    required property AutomationPageModel model
    itemSpacing: 16

    RowLayout {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label { text: qsTr("Discharge to Target"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
            Label {
                text: qsTr("Run on battery while plugged in to reach a lower charge level.")
                font: KXTheme.captionFont
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
        // Kept in the row and faded out rather than hidden: the header row placed it over the title
        // when it was shown again.
        Row {
            objectName: "dischargingIndicator"
            opacity: card.model.dischargeActive ? 1 : 0
            Accessible.ignored: !card.model.dischargeActive
            spacing: 6
            PulsingSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "arrow.down.circle.fill"
                color: KXTheme.orange
                pulsing: card.model.dischargeActive
                low: 0.35
                period: 1400
                backdrop: KXTheme.cardFace
            }
            Label { anchors.verticalCenter: parent.verticalCenter; text: qsTr("Discharging"); font.pixelSize: KXTheme.captionFont.pixelSize; font.bold: true; color: KXTheme.roleTextColors.orange }
        }
    }

    // Running.
    ColumnLayout {
        objectName: "dischargeRunning"
        visible: card.model.dischargeActive
        spacing: 12
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "dischargeCurrent"
                text: card.model.currentLine
                font.family: KXTheme.roundedFamily
                font.bold: true
                color: KXTheme.primaryLabel
            }
            Item { Layout.fillWidth: true }
            Label { objectName: "dischargeRunningTarget"; text: card.model.runningTargetLine; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
        }
        ProgressBar {
            objectName: "dischargeProgress"
            Layout.fillWidth: true
            value: card.model.progress
            palette.highlight: KXTheme.orange
            Accessible.name: qsTr("Discharge progress")
        }
        Label {
            objectName: "dischargeCancelError"
            visible: text.length > 0
            text: card.model.cancelError
            font: KXTheme.captionFont
            color: KXTheme.roleTextColors.orange
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        ThemeButton {
            objectName: "cancelDischarge"
            text: qsTr("Cancel Discharge")
            tint: KXTheme.orange
            tintedText: true
            Accessible.name: qsTr("Cancel Discharge")
            onClicked: card.model.cancelDischargeRequested()
        }
    }

    // Choosing the target.
    ColumnLayout {
        objectName: "dischargeTargetPart"
        visible: !card.model.dischargeActive
        spacing: 8
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            Label { text: qsTr("Discharge to:"); color: KXTheme.primaryLabel }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "dischargeTargetLabel"
                text: card.model.targetLabel
                font.family: KXTheme.roundedFamily
                font.bold: true
                color: KXTheme.roleTextColors.accent
            }
        }
        ThemeSlider {
            objectName: "dischargeSlider"
            Layout.fillWidth: true
            visible: card.model.targetPossible
            from: card.model.targetFrom
            to: card.model.targetTo
            stepSize: 1
            snapMode: T.Slider.SnapAlways
            value: card.model.target
            Accessible.name: qsTr("Discharge target: %1").arg(card.model.targetLabel)
            onMoved: card.model.editTarget(value)
        }
        Label {
            objectName: "dischargeDrainLine"
            visible: card.model.targetPossible
            text: card.model.drainLine
            font: KXTheme.captionFont
            color: KXTheme.secondaryLabel
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "dischargeBlockedReason"
            visible: text.length > 0
            text: card.model.startBlockedReason
            font: KXTheme.captionFont
            color: KXTheme.roleTextColors.orange
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
    ThemeButton {
        objectName: "startDischarge"
        kind: "prominent"
        tint: KXTheme.orange
        visible: !card.model.dischargeActive
        enabled: card.model.canStart
        Layout.fillWidth: true
        text: qsTr("Start Discharge")
        Accessible.name: qsTr("Start Discharge")
        onClicked: card.model.startDischarge()
    }
}
