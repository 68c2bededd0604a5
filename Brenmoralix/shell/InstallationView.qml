import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix

// The main window's content until the service is installed: a header and one step at a time, as the
// installation manager's state says. One size, 600 × 500.
Item {
    id: view
    objectName: "installationView"
    required property InstallationViewModel model
    readonly property int step: model.step
    width: 600
    height: 500
    implicitWidth: 600
    implicitHeight: 500

    Component.onCompleted: model.appeared()

    VisualEffectView {
        anchors.fill: parent
        material: "underWindowBackground"
        blendingMode: "behindWindow"
    }

    // Header and step share the one size: the spacing gives way before anything is cut.
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width
        spacing: 24

        // Header
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 96
                height: 96
                radius: 48
                color: KXTheme.withOpacity(KXTheme.systemBlue, 0.1)
                LogoImage {
                    anchors.centerIn: parent
                    size: 48
                }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("System Installation Required")
                font.pixelSize: 28
                font.bold: true
                color: KXTheme.primaryLabel
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 50
                Layout.rightMargin: 50
                text: qsTr("Brenmoralix needs a system-level helper to write charge limits to your Mac's battery controller (SMC) — the same hardware that macOS Optimized Battery Charging uses. This is a one-time setup. The helper runs only when your Mac is plugged in.")
                font.pixelSize: 14
                color: KXTheme.secondaryLabel
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // Step area: exactly one step.
        Loader {
            objectName: "installationStep"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            sourceComponent: view.step === InstallationViewModel.FullDiskAccess ? fdaStep
                           : view.step === InstallationViewModel.Approval ? approvalStep
                           : view.step === InstallationViewModel.Progress ? progressStep
                           : setupStep
        }
    }

    component Caption: Label {
        Layout.fillWidth: true
        Layout.leftMargin: 40
        Layout.rightMargin: 40
        font: KXTheme.captionFont
        color: KXTheme.secondaryLabel
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.MarkdownText
    }

    component Explanation: Caption {
        font.pixelSize: 12
    }

    component StepTitle: Label {
        Layout.alignment: Qt.AlignHCenter
        font: KXTheme.headlineFont
        color: KXTheme.primaryLabel
    }

    Component {
        id: approvalStep
        ColumnLayout {
            objectName: "approvalStep"
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: "gear.badge.checkmark"
                size: 32
                color: KXTheme.orange
            }
            StepTitle { text: qsTr("One more step in System Settings") }
            Explanation {
                text: qsTr("macOS requires you to manually approve the Brenmoralix helper.\n\nOpen **System Settings → General → Login Items & Extensions**, find Brenmoralix under \"Allow in the Background\", and turn it **ON**.")
            }
            ThemeButton {
                objectName: "openSystemSettings"
                Layout.alignment: Qt.AlignHCenter
                visible: view.model.canOpenSystemSettings
                text: qsTr("Open System Settings")
                kind: "prominent"
                onClicked: view.model.openSystemSettings()
            }
            // The wait gave up: its error, and a way to wait once more.
            Caption {
                visible: view.model.canCheckAgain
                text: view.model.errorText
                color: KXTheme.roleTextColors.red
                textFormat: Text.PlainText
            }
            ThemeButton {
                objectName: "checkAgain"
                Layout.alignment: Qt.AlignHCenter
                visible: view.model.canCheckAgain
                text: qsTr("Check again")
                onClicked: view.model.checkAgain()
            }
            Caption {
                visible: !view.model.canCheckAgain
                text: qsTr("Waiting for your approval… Once enabled, the helper will start automatically — this window will close on its own. Please don't click anything.")
            }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: !view.model.canCheckAgain
                running: visible
                scale: 0.8
            }
        }
    }

    Component {
        id: progressStep
        ColumnLayout {
            objectName: "progressStep"
            spacing: 12
            ProgressBar {
                id: installProgress
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 300
                from: 0
                to: 1
                value: view.model.progress
                // Drawn in the theme's colours rather than with the style's images.
                background: Rectangle {
                    implicitHeight: 6
                    radius: 3
                    color: KXTheme.withOpacity(KXTheme.secondaryLabel, 0.2)
                }
                contentItem: Item {
                    implicitHeight: 6
                    Rectangle {
                        width: installProgress.visualPosition * parent.width
                        height: parent.height
                        radius: 3
                        color: KXTheme.accent
                    }
                }
            }
            Caption {
                text: qsTr("Installing background services...")
                textFormat: Text.PlainText
            }
        }
    }

    Component {
        id: setupStep
        ColumnLayout {
            objectName: "setupStep"
            spacing: 20
            ThemeButton {
                objectName: "grantAndInstall"
                Layout.alignment: Qt.AlignHCenter
                onClicked: view.model.install()
                contentItem: Label {
                    text: qsTr("Grant Access & Install")
                    font: KXTheme.headlineFont
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 240
                    implicitHeight: 48
                    radius: 12
                    color: KXTheme.systemBlue
                }
            }
            ColumnLayout {
                visible: view.model.hasError
                spacing: 12
                Caption {
                    text: view.model.errorText
                    color: KXTheme.roleTextColors.red
                    textFormat: Text.PlainText
                }
                ThemeButton {
                    objectName: "retryInstallation"
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTr("Retry Installation")
                    kind: "prominent"
                    onClicked: view.model.retry()
                }
            }
            ColumnLayout {
                visible: !view.model.hasError
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 320
                spacing: 6
                Caption {
                    Layout.leftMargin: 0
                    Layout.rightMargin: 0
                    text: qsTr("You'll see a macOS security prompt — this is Apple's standard gate for any app that needs to talk to your Mac's battery hardware.")
                    textFormat: Text.PlainText
                }
                Caption {
                    Layout.leftMargin: 0
                    Layout.rightMargin: 0
                    font.pixelSize: 11
                    text: qsTr("Brenmoralix never sees your password. The prompt goes directly to macOS.")
                    textFormat: Text.PlainText
                }
            }
        }
    }

    Component {
        id: fdaStep
        ColumnLayout {
            objectName: "fullDiskAccessStep"
            spacing: 10
            Component.onCompleted: view.model.fullDiskAccessStepShown()
            Component.onDestruction: view.model.fullDiskAccessStepHidden()
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: "folder.badge.gearshape"
                size: 32
                color: KXTheme.systemBlue
            }
            StepTitle { text: qsTr("Full Disk Access Required") }
            Explanation {
                text: qsTr("macOS requires Full Disk Access to read your Mac's battery controller (SMC) and power metrics. Without it, Brenmoralix can't see charge state or set limits.\n\nGrant access in **System Settings → Privacy & Security → Full Disk Access**.")
            }
            ThemeButton {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Open Privacy & Security Settings")
                kind: "prominent"
                onClicked: view.model.openPrivacySettings()
            }
            RowLayout {
                visible: view.model.isPollingFDA
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                BusyIndicator { running: parent.visible; scale: 0.7; Layout.preferredWidth: 24; Layout.preferredHeight: 24 }
                Label {
                    text: qsTr("Waiting for Full Disk Access…")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                }
            }
            Caption {
                visible: !view.model.isPollingFDA
                text: qsTr("Enable Brenmoralix in Full Disk Access, then return here.")
                textFormat: Text.PlainText
            }
        }
    }
}
