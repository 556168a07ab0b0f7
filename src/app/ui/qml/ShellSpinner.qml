// A small busy spinner: an open ring that turns, standing still when animations are reduced and
// while `paused` (the window's content is covered).
import QtQuick

Canvas {
    id: spinner

    property color color: "black"
    property bool reducedAnimations: false
    property bool paused: false
    readonly property bool turning: turn.running

    implicitWidth: 18
    implicitHeight: 18
    renderTarget: Canvas.Image
    onColorChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        c.reset()
        c.strokeStyle = spinner.color
        c.lineWidth = Math.max(2, width / 9)
        c.lineCap = "round"
        c.beginPath()
        const r = (Math.min(width, height) - c.lineWidth) / 2
        c.arc(width / 2, height / 2, r, 0, 1.5 * Math.PI, false)
        c.stroke()
    }

    RotationAnimator on rotation {
        id: turn
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: spinner.visible && !spinner.reducedAnimations && !spinner.paused
    }
}
