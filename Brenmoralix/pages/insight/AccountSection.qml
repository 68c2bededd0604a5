import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The account block: the "Sign in with Apple" row with its failure text or checklist, or the card
// of the signed-in account; the display-name prompt opens over it after a sign-in without a name.
ColumnLayout {
    id: section
    objectName: "accountSection"
    required property AccountPageModel model
    spacing: 16

    Text { text: qsTr("Account"); font: KXTheme.headlineFont; color: KXTheme.primaryLabel }

    // The signed-in card.
    Pod {
        objectName: "accountCard"
        visible: section.model.signedIn
        Layout.fillWidth: true
        padding: 0
        contentItem: ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: KXTheme.defaultSpacing
                spacing: 12
                // The avatar: the initials, or a person when the name gives none.
                Rectangle {
                    objectName: "accountAvatar"
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                    radius: 18
                    color: KXTheme.withOpacity(KXTheme.accent, 0.15)
                    Text {
                        objectName: "accountInitials"
                        anchors.centerIn: parent
                        visible: section.model.initials !== ""
                        text: section.model.initials
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: KXTheme.roleTextColors.accent
                    }
                    Symbol {
                        anchors.centerIn: parent
                        visible: section.model.initials === ""
                        name: "person.crop.circle.fill"
                        size: 22
                        color: KXTheme.accent
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text {
                        objectName: "accountName"
                        text: section.model.cardName
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: KXTheme.primaryLabel
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        visible: section.model.email !== ""
                        spacing: 4
                        Layout.fillWidth: true
                        Symbol {
                            objectName: "privateRelayMark"
                            visible: section.model.privateRelay
                            name: "shield.fill"
                            size: 10
                            color: KXTheme.accent
                        }
                        Text {
                            objectName: "accountEmail"
                            text: section.model.email
                            font: KXTheme.captionFont
                            color: KXTheme.secondaryLabel
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                }
                ThemeButton {
                    objectName: "signOutButton"
                    text: qsTr("Sign Out")
                    font: KXTheme.captionFont
                    onClicked: section.model.signOut()
                }
            }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: KXTheme.podStroke }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: KXTheme.defaultSpacing
                Layout.rightMargin: KXTheme.defaultSpacing
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                spacing: 6
                Symbol { name: "applelogo"; size: 10; color: KXTheme.secondaryLabel }
                Text { text: qsTr("Signed in with Apple"); font.pixelSize: 10; color: KXTheme.secondaryLabel }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "manageAccountLink"
                    text: qsTr("Manage Apple ID →")
                    font.pixelSize: 10
                    color: KXTheme.roleTextColors.accent
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: section.model.manageAccount()
                    }
                }
            }
        }
    }

    // The sign-in row.
    Pod {
        objectName: "signInRow"
        visible: !section.model.signedIn
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: 8
            ThemeButton {
                id: signInButton
                objectName: "signInButton"
                Layout.fillWidth: true
                enabled: !section.model.loading
                Accessible.name: section.model.signInTitle
                onClicked: section.model.signIn()
                contentItem: RowLayout {
                    spacing: 6
                    Item { Layout.fillWidth: true }
                    Symbol {
                        name: "applelogo"
                        color: section.model.loading ? KXTheme.primaryLabel : "white"
                    }
                    Text {
                        text: section.model.signInTitle
                        color: section.model.loading ? KXTheme.primaryLabel : "white"
                        font.weight: Font.Medium
                    }
                    Item { Layout.fillWidth: true }
                }
                topPadding: 8
                bottomPadding: 8
                cornerRadius: 8
                // The accent darkened as far as the white words on it need.
                background: Rectangle {
                    radius: 8
                    color: section.model.loading ? KXTheme.withOpacity(KXTheme.secondaryLabel, 0.3) : KXTheme.prominentFill(KXTheme.accent)
                }
            }
            // A sign-in whose browser never answers can be given up at once.
            ThemeButton {
                id: cancelSignInButton
                objectName: "cancelSignInButton"
                visible: section.model.loading
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Cancel")
                font: KXTheme.captionFont
                Accessible.name: qsTr("Cancel sign-in")
                onClicked: section.model.cancelSignIn()
            }
            // The checklist, after the sign-in service itself refused.
            ColumnLayout {
                objectName: "troubleshooting"
                visible: section.model.showsChecklist
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: checklist.implicitHeight + 20
                    radius: 8
                    color: KXTheme.withOpacity(KXTheme.orange, 0.07)
                    ColumnLayout {
                        id: checklist
                        x: 10; y: 10
                        width: parent.width - 20
                        spacing: 10
                        RowLayout {
                            spacing: 6
                            Symbol { name: "exclamationmark.triangle.fill"; size: 11; color: KXTheme.orange }
                            Text {
                                objectName: "troubleshootTitle"
                                text: section.model.troubleshootTitle
                                font.pixelSize: 11
                                font.bold: true
                                color: KXTheme.roleTextColors.orange
                            }
                        }
                        Text {
                            text: qsTr("The sign-in service refused the request. Check in order:")
                            font.pixelSize: 10
                            color: KXTheme.secondaryLabel
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                        ColumnLayout {
                            spacing: 6
                            Layout.fillWidth: true
                            PageRows {
                                shownWith: section
                                rows: section.model.troubleshootSteps
                                RowLayout {
                                    required property var modelData
                                    spacing: 6
                                    Layout.fillWidth: true
                                    Text {
                                        Layout.preferredWidth: 14
                                        Layout.alignment: Qt.AlignTop
                                        horizontalAlignment: Text.AlignRight
                                        text: modelData.number + "."
                                        font.pixelSize: 10
                                        font.bold: true
                                        color: KXTheme.roleTextColors.orange
                                    }
                                    Text {
                                        objectName: "troubleshootStep"
                                        text: modelData.text
                                        font.pixelSize: 10
                                        color: KXTheme.primaryLabel
                                        wrapMode: Text.WordWrap
                                        Layout.fillWidth: true
                                    }
                                }
                            }
                        }
                        ThemeButton {
                            objectName: "openAccountSettings"
                            text: qsTr("Open Apple Account Settings")
                            kind: "plain"
                            font: KXTheme.captionFont
                            onClicked: section.model.manageAccount()
                        }
                    }
                }
            }
            Text {
                objectName: "accountError"
                visible: !section.model.showsChecklist && section.model.errorMessage !== ""
                text: section.model.errorMessage
                font: KXTheme.captionFont
                color: KXTheme.roleTextColors.red
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }

    DisplayNamePromptView {
        model: section.model
    }
}
