import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The application's button, rounded, in one of three kinds: "bordered" (a raised face with a
// hairline, the default), "prominent" (filled with `tint`, white text) and "plain" (text or symbol
// alone, in `tint`). A bordered button with `tintedText` writes in its tint, as a destructive or
// cancelling action does. A caller may give its own contentItem (drawn in `textColor`, which reads at
// 4.5:1 at least on the button's face) or background; the focus ring stays. Each colour is read against a
// face that follows the appearance, so that a binding sees it change when the appearance does: a call
// whose arguments stay the same is not evaluated again.
T.Button {
    id: control
    property string kind: "bordered"
    property color tint: KXTheme.accent
    property bool tintedText: false
    property real cornerRadius: 6
    readonly property color textColor: kind === "prominent" ? "white"
                                     : kind === "plain" ? KXTheme.readableOn(tint, KXTheme.cardFace)
                                     : tintedText ? KXTheme.readableOn(tint, KXTheme.buttonFill) : KXTheme.primaryLabel

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: kind === "plain" ? 4 : 12
    rightPadding: kind === "plain" ? 4 : 12
    topPadding: kind === "plain" ? 2 : 5
    bottomPadding: kind === "plain" ? 2 : 5
    font.family: KXTheme.roundedFamily
    font.pixelSize: 13
    opacity: enabled ? 1 : 0.5
    Accessible.name: text

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: control.kind === "plain" ? 0 : 64
        implicitHeight: control.kind === "plain" ? 0 : 24
        radius: control.cornerRadius
        visible: control.kind !== "plain"
        // A prominent face darkened as far as its white text needs; disabled, it goes grey, so that a
        // button that cannot be pressed does not look as if it could.
        color: control.kind === "prominent" ? (!control.enabled ? KXTheme.withOpacity(KXTheme.secondaryLabel, 0.5)
                                               : control.down ? Qt.darker(KXTheme.prominentFill(control.tint), 1.15)
                                               : KXTheme.prominentFill(control.tint))
                                            : (control.down ? Qt.darker(KXTheme.buttonFill, 1.1) : KXTheme.buttonFill)
        border.width: control.kind === "prominent" ? 0 : 0.5
        border.color: KXTheme.controlStroke
    }
    FocusRing { shown: control.visualFocus; shapeRadius: control.cornerRadius }
}
