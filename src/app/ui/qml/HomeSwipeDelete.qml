// One card of the home screen with its delete action behind it: dragged or scrolled to the left,
// right-clicked, or with Delete, the Menu key or Shift+F10 on the focused card, the card slides
// 88 × v pixels aside and shows the action (from the keyboard with the focus on it: Enter or Space
// deletes, Escape closes and gives the card its focus back). The thresholds are
// the flows' (HomeFlows.swipe*); v animates to its target over 180 ms, or jumps with reduced
// animations. Assistive technology also finds the delete as a named action beside the card.
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: control

    required property ScreenContext ctx
    required property HomeFlows flows
    required property string storageId
    // The card: an item whose `tapped()` signal opens the group.
    default property alias card: cardHolder.data

    readonly property bool busy: flows.deleting.indexOf(storageId) >= 0 // qmllint disable type
    readonly property var colors: ctx.appearance.theme.colors
    readonly property real actionWidth: 88
    readonly property bool actionReachable: v >= 0.5 && !busy
    readonly property bool cardTakesPointer: v <= 0 && !busy
    property real v: 0

    // The delete action of the control: the delete flow, then the control closes.
    function runDelete() {
        if (busy) return
        flows.deleteGroup(storageId)
    }
    function settleTo(target) {
        if (target < 0) return
        settle.stop()
        if (ctx.desktop.reducedAnimations) {
            v = target
            return
        }
        settle.to = target
        settle.start()
    }
    function dragBy(dx) {
        if (busy) return
        settle.stop()
        v = flows.swipeDragged(v, dx)
    }
    function release(vx) { settleTo(flows.swipeAfterDragEnd(v, vx, busy)) }
    function cancelDrag() { settleTo(flows.swipeAfterDragCancel(v, busy)) }
    function tap() { settleTo(flows.swipeAfterTap(v, busy)) }
    function secondaryClick() { settleTo(flows.swipeAfterSecondaryClick(busy)) }
    // dx positive scrolls the content to the right; true when the step was claimed.
    function scrollStep(dx, dy) {
        const target = flows.swipeAfterScroll(dx, dy, busy)
        settleTo(target)
        return target >= 0
    }

    // The focused control of the card while the keyboard opened the action.
    property Item keyboardReturn: null
    Keys.onPressed: (event) => {
        const opens = event.key === Qt.Key_Delete || event.key === Qt.Key_Menu
                      || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
        if (opens && !busy && v === 0) {
            event.accepted = true
            keyboardReturn = Window.activeFocusItem
            secondaryClick()
            action.forceActiveFocus(Qt.TabFocusReason)
        } else if (event.key === Qt.Key_Escape && v > 0 && !busy) {
            event.accepted = true
            tap()
            if (keyboardReturn !== null)
                keyboardReturn.forceActiveFocus(Qt.TabFocusReason)
            keyboardReturn = null
        }
    }

    implicitWidth: cardHolder.childrenRect.width
    implicitHeight: cardHolder.childrenRect.height
    clip: true

    NumberAnimation {
        id: settle
        target: control
        property: "v"
        duration: 180
        easing.type: Easing.BezierSpline
        easing.bezierCurve: UiKit.bezier("easeOutCubic")
        paused: running && control.ctx.covered
    }

    Connections {
        target: control.flows
        function onDeleteFinished(id) {
            if (id === control.storageId) control.settleTo(0)
        }
    }

    // The delete action for assistive technology, offered while not busy: a named action over
    // the card with the card's name and role, beside the card in the accessible tree (outside the
    // holder, which takes no input while the card is aside).
    AccessibleActions {
        objectName: "homeDeleteActions"
        readonly property Item card: cardHolder.children.length > 0 ? cardHolder.children[0] : null
        x: cardHolder.x
        width: control.width
        height: control.height
        name: card ? card.Accessible.name : ""
        role: card ? card.Accessible.role : Accessible.Client
        actions: control.busy ? [] : [AppLanguageContext.tr(control.ctx, "删除聊天空间",
                                                            "Delete chat space")]
        onTriggered: control.runDelete()
    }

    HomeDeleteAction {
        id: action
        objectName: "homeDeleteAction"
        ctx: control.ctx
        busy: control.busy
        reachable: control.actionReachable
        // Hidden while closed: the card's rounded corners would show it.
        visible: control.v > 0 || control.busy
        anchors.right: parent.right
        width: control.actionWidth
        height: control.height
        onActivated: control.runDelete()
    }

    Item {
        id: cardHolder
        objectName: "homeSwipeCard"
        x: -control.actionWidth * control.v
        width: control.width
        height: control.height
        enabled: control.cardTakesPointer
    }

    // While the action shows, a tap anywhere but on the action closes the control.
    TapHandler {
        enabled: control.v > 0 && !control.busy
        onTapped: function (eventPoint) {
            if (control.actionReachable
                    && eventPoint.position.x >= control.width - control.actionWidth) {
                return
            }
            control.tap()
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: !control.busy
        onTapped: control.secondaryClick()
    }
    DragHandler {
        id: drag
        property real lastX: 0
        property bool cancelled: false
        target: null
        yAxis.enabled: false
        enabled: !control.busy
        onActiveChanged: {
            if (active) {
                lastX = translation.x
                cancelled = false
                settle.stop()
            } else if (!cancelled) {
                control.release(centroid.velocity.x)
            }
        }
        onTranslationChanged: {
            if (!active) return
            control.dragBy(translation.x - lastX)
            lastX = translation.x
        }
        onCanceled: {
            cancelled = true
            control.cancelDrag()
        }
    }
    // Only the scroll steps that the rules claim are taken; the rest scroll the list.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        onWheel: function (wheel) {
            const dx = wheel.pixelDelta.x !== 0 ? -wheel.pixelDelta.x : -wheel.angleDelta.x / 8
            const dy = wheel.pixelDelta.y !== 0 ? -wheel.pixelDelta.y : -wheel.angleDelta.y / 8
            wheel.accepted = control.scrollStep(dx, dy)
        }
    }
}
