// The chat screen's voice sheet: a scrim and the voice composer at the bottom (at most 600 wide),
// sliding in for 220 ms and out for 180 ms (at once when animations are reduced). The composer
// lives while the sheet is open; closing disposes of it. Tapping the scrim closes the sheet
// unless a send runs.
import QtQuick
import Lumavine.Ui

Item {
    id: overlay

    required property ScreenContext ctx
    required property var flow
    property var follower: null
    property string storageId
    property string replyTo
    readonly property bool opened: loader.active
    readonly property var sheet: loader.item
    readonly property bool reduced: ctx.desktop.reducedAnimations

    function open(storageId, replyTo) {
        if (loader.active)
            return
        overlay.storageId = storageId
        overlay.replyTo = replyTo
        slide.y = 0
        loader.active = true
        if (!reduced)
            slideIn.restart()
    }
    function close() {
        if (!loader.active || slideOut.running)
            return
        loader.item.composer.dispose() // qmllint disable type
        if (reduced)
            loader.active = false
        else
            slideOut.restart()
    }

    visible: loader.active
    z: 10

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        // Takes every press, so that nothing under the sheet is reached; a click outside the
        // sheet dismisses it.
        MouseArea {
            anchors.fill: parent
            onClicked: (mouse) => {
                const p = loader.mapFromItem(overlay, mouse.x, mouse.y)
                if (p.y >= 0 && p.x >= 0 && p.x < loader.width)
                    return
                if (overlay.sheet && !overlay.sheet.composer.sending)
                    overlay.close()
            }
        }
    }
    Loader {
        id: loader

        active: false
        width: Math.min(parent.width, 600)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        transform: Translate { id: slide }

        sourceComponent: VoiceComposerSheet {
            objectName: "voiceSheet"
            ctx: overlay.ctx
            storageId: overlay.storageId
            replyTo: overlay.replyTo
            follower: overlay.follower
            onCloseRequested: overlay.close()
            onSent: (storageId, replyTo) => {
                if (overlay.flow.storageId === storageId && overlay.flow.replyTarget === replyTo)
                    overlay.flow.clearReply()
            }
        }
    }
    NumberAnimation {
        id: slideIn
        target: slide
        property: "y"
        from: loader.height
        to: 0
        duration: 220
        easing.type: Easing.OutCubic
        paused: running && overlay.ctx.covered
    }
    NumberAnimation {
        id: slideOut
        target: slide
        property: "y"
        from: 0
        to: loader.height
        duration: 180
        easing.type: Easing.InCubic
        paused: running && overlay.ctx.covered
        onFinished: loader.active = false
    }
}
