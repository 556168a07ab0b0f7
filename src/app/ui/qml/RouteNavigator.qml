// The navigator: the routes of ctx.routes, bottom to top. The topmost page shows; the pages below it
// stay alive, unseen; dialogs and bottom sheets above it show over a scrim that dismisses them. A
// route whose page the app has no component for shows nothing. Each route's component gets `ctx`,
// its `routeId` and the route's own properties.
import QtQuick
import Lumavine.Ui

Item {
    id: navigator

    required property ScreenContext ctx
    readonly property var colors: ctx.appearance.theme.colors
    // The index of the topmost page among the routes.
    property int topPage: 0

    ShellModel { id: finder }

    // One entry per open route, kept in stack order; an entry (and its screen) lives as long as
    // its route.
    ListModel { id: entries }

    function sync() {
        const routes = ctx.routes.routes
        const open = {}
        for (const route of routes)
            open[route.id] = true
        for (let i = entries.count - 1; i >= 0; --i) {
            if (!open[entries.get(i).routeId])
                entries.remove(i)
        }
        for (let j = entries.count; j < routes.length; ++j)
            entries.append({routeId: routes[j].id, page: routes[j].page, kind: routes[j].kind})
        let top = 0
        for (let k = 0; k < routes.length; ++k) {
            if (routes[k].kind === "page")
                top = k
        }
        topPage = top
    }

    // Back navigation (Escape): only the topmost layer goes. A page may hold layers of its own
    // (a menu, a sheet) above it: its closeTopLayer() closes the topmost of them and answers
    // true. With none open, the top route goes. Answers whether anything closed.
    function back() {
        const top = slots.count > 0 ? slots.itemAt(slots.count - 1) : null
        const shown = top ? top.shown : null // qmllint disable type
        if (shown && typeof shown.closeTopLayer === "function" && shown.closeTopLayer())
            return true
        return ctx.routes.popRoute()
    }

    function routeProperties(routeId) {
        for (const route of ctx.routes.routes) {
            if (route.id === routeId)
                return route.properties
        }
        return {}
    }

    Component.onCompleted: sync()
    Connections {
        target: navigator.ctx.routes
        function onChanged() { navigator.sync() }
    }

    Repeater {
        id: slots

        model: entries

        delegate: Item {
            id: slot

            required property int index
            required property var routeId
            required property string page
            required property string kind
            // The route's screen, once loaded.
            readonly property alias shown: loader.item

            objectName: "route-" + page
            anchors.fill: parent
            z: index
            visible: index >= navigator.topPage && (kind === "page" || index > navigator.topPage)

            Rectangle {
                anchors.fill: parent
                visible: slot.kind !== "page"
                color: navigator.colors.scrim
                opacity: 0.32

                MouseArea {
                    anchors.fill: parent
                    onClicked: navigator.ctx.routes.closeRoute(slot.routeId)
                }
            }

            Loader {
                id: loader
                // Pages fill the navigator; a dialog keeps its own size, centred; a sheet lies
                // along the bottom edge.
                anchors.fill: slot.kind === "page" ? parent : undefined
                anchors.centerIn: slot.kind === "dialog" ? parent : undefined
                anchors.bottom: slot.kind === "sheet" ? parent.bottom : undefined
                anchors.horizontalCenter: slot.kind === "sheet" ? parent.horizontalCenter
                                                                : undefined
                width: slot.kind === "sheet" ? Math.min(parent.width, 560) : undefined
                focus: slot.index === entries.count - 1

                Component.onCompleted: {
                    const url = finder.componentUrl(slot.page)
                    if (url.toString() === "")
                        return
                    const properties = Object.assign({}, navigator.routeProperties(slot.routeId))
                    properties.ctx = navigator.ctx
                    properties.routeId = slot.routeId
                    setSource(url, properties)
                }
            }
        }
    }
}
