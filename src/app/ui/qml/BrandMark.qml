// The app logo at a square size in logical pixels.
import QtQuick

Image {
    id: mark

    property real size: 56

    width: size
    height: size
    source: "qrc:/lumavine/assets/branding/app_logo.png"
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true

    Accessible.role: Accessible.Graphic
    Accessible.name: "Lumavine"
}
