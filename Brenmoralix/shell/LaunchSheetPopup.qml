import QtQuick
import QtQuick.Controls
import Brenmoralix
// The UI kit lives beside the frame's views.
import "../frame"

// The launch sheet the scene asks for, one at a time (the comparison sheet first, the tip once it
// is closed), modal over its window: neither clicks nor Tab reach what is behind it. Escape closes
// the sheet as its own button (the comparison) or "Skip" (the tip) does.
Popup {
    id: popup
    objectName: "launchSheet"
    required property AppScene scene
    readonly property bool due: scene.showMacOS264Banner || scene.showSystemLimitTip

    parent: Overlay.overlay
    anchors.centerIn: parent
    // Never taller than the window: a long sheet scrolls instead of losing its button.
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: PopupFace { radius: 12 }

    contentItem: Flickable {
        objectName: "launchSheetScroll"
        implicitWidth: sheet.implicitWidth
        implicitHeight: sheet.implicitHeight
        contentWidth: sheet.implicitWidth
        contentHeight: sheet.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Loader {
            id: sheet
            objectName: "launchSheetContent"
            // Hands the sheet's primary button the focus the popup takes as it opens.
            focus: true
            sourceComponent: popup.scene.showMacOS264Banner ? bannerComponent : tipComponent
        }
    }

    Component {
        id: bannerComponent
        MacOS264BannerView { model: popup.scene.banner; radius: 12 }
    }
    Component {
        id: tipComponent
        SystemLimitTipView { model: popup.scene.tip; radius: 12 }
    }

    function follow() {
        if (due && !opened)
            open()
        else if (!due && (opened || visible))
            close()
    }
    onDueChanged: follow()
    Component.onCompleted: follow()
    // Closed by Escape while the scene still wants the sheet: that is the sheet's own way out. The
    // next due sheet, if any, comes after.
    onClosed: {
        if (!due)
            return
        if (scene.showMacOS264Banner)
            scene.banner.confirm()
        else
            scene.tip.skip()
        Qt.callLater(follow)
    }
}
