import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
// The UI kit lives beside the frame's views.
import "../frame"

// The tip that asks the user to set the system's own charge limit to 100 %, so that it never
// overrides Brenmoralix's. "Skip" hands the checkbox to the scene, which decides whether the tip
// comes back.
PopupFace {
    id: sheet
    required property SystemLimitTipModel model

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
            symbol: "gauge.with.dots.needle.100percent"
            title: qsTr("Set System Charge Limit to 100%")
            message: qsTr("Your system has its own charge limit that can override Brenmoralix. For the app to fully manage your battery charging, set that limit to 100%.")
        }

        ColumnLayout {
            objectName: "tipSteps"
            spacing: 12
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Repeater {
                model: sheet.model.steps
                delegate: RowLayout {
                    objectName: "stepRow" + index
                    required property var modelData
                    required property int index
                    spacing: 14
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.accessibleName
                    Rectangle {
                        Accessible.ignored: true
                        implicitWidth: 28
                        implicitHeight: 28
                        radius: 14
                        color: KXTheme.withOpacity(KXTheme.accent, 0.12)
                        Text {
                            anchors.centerIn: parent
                            text: modelData.number
                            // The plain accent on its own tint is 2.9:1 (light) and 3.4:1 (dark); the
                            // accent's colour for words reads on a wash of it, and follows the appearance.
                            color: KXTheme.roleTextColors.accent
                            font.family: KXTheme.roundedFamily
                            font.pixelSize: 13
                            font.bold: true
                        }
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
                            color: KXTheme.readableOn(KXTheme.secondaryLabel, KXTheme.popupFill)
                            font: KXTheme.captionFont
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }

        ColumnLayout {
            spacing: 14
            Layout.fillWidth: true

            SheetButton {
                objectName: "openSettingsButton"
                visible: sheet.model.canOpenSettings
                text: qsTr("Open Power Settings")
                Layout.fillWidth: true
                onClicked: sheet.model.openSystemSettings()
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                CheckBox {
                    id: dontShowAgain
                    objectName: "dontShowAgain"
                    checked: sheet.model.dontShowAgain
                    onToggled: sheet.model.dontShowAgain = checked
                    padding: 0
                    Accessible.name: dontShowLabel.text
                    FocusRing { shown: dontShowAgain.visualFocus; shapeRadius: 3; anchors.fill: dontShowAgain.indicator }
                    // A small box drawn here, in the sheet's colours.
                    indicator: Rectangle {
                        implicitWidth: 14
                        implicitHeight: 14
                        radius: 3
                        // The deeper accent: the white tick on the plain one reads at 3.5:1.
                        color: dontShowAgain.checked ? KXTheme.prominentFill(KXTheme.accent) : "transparent"
                        border.width: dontShowAgain.checked ? 0 : 1
                        border.color: KXTheme.secondaryLabel
                        Symbol {
                            anchors.centerIn: parent
                            visible: dontShowAgain.checked
                            name: "checkmark"
                            size: 10
                            color: "white"
                        }
                    }
                }
                Text {
                    id: dontShowLabel
                    objectName: "dontShowLabel"
                    text: qsTr("Don't show this tip again")
                    // The secondary grey reads at 3.8:1 only on the light sheet.
                    color: KXTheme.readableOn(KXTheme.secondaryLabel, KXTheme.popupFill)
                    font: KXTheme.captionFont
                }
                Item { Layout.fillWidth: true }
                ThemeButton {
                    objectName: "skipButton"
                    text: qsTr("Skip")
                    kind: "plain"
                    contentItem: Text {
                        text: parent.text
                        color: KXTheme.readableOn(KXTheme.secondaryLabel, KXTheme.popupFill)
                        font.pixelSize: 13
                    }
                    background: Item {}
                    onClicked: sheet.model.skip()
                }
            }
        }
    }
}
