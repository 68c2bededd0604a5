import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Brenmoralix

// One wide button that starts or stops the temporary charge to 100 %: accent while off, orange while
// on. Its look follows the model, so it also turns back when the charge ends by itself.
ThemeButton {
    id: button
    objectName: "quickChargeButton"
    required property MenuBarPanelModel model
    tint: KXTheme.roleColors[model.quickChargeColorRole] ?? KXTheme.primaryLabel
    cornerRadius: 8
    // Animations run only while the panel shows: in a hidden window nothing draws the frames that
    // would end them, and a running animation wakes the process at every tick. The charge can end
    // by itself while the panel is closed.
    readonly property bool onScreen: Window.window !== null && Window.window.visible
    Layout.fillWidth: true
    topPadding: 8 + 6
    bottomPadding: 8 + 6
    Accessible.role: Accessible.Button
    Accessible.name: model.quickChargeTitle
    Accessible.checkable: true
    Accessible.checked: model.isTemporaryOverrideEnabled

    // The symbol and the title side by side, the pair centred in the button; placed by hand rather than
    // by a row layout with a spacer each side, three items that would draw nothing.
    contentItem: Item {
        implicitWidth: symbol.implicitWidth + 6 + title.implicitWidth
        implicitHeight: Math.max(symbol.implicitHeight, title.implicitHeight)
        Symbol {
            id: symbol
            objectName: "quickChargeSymbol"
            x: Math.round((parent.width - parent.implicitWidth) / 2)
            y: Math.round((parent.height - height) / 2)
            name: button.model.quickChargeSymbol
            size: 13
            color: "white"
            // The new symbol grows in as the title and the tint change.
            onNameChanged: if (button.onScreen) swap.restart()
            NumberAnimation { id: swap; target: symbol; property: "scale"; from: 0.6; to: 1.0; duration: 300; easing.type: Easing.OutBack }
        }
        Text {
            id: title
            objectName: "quickChargeTitle"
            x: symbol.x + symbol.width + 6
            y: Math.round((parent.height - height) / 2)
            text: button.model.quickChargeTitle
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: "white"
        }
    }
    background: Rectangle {
        objectName: "quickChargeBackground"
        radius: 8
        // The deeper shade of the tint, as every filled button has, so the white title reads on it.
        color: button.down ? Qt.darker(KXTheme.prominentFill(button.tint), 1.15) : KXTheme.prominentFill(button.tint)
        Behavior on color { enabled: button.onScreen; ColorAnimation { duration: 300; easing.type: Easing.OutCubic } }
    }
    onClicked: model.toggleQuickCharge()
}
