// The app logo at a square size in logical pixels.
import QtQuick
import Lumavine.Ui

AppLogo {
    id: mark

    property real size: 56

    width: size
    height: size

    Accessible.role: Accessible.Graphic
    Accessible.name: "Lumavine"
}
