import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Window
import Brenmoralix

// The application's pop-up menu button, in the theme's colours: a bordered face like ThemeButton's
// with the chosen entry and an arrow, and a drop-down list on a PopupFace. (The platform's combo box
// takes the style's light palette on a sheet whatever the theme, and its list the palette's window
// colour.) The focus ring shows while the keyboard is on it.
ComboBox {
    id: control
    font.family: KXTheme.roundedFamily
    font.pixelSize: 13
    leftPadding: 8
    rightPadding: arrow.width + 14
    contentItem: Text {
        text: control.displayText
        font: control.font
        color: KXTheme.primaryLabel
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Text {
        id: arrow
        x: control.width - width - 8
        y: (control.height - height) / 2
        text: "▾"
        font.family: KXTheme.roundedFamily
        font.pixelSize: 12
        color: KXTheme.primaryLabel
    }
    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 26
        radius: 6
        color: control.down ? Qt.darker(KXTheme.buttonFill, 1.1) : KXTheme.buttonFill
        border.width: 0.5
        border.color: KXTheme.controlStroke
    }
    FocusRing { shown: control.visualFocus; shapeRadius: 6 }

    // An entry of the list: the highlighted one (under the pointer or the arrow keys) in white on the
    // accent darkened as far as white text needs, the chosen one in bold.
    delegate: T.ItemDelegate {
        id: entry
        width: ListView.view.width
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        text: control.textRole ? (Array.isArray(control.model) ? modelData[control.textRole] : model[control.textRole]) : modelData
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
        Accessible.name: text
        contentItem: Text {
            text: entry.text
            font.family: control.font.family
            font.pixelSize: control.font.pixelSize
            font.weight: control.currentIndex === index ? Font.DemiBold : Font.Normal
            color: entry.highlighted || entry.down ? "white" : KXTheme.primaryLabel
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 4
            visible: entry.highlighted || entry.down
            color: KXTheme.prominentFill(KXTheme.accent)
        }
    }
    popup: T.Popup {
        objectName: "comboPopup"
        width: control.width
        height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, control.Window.height - topMargin - bottomMargin)
        topMargin: 6
        bottomMargin: 6
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            highlightRangeMode: ListView.ApplyRange
            highlightMoveDuration: 0
            T.ScrollBar.vertical: ScrollBar {}
        }
        background: PopupFace { radius: 6 }
    }
}
