// The app's root: the navigator in a centred column at most 1120 wide on the surface colour, or the
// upgrade gate in its place while participation is not allowed (ShellModel decides on every change
// of the engine), the snack bars over both, and the privacy shield around all of it. Everything
// follows the engine, the palette and the language through ctx.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: root

    required property ScreenContext ctx
    // The app's lifecycle (the shield covers the window while the app is not in front) and the
    // download page the gate shows.
    property AppLifecycleFeed lifecycle: null
    property string downloadPage

    readonly property alias gateShown: shell.gateShown

    color: ctx.appearance.theme.colors.surface // qmllint disable type
    focus: true
    Behavior on color {
        ColorAnimation { duration: root.ctx.desktop.reducedAnimations ? 0 : 200 }
    }

    // Back navigation (Escape) closes the topmost layer only: a menu or sheet of the top screen,
    // else the top route (see RouteNavigator.back); on the gate it does nothing.
    function back() {
        if (shell.gateShown || !navigatorColumn.item)
            return false
        return navigatorColumn.item.back()
    }
    Keys.onEscapePressed: (event) => { event.accepted = root.back() }
    Keys.onBackPressed: (event) => { event.accepted = root.back() }

    ShellModel {
        id: shell
        engine: root.ctx.engine
    }

    // The toolkit's own texts follow the chosen language.
    Binding {
        target: Qt
        property: "uiLanguage"
        value: root.ctx.language.code
    }

    PrivacyShield {
        id: shield
        objectName: "privacyShield"
        anchors.fill: parent
        ctx: root.ctx
        lifecycle: root.lifecycle

        Loader {
            id: navigatorColumn
            objectName: "navigatorColumn"
            active: !shell.gateShown
            width: Math.min(parent.width, shell.maxWidth)
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: RouteNavigator {
                objectName: "navigator"
                ctx: root.ctx
            }
        }

        Loader {
            objectName: "gateLoader"
            anchors.fill: parent
            active: shell.gateShown
            sourceComponent: UpgradeGate {
                objectName: "upgradeGate"
                ctx: root.ctx
                message: shell.gateMessage
                checking: shell.gateChecking
                updateRequired: shell.gateUpdateRequired
                downloadPage: root.downloadPage
                maxContentWidth: shell.gateMaxWidth
            }
        }

        ShellSnackBar {
            ctx: root.ctx
            z: 1
        }
    }
}
