// A small line icon drawn in the given colour, on a 24-unit grid scaled to `size`; no fonts are
// involved, so it looks the same everywhere.
// Names: light, dark, forward, back, expand, collapse, info, warning, copy, check, lock, open (open
// externally), refresh, history, chat, key, paste, login, send, mic, smile, close, heart, antenna,
// cloud, personAdd, wave, menu, play, stop.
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
        "history": "M5 12A8 8 0 1 1 5.39 14.47 M13 7.5V12l3 2 M2.5 9.5L5 12.5l2.5-3",
        "chat": "M4 5h16v11H9l-5 4z M8 9.5h8 M8 12.5h5",
        "key": "M8 10a4 4 0 1 0 0 8a4 4 0 1 0 0-8z M11 11l9-9 M16 6l3 3 M14 8l2 2",
        "paste": "M8 4h8v3H8z M8 5.5H5V21h14V5.5h-3 M9 12h6 M9 16h6",
        "login": "M14 4h5v16h-5 M3 12h11 M10 8l4 4-4 4",
        "send": "M12 20V5 M6 11l6-6 6 6",
        "mic": "M9 3h6v10H9z M5.5 11a6.5 6.5 0 0 0 13 0 M12 17.5V21 M8.5 21h7",
        "smile": "M12 2.5a9.5 9.5 0 1 0 0 19a9.5 9.5 0 1 0 0-19z M8 14a5 5 0 0 0 8 0 M9 9.5v.5"
                 + " M15 9.5v.5",
        "close": "M6 6l12 12 M18 6L6 18",
        "heart": "M12 20s-8-5-8-10.5A4.5 4.5 0 0 1 12 7a4.5 4.5 0 0 1 8 2.5C20 15 12 20 12 20z",
        "antenna": "M12 11v10 M8.5 7.5a5 5 0 0 1 7 0 M5.5 4.5a9.5 9.5 0 0 1 13 0 M12 11v.2",
        "cloud": "M7 18h10a4 4 0 0 0 0-8 5.5 5.5 0 0 0-10.6 1.5A3.3 3.3 0 0 0 7 18z",
        "personAdd": "M9 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8z M2 20a7 7 0 0 1 14 0 M19 8v6 M16 11h6",
        "wave": "M7 12V6a1.5 1.5 0 0 1 3 0v5 M10 10V4.5a1.5 1.5 0 0 1 3 0V10 M13 10V5.5a1.5 1.5 0"
                + " 0 1 3 0V12 M16 12V8.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-12.5 4.3L3.5 14a1.5 1.5 0"
                + " 0 1 2.3-1.9L7 13.5",
        "menu": "M12 5v.2 M12 12v.2 M12 19v.2",
        "play": "M7.5 5v14l11-7z",
        "stop": "M6.5 6.5h11v11h-11z"
    })
    // Parts filled in the icon's colour, drawn after the lines.
    readonly property var fills: ({
        "lock": "M7 10h10a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-7a2 2 0 0 1 2-2z",
        "play": "M7.5 5v14l11-7z",
        "stop": "M6.5 6.5h11v11h-11z"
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
