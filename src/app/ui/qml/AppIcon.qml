// A small line icon drawn in the given colour, on a 24-unit grid scaled to `size`; no fonts are
// involved, so it looks the same everywhere.
// Names: light, dark, forward, back, expand, collapse, info, warning, copy, check, lock, open (open
// externally), refresh, history.
import QtQuick

Canvas {
    id: icon

    property string name
    property color color: "black"
    property real size: 24

    readonly property var paths: ({
        "light": "M12 7a5 5 0 1 0 0 10a5 5 0 1 0 0-10z M12 1.5v2 M12 20.5v2 M4.6 4.6l1.4 1.4"
                 + " M18 18l1.4 1.4 M1.5 12h2 M20.5 12h2 M4.6 19.4l1.4-1.4 M18 6l1.4-1.4",
        "dark": "M20.5 13.2A8.5 8.5 0 1 1 10.8 3.5a6.6 6.6 0 0 0 9.7 9.7z",
        "forward": "M9 5.5l6.5 6.5-6.5 6.5",
        "back": "M15 5.5L8.5 12l6.5 6.5",
        "expand": "M5.5 9l6.5 6.5 6.5-6.5",
        "collapse": "M5.5 15l6.5-6.5 6.5 6.5",
        "info": "M12 2.5a9.5 9.5 0 1 0 0 19a9.5 9.5 0 1 0 0-19z M12 11v6 M12 7.5v.2",
        "warning": "M12 3L1.8 20.5h20.4z M12 9.5v5 M12 17.6v.2",
        "copy": "M9 9h11v11H9z M5.5 15H4V4h11v1.5",
        "check": "M4.5 12.5l5 5 10-11",
        "lock": "M8 10.5V7.5a4 4 0 0 1 8 0V10.5",
        "open": "M11 5H5v14h14v-6 M11 13l9-9 M14 4h6v6",
        "refresh": "M15.5 5.94A7 7 0 1 1 12 5 M15.5 2.5V6H19",
        "history": "M5 12A8 8 0 1 1 5.39 14.47 M13 7.5V12l3 2 M2.5 9.5L5 12.5l2.5-3"
    })
    // Parts filled in the icon's colour, drawn after the lines.
    readonly property var fills: ({
        "lock": "M7 10h10a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-7a2 2 0 0 1 2-2z"
    })

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        c.reset()
        const path = icon.paths[icon.name]
        if (path === undefined)
            return
        c.scale(width / 24, height / 24)
        c.strokeStyle = icon.color
        c.lineWidth = 2
        c.lineCap = "round"
        c.lineJoin = "round"
        c.path = path
        c.stroke()
        const fill = icon.fills[icon.name]
        if (fill !== undefined) {
            c.fillStyle = icon.color
            c.beginPath()
            c.path = fill
            c.fill()
        }
    }
}
