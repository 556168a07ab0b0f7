// The app's first screen: one of three faces chosen from the engine's state on every change
// (start-up, welcome, chat spaces). Its flows are HomeFlows', which also open the group of a
// clicked notification.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: screen

    required property ScreenContext ctx
    // The navigator names every page's route; the first route never closes.
    property var routeId
    readonly property alias flows: homeFlows
    // The left groups' section stays open or closed while the screen lives.
    property bool leftOpen: false

    color: ctx.appearance.theme.background

    HomeFlows {
        id: homeFlows
        engine: screen.ctx.engine
        routes: screen.ctx.routes
        snacks: screen.ctx.snacks
        language: screen.ctx.language
    }

    Loader {
        id: face
        anchors.fill: parent
        sourceComponent: homeFlows.view.face === "startup" ? startupFace // qmllint disable type
                       : homeFlows.view.face === "welcome" ? welcomeFace : spacesFace
    }

    Component {
        id: startupFace
        HomeStartupFace {
            objectName: "homeStartupFace"
            ctx: screen.ctx
            flows: homeFlows
        }
    }
    Component {
        id: welcomeFace
        HomeWelcomeFace {
            objectName: "homeWelcomeFace"
            ctx: screen.ctx
            flows: homeFlows
        }
    }
    Component {
        id: spacesFace
        HomeSpacesFace {
            objectName: "homeSpacesFace"
            ctx: screen.ctx
            flows: homeFlows
            leftOpen: screen.leftOpen
            onLeftOpenToggled: screen.leftOpen = !screen.leftOpen
        }
    }
}
