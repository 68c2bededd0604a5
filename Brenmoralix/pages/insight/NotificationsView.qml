import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The notifications page: the one-time style tip, the four notice switches and the note on how
// often notices come.
ScrollView {
    id: page
    objectName: "notificationsView"
    required property NotificationsPageModel model
    contentWidth: availableWidth

    Showing { item: page; view: page.contentItem; onShown: page.model.appeared() }

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        Rectangle {
            objectName: "styleTip"
            visible: page.model.showsStyleTip
            Layout.fillWidth: true
            implicitHeight: tipColumn.implicitHeight + 24
            radius: 12
            color: KXTheme.withOpacity(KXTheme.systemBlue, 0.05)
            ColumnLayout {
                id: tipColumn
                x: 12; y: 12
                width: parent.width - 24
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    Symbol { name: "bell.badge.fill"; color: KXTheme.systemBlue }
                    Text { text: qsTr("Keep Important Alerts On Screen"); font: KXTheme.headlineFont; color: KXTheme.roleTextColors.blue }
                    Item { Layout.fillWidth: true }
                    ThemeButton {
                        objectName: "dismissStyleTip"
                        kind: "plain"
                        Accessible.name: qsTr("Dismiss")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Dismiss")
                        contentItem: Symbol { name: "xmark.circle.fill"; color: KXTheme.secondaryLabel }
                        onClicked: page.model.dismissStyleTip()
                    }
                }
                Text {
                    text: qsTr("By default macOS shows Brenmoralix notifications as banners that auto-fade. Set the style to “Alerts” so charge and calibration notices stay until you dismiss them.")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                ThemeButton {
                    objectName: "openNotificationSettings"
                    text: qsTr("Open Notification Settings")
                    font.bold: true
                    onClicked: page.model.openNotificationSettings()
                }
                Text {
                    objectName: "settingsUnavailable"
                    visible: page.model.settingsUnavailable !== ""
                    text: page.model.settingsUnavailable
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            spacing: 8
            Text { text: qsTr("Intelligence Alerts"); font: KXTheme.titleFont; color: KXTheme.primaryLabel }
            Text { text: qsTr("Stay informed about your system's energy health."); color: KXTheme.secondaryLabel }
        }

        Pod {
            objectName: "noticeSwitches"
            Layout.fillWidth: true
            // Inset as the other cards' contents are.
            padding: 16
            contentItem: ColumnLayout {
                spacing: 0
                PageRows {
                    shownWith: page
                    rows: page.model.switches
                    ColumnLayout {
                        required property var modelData
                        required property int index
                        spacing: 0
                        Layout.fillWidth: true
                        Rectangle {
                            visible: index > 0
                            Layout.fillWidth: true
                            Layout.leftMargin: 40
                            Layout.preferredHeight: 1
                            color: KXTheme.podStroke
                        }
                        ToggleRow {
                            objectName: "noticeSwitch-" + index
                            title: modelData.title
                            subtitle: modelData.subtitle
                            isOn: page.model.settings[modelData.setting]
                            onToggled: (on) => page.model.settings[modelData.setting] = on
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: noteColumn.implicitHeight + 24
            radius: 12
            color: KXTheme.withOpacity(KXTheme.systemBlue, 0.05)
            ColumnLayout {
                id: noteColumn
                x: 12; y: 12
                width: parent.width - 24
                spacing: 12
                RowLayout {
                    Symbol { name: "shield.fill"; color: KXTheme.systemBlue }
                    Text { text: qsTr("Smart Throttling"); font: KXTheme.headlineFont; color: KXTheme.roleTextColors.blue }
                }
                Text {
                    text: qsTr("Brenmoralix uses local analysis to avoid spam. Notifications are throttled to once every 15 minutes per event type.")
                    font: KXTheme.captionFont
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
