import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Brenmoralix

// The toast at the top of the panel: slides in from the top edge and fades in when a message comes,
// changes in place (its symbol bouncing) when another replaces it, and slides out when the state is
// cleared (by its own timer or by whoever wrote it). No tap or button takes it away.
Item {
    id: overlay
    objectName: "toastOverlay"
    required property ToastState toast
    // The texts stay while the card slides out.
    property string shownTitle
    property string shownSubtitle
    property string shownSymbol
    property color shownColor
    implicitHeight: card.height + 8
    // Out of the scene while no card shows, as the card itself is.
    visible: card.opacity > 0
    // Animations run only while the panel shows (a hidden window draws no frames to end them).
    readonly property bool onScreen: Window.window !== null && Window.window.visible

    function take() {
        if (!toast.isShown)
            return
        const replacing = card.state === "shown"
        shownTitle = toast.title
        shownSubtitle = toast.subtitle
        shownSymbol = toast.symbol
        shownColor = toast.symbolColor
        if (replacing && onScreen)
            bounce.restart()
    }
    Connections {
        target: overlay.toast
        function onMessageChanged() { overlay.take() }
    }
    // The card starts hidden and takes its state once the overlay is made, so that a message that
    // comes with the making (the overlay is built for the first one) slides in as later ones do: a
    // state in force from the start would apply without its transition.
    property bool made: false
    Component.onCompleted: {
        take()
        made = true
    }

    Rectangle {
        id: card
        objectName: "toastCard"
        x: 12
        width: overlay.width - 24
        height: row.implicitHeight + 20
        radius: 12
        color: KXTheme.withOpacity(KXTheme.controlBackground, 0.97)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
        visible: opacity > 0
        Accessible.role: Accessible.AlertMessage
        Accessible.name: overlay.shownTitle + ". " + overlay.shownSubtitle

        // The card's shadow: black at 0.25, 4 points down.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: parent.radius
            color: Qt.rgba(0, 0, 0, 0.25)
            opacity: 0.5
        }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 10
            Symbol {
                id: toastSymbol
                objectName: "toastSymbol"
                name: overlay.shownSymbol
                size: 18
                color: overlay.shownColor
                SequentialAnimation {
                    id: bounce
                    NumberAnimation { target: toastSymbol; property: "scale"; to: 1.25; duration: 120 }
                    NumberAnimation { target: toastSymbol; property: "scale"; to: 1.0; duration: 220; easing.type: Easing.OutBack }
                }
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    objectName: "toastTitle"
                    text: overlay.shownTitle
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: KXTheme.primaryLabel
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "toastSubtitle"
                    text: overlay.shownSubtitle
                    font.pixelSize: 11
                    color: KXTheme.secondaryLabel
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        state: overlay.toast.isShown && overlay.made ? "shown" : "hidden"
        states: [
            State { name: "shown"; PropertyChanges { target: card; y: 8; opacity: 1 } },
            State { name: "hidden"; PropertyChanges { target: card; y: -card.height; opacity: 0 } }
        ]
        transitions: [
            Transition {
                to: "shown"
                enabled: overlay.onScreen
                NumberAnimation { properties: "y,opacity"; duration: 400; easing.type: Easing.OutBack; easing.overshoot: 0.8 }
            },
            Transition {
                to: "hidden"
                enabled: overlay.onScreen
                NumberAnimation { properties: "y,opacity"; duration: 300; easing.type: Easing.OutCubic }
            }
        ]
    }
}
