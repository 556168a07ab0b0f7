// The emoji picker's own line icons (search, its categories, nothing found), drawn like AppIcon.
// Names: search, grid, smile, hand, paw, food, plane, ball, bulb, hash, flag, searchOff.
import QtQuick

Canvas {
    id: icon

    property string name
    property color color: "black"
    property real size: 24

    readonly property var paths: ({
        "search": "M10.5 3.5a7 7 0 1 0 0 14a7 7 0 1 0 0-14z M15.5 15.5l5 5",
        "grid": "M4 4h6.5v6.5H4z M13.5 4H20v6.5h-6.5z M4 13.5h6.5V20H4z M13.5 13.5H20V20h-6.5z",
        "smile": "M12 2.5a9.5 9.5 0 1 0 0 19a9.5 9.5 0 1 0 0-19z M8 14a5 5 0 0 0 8 0 M9 9.5v.5"
                 + " M15 9.5v.5",
        "hand": "M8 12V5.5a1.5 1.5 0 0 1 3 0V11 M11 10.5V4a1.5 1.5 0 0 1 3 0v7 M14 10.5V5.5a1.5"
                + " 1.5 0 0 1 3 0V14a7 7 0 0 1-12.5 4.3L3 14.5a1.5 1.5 0 0 1 2.3-1.9L8 15",
        "paw": "M12 13c-3 0-5.5 3-5.5 5a2 2 0 0 0 2.5 2h6a2 2 0 0 0 2.5-2c0-2-2.5-5-5.5-5z"
               + " M6 8.5a1.8 2.2 0 1 0 0 .1z M10 4.5a1.8 2.2 0 1 0 0 .1z"
               + " M14 4.5a1.8 2.2 0 1 0 0 .1z M18 8.5a1.8 2.2 0 1 0 0 .1z",
        "food": "M6 3v7a2 2 0 0 0 4 0V3 M8 3v18 M16.5 21V3c-2 1.5-3 4-3 7v3h3",
        "plane": "M10.5 20.5l1.5-6-6 2-2-1 8-5V4a1.5 1.5 0 0 1 3 0v6.5l6 3.5v2l-6-1.5 1.5 6z",
        "ball": "M12 2.5a9.5 9.5 0 1 0 0 19a9.5 9.5 0 1 0 0-19z M2.5 12h19 M12 2.5c3 3 3 16 0 19"
                + " M12 2.5c-3 3-3 16 0 19",
        "bulb": "M9 18h6 M10 21h4 M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1"
                + "A6 6 0 0 0 12 3z",
        "hash": "M9.5 3.5l-2 17 M16.5 3.5l-2 17 M4 8.5h16.5 M3.5 15.5H20",
        "flag": "M5 21V4 M5 4.5c5-3 9 3 14 0v9c-5 3-9-3-14 0",
        "searchOff": "M10.5 3.5a7 7 0 1 0 0 14a7 7 0 1 0 0-14z M15.5 15.5l5 5 M8 8l5 5 M13 8l-5 5"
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
    }
}
