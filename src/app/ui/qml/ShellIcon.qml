// A small line icon of the shell, drawn on a 24-unit grid: "lock", "open" (open externally),
// "copy", "refresh" and "history". No fonts involved, so it looks the same everywhere.
import QtQuick

Canvas {
    id: icon

    property string name
    property color color: "black"

    implicitWidth: 18
    implicitHeight: 18
    renderTarget: Canvas.Image
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        c.reset()
        c.scale(width / 24, height / 24)
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = 2
        c.lineCap = "round"
        c.lineJoin = "round"
        c.beginPath()
        switch (icon.name) {
        case "lock":
            c.moveTo(8, 10.5)
            c.lineTo(8, 7.5)
            c.arc(12, 7.5, 4, Math.PI, 0, false)
            c.lineTo(16, 10.5)
            c.stroke()
            c.beginPath()
            c.roundedRect(5, 10, 14, 11, 2, 2)
            c.fill()
            break
        case "open":
            c.moveTo(11, 5)
            c.lineTo(5, 5)
            c.lineTo(5, 19)
            c.lineTo(19, 19)
            c.lineTo(19, 13)
            c.moveTo(11, 13)
            c.lineTo(20, 4)
            c.moveTo(14, 4)
            c.lineTo(20, 4)
            c.lineTo(20, 10)
            c.stroke()
            break
        case "copy":
            c.roundedRect(9, 9, 11, 11, 2, 2)
            c.moveTo(5, 15)
            c.lineTo(5, 6)
            c.quadraticCurveTo(5, 4, 7, 4)
            c.lineTo(15, 4)
            c.stroke()
            break
        case "refresh":
            c.arc(12, 12, 7, -Math.PI / 3, 1.5 * Math.PI, false)
            c.moveTo(15.5, 2.5)
            c.lineTo(15.5, 6)
            c.lineTo(19, 6)
            c.stroke()
            break
        case "history":
            c.arc(13, 12, 8, Math.PI, 2.9 * Math.PI, false)
            c.moveTo(13, 7.5)
            c.lineTo(13, 12)
            c.lineTo(16, 14)
            c.moveTo(2.5, 9.5)
            c.lineTo(5, 12.5)
            c.lineTo(7.5, 9.5)
            c.stroke()
            break
        }
    }
}
