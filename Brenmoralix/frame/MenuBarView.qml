import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Brenmoralix

// The menu-bar panel: header, charge arc, metric grid, limit slider, quick charge and footer in one
// column 400 points wide; over it the conflict card with its dimmed backdrop while a question is
// pending, and the toast at the top. It paints no background of its own: the window under it is
// filled with the same colour, and a second fill would be painted again under every change.
Item {
    id: panelRoot
    objectName: "menuBarView"
    required property MenuBarPanelModel model

    width: 400
    implicitWidth: 400
    // 16 above the column and 28 below the footer.
    implicitHeight: column.implicitHeight + 16 + 28

    // Held at the top at its own height, so a taller window leaves the room below it empty without a
    // spacer item to fill it.
    ColumnLayout {
        id: column
        objectName: "panelColumn"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 12

        MenuBarHeader {
            objectName: "menuBarHeader"
            model: panelRoot.model
            Layout.fillWidth: true
            logoCovered: conflictLayer.visible || (toastLoader.item !== null && toastLoader.item.visible) ||
                         footer.menuOpen
        }
        // While the service cannot be reached: say so, and that changes wait for it.
        Rectangle {
            objectName: "serviceNotice"
            visible: !panelRoot.model.isServiceReachable
            Layout.fillWidth: true
            implicitHeight: serviceNoticeText.implicitHeight + 12
            radius: 8
            color: KXTheme.withOpacity(KXTheme.batteryWarning, 0.15)
            Text {
                id: serviceNoticeText
                anchors.fill: parent
                anchors.margins: 6
                text: panelRoot.model.serviceNotice
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: KXTheme.primaryLabel
            }
        }
        MenuBarArcSection { objectName: "arcSection"; model: panelRoot.model; Layout.fillWidth: true }
        MenuBarMetricGrid { objectName: "metricGrid"; model: panelRoot.model; Layout.fillWidth: true }
        MenuBarLimitSlider { objectName: "limitSliderRow"; model: panelRoot.model; Layout.fillWidth: true }
        MenuBarQuickCharge { model: panelRoot.model; Layout.fillWidth: true }
        MenuBarFooter { id: footer; objectName: "menuBarFooter"; model: panelRoot.model; Layout.fillWidth: true }
    }

    // The conflict layer: the column dimmed (a tap there cancels) and the card at the bottom edge,
    // sliding up and fading in while a question is pending.
    Item {
        id: conflictLayer
        objectName: "conflictLayer"
        anchors.fill: parent
        readonly property bool shown: panelRoot.model.conflict.isShown
        // Animations run only while the panel shows (a hidden window draws no frames to end them).
        readonly property bool onScreen: Window.window !== null && Window.window.visible
        visible: dim.opacity > 0
        Rectangle {
            id: dim
            objectName: "conflictDim"
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 0.45)
            opacity: conflictLayer.shown ? 1 : 0
            Behavior on opacity { enabled: conflictLayer.onScreen; NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
            MouseArea {
                anchors.fill: parent
                enabled: conflictLayer.shown
                onClicked: panelRoot.model.conflict.cancel()
            }
        }
        // The card is built when a question comes and taken down once it has gone: the panel's first
        // frame, and the panel at rest, carry no card they do not show. The loader slides and fades,
        // and it is as tall as the card, so the card rises from the bottom edge as it is built.
        Loader {
            id: sheet
            active: conflictLayer.shown || conflictLayer.visible
            width: parent.width
            y: conflictLayer.shown ? parent.height - height : parent.height
            opacity: conflictLayer.shown ? 1 : 0
            Behavior on y { enabled: conflictLayer.onScreen; NumberAnimation { duration: 450; easing.type: Easing.OutBack; easing.overshoot: 0.6 } }
            Behavior on opacity { enabled: conflictLayer.onScreen; NumberAnimation { duration: 300 } }
            sourceComponent: ConflictSheet { conflict: panelRoot.model.conflict }
            // Keyboard users land on the card when it comes.
            onLoaded: if (conflictLayer.shown) item.takeFocus()
        }
        onShownChanged: if (shown && sheet.item) sheet.item.takeFocus()
    }

    // The toast is built with the first message, not for the first frame; until then its loader is out
    // of the scene as well.
    property bool toastBuilt: false
    Connections {
        target: panelRoot.model.toast
        enabled: !panelRoot.toastBuilt
        function onMessageChanged() { panelRoot.toastBuilt = true }
    }
    Loader {
        id: toastLoader
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        active: panelRoot.toastBuilt || panelRoot.model.toast.isShown
        visible: active
        sourceComponent: ToastOverlay {
            objectName: "toastLayer"
            toast: panelRoot.model.toast
        }
    }
}
