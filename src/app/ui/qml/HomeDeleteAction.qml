// The delete action behind a home screen card, in the error colours: a bin and "Delete", or a
// small spinner and "Deleting" while the deletion runs. It takes input, and shows to assistive
// technology, only while `reachable`.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: action

    required property ScreenContext ctx
    property bool busy: false
    property bool reachable: false
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    signal activated()

    color: colors.error
    radius: 20

    Accessible.role: Accessible.Button
    Accessible.name: tr("删除聊天空间", "Delete chat space")
    Accessible.ignored: !reachable
    Accessible.onPressAction: if (reachable) action.activated()

    Column {
        anchors.centerIn: parent
        spacing: 6

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 22
            height: 22
            HomeBinIcon {
                anchors.fill: parent
                visible: !action.busy
                color: action.colors.onError
            }
            HomeSpinner {
                anchors.centerIn: parent
                width: 18
                height: 18
                visible: action.busy
                color: action.colors.onError
                running: action.busy && !action.ctx.desktop.reducedAnimations
                paused: action.ctx.covered
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: action.busy ? action.tr("删除中", "Deleting")
                              : action.tr("删除", "Delete")
            color: action.colors.onError
            font.pixelSize: 13 * action.ctx.desktop.textScale
            font.weight: Font.DemiBold
        }
    }

    TapHandler {
        enabled: action.reachable
        onTapped: action.activated()
    }
    // The keyboard reaches it once the card has opened it (see HomeSwipeDelete).
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && !action.busy) action.activated() }
    Keys.onReturnPressed: if (!action.busy) action.activated()
    Keys.onEnterPressed: if (!action.busy) action.activated()
    FocusRing {
        colors: action.colors
        gap: -3
    }
}
