import QtQuick
import QtQuick.Controls
import Brenmoralix

// A spin box that Tab reaches, stepped with the arrow keys, with the application's focus ring while
// the keyboard is on it.
SpinBox {
    id: control
    focusPolicy: Qt.StrongFocus
    FocusRing { shown: control.visualFocus; shapeRadius: 3 }
}
