import QtQuick
import QtQuick.Templates as T
import Brenmoralix

// The application's button, rounded, in one of three kinds: "bordered" (a raised face with a
// hairline, the default), "prominent" (filled with `tint`, white text) and "plain" (text or symbol
// alone, in `tint`). A caller may give its own contentItem or background; the focus ring stays.
T.Button {
    id: control
    property string kind: "bordered"
    property color tint: KXTheme.accent
    property real cornerRadius: 6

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
        color: control.kind === "prominent" ? "white" : control.kind === "plain" ? control.tint : KXTheme.primaryLabel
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
