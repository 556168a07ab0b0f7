// A progress spinner: three quarters of a ring that turns while `running` and not `paused` (it
// stands still with reduced animations, which keeps screenshots the same from one run to the next,
// and while the window's content is covered).
import QtQuick

Item {
    id: spinner

    property color color: "black"
    property bool running: true
    property bool paused: false
    readonly property bool turning: turn.running
    property real lineWidth: Math.max(2, width / 10)

    implicitWidth: 36
    implicitHeight: 36

    Canvas {
        id: ring
        anchors.fill: parent
        renderStrategy: Canvas.Immediate
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = spinner.color
            ctx.lineWidth = spinner.lineWidth
            ctx.lineCap = "round"
            ctx.beginPath()
            const r = Math.min(width, height) / 2 - spinner.lineWidth
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, Math.PI)
            ctx.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { ring.requestPaint() }
        }

        RotationAnimator on rotation {
            id: turn
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.running && spinner.visible && !spinner.paused
        }
    }
}
