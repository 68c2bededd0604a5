import QtQuick
import Brenmoralix

// The product's "LogoIcon" artwork at a given height.
Image {
    property real size: 13
    source: "qrc:/Brenmoralix/frame/LogoIcon.svg"
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
}
