import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The calibration page: the idle layout (recommendation, history, explanation, start and automatic
// start) or the active layout (phase, steps, progress, cancel) by the service's phase, and the
// error and drain alerts. Every text and rule comes from the page's view model.
ScrollView {
    id: page
    objectName: "calibrationView"
    required property CalibrationPageModel model
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared(); onHidden: page.model.disappeared() }

    component Note: Rectangle {
        id: note
        property string icon
        property color iconColor
        property string text
        property color tint
        Layout.fillWidth: true
        implicitHeight: noteRow.implicitHeight + 24
        radius: 10
        color: KXTheme.withOpacity(tint, 0.06)
        RowLayout {
            id: noteRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            Symbol { name: note.icon; color: note.iconColor; Layout.alignment: Qt.AlignTop }
            Label { text: note.text; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        }
    }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        Label { text: qsTr("BMS Calibration"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }

        // Idle. Only the layout of the current phase is built: a page opened at rest does not pay
        // for the run's cards, nor a running one for the idle page's.
        Loader {
            active: !page.model.active
            visible: active
            Layout.fillWidth: true
            sourceComponent: ColumnLayout {
                objectName: "calibrationIdle"
                spacing: 20

                Rectangle {
                    objectName: "recommendationBanner"
                    visible: page.model.bannerShown
                    readonly property color tint: page.model.urgent ? KXTheme.orange : KXTheme.accent
                    Layout.fillWidth: true
                    implicitHeight: banner.implicitHeight + 28
                    radius: 10
                    color: KXTheme.withOpacity(tint, 0.07)
                    border.width: 1
                    border.color: KXTheme.withOpacity(tint, 0.25)
                    ColumnLayout {
                        id: banner
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 10
                        RowLayout {
                            spacing: 8
                            Symbol { name: page.model.urgent ? "exclamationmark.triangle.fill" : "bolt.fill"; color: parent.parent.parent.tint }
                            Label {
                                objectName: "recommendationTitle"
                                text: page.model.urgent ? qsTr("Calibration Overdue") : qsTr("Calibration Recommended")
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: page.model.urgent ? KXTheme.roleTextColors.orange : KXTheme.roleTextColors.accent
                            }
                        }
                        PageRows {
                            shownWith: page
                            rows: page.model.reasons
                            delegate: RowLayout {
                                required property string modelData
                                spacing: 6
                                Layout.fillWidth: true
                                Rectangle { width: 5; height: 5; radius: 2.5; color: KXTheme.withOpacity(KXTheme.accent, 0.6) }
                                Label { text: modelData; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "opportunityHint"
                    visible: page.model.hint.length > 0
                    Layout.fillWidth: true
                    implicitHeight: hintRow.implicitHeight + 24
                    radius: 10
                    color: KXTheme.withOpacity(KXTheme.systemBlue, 0.06)
                    RowLayout {
                        id: hintRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 8
                        Symbol { name: "moon.stars.fill"; color: KXTheme.systemBlue }
                        Label { objectName: "hintText"; text: page.model.hint; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                }

                SettingsCard {
                    objectName: "historyCard"
                    RowLayout {
                        spacing: 8
                        Symbol { name: "calendar.badge.clock"; color: KXTheme.primaryLabel }
                        Label { text: qsTr("Calibration History"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                    }
                    RowLayout {
                        spacing: 20
                        Layout.fillWidth: true
                        ColumnLayout {
                            spacing: 3
                            Label { text: qsTr("Last Calibrated"); font.pixelSize: 11; color: KXTheme.secondaryLabel }
                            Label {
                                objectName: "lastCalibrated"
                                text: page.model.lastCalibratedText
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: page.model.hasHistory ? KXTheme.primaryLabel : KXTheme.secondaryLabel
                            }
                            Label { visible: page.model.hasHistory; text: page.model.lastCalibratedDate; font.pixelSize: 11; color: KXTheme.secondaryLabel }
                        }
                        Rectangle { Layout.preferredWidth: 1; Layout.preferredHeight: 36; color: KXTheme.podStroke }
                        ColumnLayout {
                            spacing: 3
                            Label { text: qsTr("Next Recommended"); font.pixelSize: 11; color: KXTheme.secondaryLabel }
                            Label {
                                objectName: "nextCalibration"
                                text: page.model.nextText
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: page.model.overdue ? KXTheme.roleTextColors.orange : page.model.hasHistory ? KXTheme.primaryLabel : KXTheme.secondaryLabel
                            }
                            Label { objectName: "overdue"; visible: page.model.overdue; text: qsTr("Overdue"); font.pixelSize: 11; color: KXTheme.roleTextColors.orange }
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.podStroke }
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label { text: qsTr("Calibration reminder"); font: KXTheme.captionFont; color: KXTheme.primaryLabel }
                            Label {
                                text: qsTr("Notifies you 2 months after each calibration to run a new cycle.")
                                font.pixelSize: 11
                                color: KXTheme.secondaryLabel
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                            }
                        }
                        ThemeSwitch {
                            objectName: "reminderSwitch"
                            checked: page.model.reminder
                            Accessible.name: qsTr("Calibration reminder")
                            onToggled: page.model.reminderEdited(checked)
                        }
                    }
                }

                SettingsCard {
                    objectName: "whyCard"
                    RowLayout {
                        spacing: 8
                        Symbol { name: "questionmark.circle"; color: KXTheme.accent }
                        Label { text: qsTr("Why Calibrate?"); font: KXTheme.headlineFont; color: KXTheme.roleTextColors.accent }
                    }
                    Label {
                        text: qsTr("Keeping your battery at 80% long-term is great for chemistry — but the Battery Management System (BMS) can drift. It may report artificially low health even if actual capacity is fine. A full cycle recalibrates the BMS so macOS battery health % is accurate.")
                        color: KXTheme.secondaryLabel
                        lineHeight: 1.2
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.podStroke }
                    RowLayout {
                        spacing: 6
                        Symbol { name: "calendar"; color: KXTheme.secondaryLabel; size: 11 }
                        Label { text: qsTr("Recommended: once every 1–3 months"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    }
                }

                SettingsCard {
                    objectName: "idleSteps"
                    itemSpacing: 0
                    padding: 0
                    PageRows {
                        shownWith: page
                        rows: page.model.idleSteps
                        // A hairline between the steps.
                        delegate: ColumnLayout {
                            required property var modelData
                            required property int index
                            spacing: 0
                            Layout.fillWidth: true
                            Rectangle { objectName: "stepDivider"; visible: index > 0; color: KXTheme.podStroke; Layout.fillWidth: true; Layout.preferredHeight: 1; Layout.leftMargin: 44; Layout.rightMargin: 16 }
                            CalibrationStepRow { step: modelData }
                        }
                    }
                }

                Note {
                    icon: "exclamationmark.triangle.fill"
                    iconColor: KXTheme.orange
                    tint: KXTheme.orange
                    text: qsTr("Calibration runs a full charge-discharge-charge cycle while plugged in. Takes 4–8 hours. Your Mac won't sleep until complete.")
                }
                Note {
                    icon: "gearshape.fill"
                    iconColor: KXTheme.secondaryLabel
                    tint: KXTheme.secondaryLabel
                    text: qsTr("For best results, turn off Optimized Battery Charging first. If macOS keeps the battery topped up during the drain step, you'll be asked to unplug briefly — charging resumes automatically at 10%.")
                }

                ThemeButton {
                    objectName: "startCalibration"
                    kind: "prominent"
                    Layout.fillWidth: true
                    enabled: page.model.canStart
                    text: qsTr("Start Calibration Cycle")
                    Accessible.name: text
                    onClicked: page.model.startRequested()
                }
                RowLayout {
                    objectName: "calibrationStatus"
                    visible: page.model.statusText.length > 0
                    spacing: 6
                    Layout.fillWidth: true
                    readonly property color tint: page.model.statusColor === "orange" ? KXTheme.orange : KXTheme.secondaryLabel
                    Symbol { name: page.model.statusIcon; color: parent.tint; size: 11 }
                    Label { objectName: "calibrationStatusText"; text: page.model.statusText; font: KXTheme.captionFont; color: page.model.statusColor === "orange" ? KXTheme.roleTextColors.orange : KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
                Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; Layout.topMargin: 4; Layout.bottomMargin: 4; color: KXTheme.podStroke }

                ColumnLayout {
                    objectName: "autoStartSection"
                    spacing: 12
                    Layout.fillWidth: true
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: qsTr("Auto-start calibration when recommended"); color: KXTheme.primaryLabel; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                        ThemeSwitch {
                            objectName: "autoStartSwitch"
                            checked: page.model.autoTrigger
                            Accessible.name: qsTr("Auto-start calibration when recommended")
                            onToggled: page.model.autoTriggerEdited(checked)
                        }
                    }
                    RowLayout {
                        visible: page.model.autoTrigger
                        spacing: 8
                        Layout.fillWidth: true
                        Label { text: qsTr("Window"); font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                        SegmentedPicker {
                            objectName: "windowPicker"
                            segmentNamePrefix: "window-"
                            Accessible.name: qsTr("Calibration window")
                            valueRole: "mode"
                            choices: [{ mode: "systemManaged", label: qsTr("System (10 PM – 7 AM)") }, { mode: "custom", label: qsTr("Custom hours") }]
                            current: page.model.customWindow ? "custom" : "systemManaged"
                            onChosen: (mode) => page.model.windowModeEdited(mode)
                        }
                    }
                    RowLayout {
                        visible: page.model.autoTrigger && page.model.customWindow
                        spacing: 16
                        ThemeSpinBox {
                            objectName: "autoStartHour"
                            from: 0; to: 23
                            value: page.model.autoStartHour
                            textFromValue: (v) => qsTr("Start: %1:00").arg(v)
                            Accessible.name: qsTr("Start hour")
                            onValueModified: page.model.stepStartHour(value - page.model.autoStartHour)
                        }
                        ThemeSpinBox {
                            objectName: "autoEndHour"
                            from: 0; to: 23
                            value: page.model.autoEndHour
                            textFromValue: (v) => qsTr("End: %1:00").arg(v)
                            Accessible.name: qsTr("End hour")
                            onValueModified: page.model.stepEndHour(value - page.model.autoEndHour)
                        }
                    }
                    Label {
                        objectName: "autoStartDescription"
                        visible: page.model.autoTrigger
                        text: page.model.autoStartDescription
                        font.pixelSize: 11
                        color: KXTheme.secondaryLabel
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        // A run.
        Loader {
            active: page.model.active
            visible: active
            Layout.fillWidth: true
            sourceComponent: ColumnLayout {
                objectName: "calibrationActive"
                spacing: 20

                SettingsCard {
                    objectName: "phaseCard"
                    RowLayout {
                        spacing: 12
                        Rectangle {
                            Layout.preferredWidth: 48
                            Layout.preferredHeight: 48
                            radius: 24
                            color: "transparent"
                            border.width: 3
                            border.color: KXTheme.withOpacity(KXTheme.accent, 0.2)
                            Symbol {
                                id: phaseSymbol
                                anchors.centerIn: parent
                                name: page.model.phaseSymbol
                                size: 26
                                color: page.model.phaseCompleted ? KXTheme.batteryGreen : KXTheme.accent
                                // Turns only while the page shows: a running animation has the whole
                                // window drawn at every display refresh, also for a page out of sight.
                                RotationAnimation on rotation { running: page.model.spinning && phaseSymbol.visible; from: 0; to: 360; duration: 1500; loops: Animation.Infinite }
                            }
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label { objectName: "phaseTitle"; text: page.model.phaseTitle; font: KXTheme.headlineFont; color: KXTheme.primaryLabel }
                            Label { text: page.model.phaseSubtitle; font: KXTheme.captionFont; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                        }
                    }
                }

                Rectangle {
                    objectName: "nativeLimitWarning"
                    visible: page.model.nativeLimitWarning.length > 0
                    Layout.fillWidth: true
                    implicitHeight: warning.implicitHeight + 24
                    radius: 10
                    color: KXTheme.withOpacity(KXTheme.orange, 0.08)
                    RowLayout {
                        id: warning
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        Symbol { name: "exclamationmark.triangle.fill"; color: KXTheme.orange; Layout.alignment: Qt.AlignTop }
                        ColumnLayout {
                            spacing: 4
                            Layout.fillWidth: true
                            Label { text: qsTr("System Charge Limit May Block Calibration"); font.pixelSize: KXTheme.captionFont.pixelSize; font.bold: true; color: KXTheme.primaryLabel }
                            Label { text: page.model.nativeLimitWarning; font.pixelSize: 11; color: KXTheme.secondaryLabel; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                        }
                    }
                }

                SettingsCard {
                    objectName: "activeSteps"
                    itemSpacing: 0
                    padding: 0
                    PageRows {
                        shownWith: page
                        rows: page.model.activeSteps
                        // A hairline between the steps.
                        delegate: ColumnLayout {
                            required property var modelData
                            required property int index
                            spacing: 0
                            Layout.fillWidth: true
                            Rectangle { objectName: "stepDivider"; visible: index > 0; color: KXTheme.podStroke; Layout.fillWidth: true; Layout.preferredHeight: 1; Layout.leftMargin: 44; Layout.rightMargin: 16 }
                            CalibrationStepRow { step: modelData }
                        }
                    }
                }

                SettingsCard {
                    objectName: "progressCard"
                    visible: page.model.progressKind.length > 0
                    itemSpacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: page.model.progressTitle; color: KXTheme.primaryLabel }
                        Item { Layout.fillWidth: true }
                        Label { objectName: "progressFigures"; text: page.model.progressFigures; font: KXTheme.captionFont; color: KXTheme.secondaryLabel }
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        value: page.model.progressValue
                        palette.highlight: page.model.progressKind === "discharging" ? KXTheme.orange : KXTheme.batteryGreen
                        Accessible.name: page.model.progressTitle
                    }
                    // Its line is kept while it is empty: Cancel below jumped when the minutes came.
                    Label { objectName: "minutesLine"; text: page.model.minutesLine; font.pixelSize: 11; color: KXTheme.secondaryLabel }
                }

                Label {
                    objectName: "cancelError"
                    visible: text.length > 0
                    text: page.model.cancelError
                    font: KXTheme.captionFont
                    color: KXTheme.roleTextColors.orange
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                ThemeButton {
                    objectName: "cancelCalibration"
                    text: qsTr("Cancel Calibration")
                    tint: KXTheme.batteryDanger
                    tintedText: true
                    Accessible.name: text
                    onClicked: page.model.cancelRequested()
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }

    // Each alert is built while it has something to say and kept until its dialog has closed: a
    // dialog costs about as much to build as a third of the page, and most openings show neither.
    // Its parent is the page's view, where a dialog declared here would sit. An error that comes while
    // the page is out of sight waits for it to show.
    Instantiator {
        id: errorAlert
        property bool shown: false
        active: page.visible && page.model.errorText.length > 0 || shown
        delegate: AlertDialog {
            objectName: "calibrationErrorAlert"
            parent: page.contentItem
            anchors.centerIn: parent
            title: qsTr("Calibration Error")
            wanted: page.model.errorText.length > 0
            message: page.model.errorText
            Component.onCompleted: errorAlert.shown = true
            // Released as its last step: the handler runs in the dialog's context.
            onClosed: {
                page.model.errorAcknowledged()
                errorAlert.shown = false
            }
        }
    }
    Instantiator {
        id: drainAlert
        property bool shown: false
        active: page.model.drainAlert || shown
        delegate: AlertDialog {
            objectName: "drainAlert"
            parent: page.contentItem
            anchors.centerIn: parent
            title: qsTr("Drain Target Reached")
            wanted: page.model.drainAlert
            message: qsTr("Battery has reached 10%. Now charging back to 100% for BMS calibration.")
            Component.onCompleted: drainAlert.shown = true
            onClosed: {
                page.model.dismissDrainAlert()
                drainAlert.shown = false
            }
        }
    }
}
