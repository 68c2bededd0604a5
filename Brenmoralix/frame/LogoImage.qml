import QtQuick
import Brenmoralix

// The product's "LogoIcon" artwork at a given height.
LogoMark {
    property real size: 13
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
}
