// The home screen of a set-up app: who you are and whether the connection stands, the actions to
// join and create, the notices, one card per chat space and the left groups' local history. The
// list can always be pulled down; a pull reconnects.
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: face

    required property ScreenContext ctx
    required property HomeFlows flows
    // The left groups' section is open (kept by the screen while it lives).
    property bool leftOpen: false
    readonly property var view: flows.view
    readonly property var engine: ctx.engine
    readonly property var theme: ctx.appearance.theme
    readonly property var colors: theme.colors
    readonly property real pullDistance: 72

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    signal leftOpenToggled()

    // Keeps `model` in step with `groups`, keyed, so that a card (and its slide state) stays with
    // its group when the list changes.
    function syncModel(model, groups, keyOf) {
        const keys = groups.map(keyOf)
        for (let i = model.count - 1; i >= 0; --i) {
            if (keys.indexOf(model.get(i).key) < 0) model.remove(i)
        }
        for (let i = 0; i < groups.length; ++i) {
            const g = groups[i]
            const entry = {
                key: keys[i], storageId: g.storageId, groupId: g.groupId, server: g.server,
                name: g.name, ownerId: g.ownerId
            }
            let at = -1
            for (let j = i; j < model.count; ++j) {
                if (model.get(j).key === keys[i]) { at = j; break }
            }
            if (at < 0) {
                model.insert(i, entry)
            } else {
                if (at !== i) model.move(at, i, 1)
                model.set(i, entry)
            }
        }
    }
    function sync() {
        syncModel(spaces, engine.groups, g => "space-" + g.storageId)
        syncModel(leftGroups, engine.leftGroups,
                  g => "archived-space-" + g.server + "|" + g.groupId)
    }

    ListModel { id: spaces }
    ListModel { id: leftGroups }
    Component.onCompleted: sync()
    Connections {
        target: face.engine
        function onGroupsChanged() { face.sync() }
    }

    HomeAppBar {
        id: bar
        ctx: face.ctx
        width: parent.width
        logoSize: 36

        HomeIconButton {
            objectName: "homeSettingsButton"
            ctx: face.ctx
            tip: face.tr("设置", "Settings")
            onClicked: face.flows.openSettings(false)
        }
    }

    Flickable {
        id: list
        objectName: "homeSpacesList"
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: content.implicitHeight + 32
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        onDragEnded: if (contentY < -face.pullDistance) face.flows.retryConnection()

        HomeSpinner {
            objectName: "homePullIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            y: -list.contentY / 2 - height / 2
            width: 28
            height: 28
            visible: list.contentY < -8
            opacity: Math.min(1, -list.contentY / face.pullDistance)
            color: face.colors.primary
            running: false
            rotation: -list.contentY * 3
        }

        // In a wide window the cards keep the reading measure, centred.
        Column {
            id: content
            x: (list.width - width) / 2
            y: 4
            width: Math.min(list.width - 32, face.theme.readingWidth)
            spacing: 14

            InfoCard {
                objectName: "homeReadOnlyCard"
                ctx: face.ctx
                width: parent.width
                visible: face.view.readOnlyCard
                icon: "history"
                title: face.tr("本机历史 · 只读", "Local history · Read only")
                body: face.tr(
                          "当前无法参与群聊。已有记录保留，发送、录音、表情和邀请已停用。",
                          "Chat participation is currently unavailable. Your history is preserved; sending, recording, reactions, and invites are disabled.")
            }
            HomeButton {
                objectName: "homeGateButton"
                ctx: face.ctx
                kind: "text"
                visible: face.view.readOnlyCard
                text: face.tr("返回更新与验证页面", "Back to updates and verification")
                onClicked: face.flows.showParticipationGate()
            }

            HomeHeader {
                ctx: face.ctx
                width: parent.width
                displayId: face.view.displayId
                online: face.engine.online
            }

            Row {
                width: parent.width
                spacing: 12
                HomeButton {
                    objectName: "homeJoinButton"
                    ctx: face.ctx
                    kind: "tonal"
                    width: (parent.width - parent.spacing) / 2
                    enabled: face.view.joinEnabled
                    text: face.tr("邀请码入群", "Join with code")
                    onClicked: face.flows.join()
                }
                HomeButton {
                    objectName: "homeCreateButton"
                    ctx: face.ctx
                    width: (parent.width - parent.spacing) / 2
                    enabled: face.view.createEnabled
                    text: face.tr("创建群聊", "New group")
                    onClicked: face.flows.create()
                }
            }

            Row {
                objectName: "homeConnectionNotice"
                width: parent.width
                spacing: 4
                visible: face.view.connectionNotice
                InfoCard {
                    ctx: face.ctx
                    width: parent.width - reconnect.width - parent.spacing
                    highlighted: true
                    icon: "warning"
                    title: face.tr("连接提示", "Connection notice")
                    body: face.engine.error
                }
                HomeButton {
                    id: reconnect
                    objectName: "homeReconnectButton"
                    ctx: face.ctx
                    kind: "text"
                    anchors.verticalCenter: parent.verticalCenter
                    text: face.tr("重新连接", "Reconnect")
                    onClicked: face.flows.retryConnection()
                }
            }

            InfoCard {
                objectName: "homePendingLeaveCard"
                ctx: face.ctx
                width: parent.width
                visible: face.view.pendingLeaveCard
                icon: "refresh"
                title: face.tr("退群待确认", "Leaving groups · Pending")
                body: face.tr(face.view.pendingLeaveZh, face.view.pendingLeaveEn)
            }

            Item {
                width: parent.width
                height: sectionTitle.implicitHeight + 6
                Text {
                    id: sectionTitle
                    anchors.bottom: parent.bottom
                    text: face.tr("我的聊天空间", "My chat spaces")
                    color: face.colors.onSurface
                    font.pixelSize: face.theme.textStyles.titleLarge.size
                                   * face.ctx.desktop.textScale
                    font.weight: Font.Bold
                }
                Text {
                    objectName: "homeSpaceCount"
                    anchors.right: parent.right
                    anchors.baseline: sectionTitle.baseline
                    text: String(face.view.spaceCount)
                    color: face.colors.onSurfaceVariant
                    font.pixelSize: 15 * face.ctx.desktop.textScale
                }
            }

            Repeater {
                model: spaces
                HomeSwipeDelete {
                    id: swipe
                    required property string key
                    required property string groupId
                    required property string name
                    required property string ownerId
                    objectName: key
                    ctx: face.ctx
                    flows: face.flows
                    width: content.width
                    HomeSpaceCard {
                        ctx: face.ctx
                        name: swipe.name
                        owned: face.flows.owns(swipe.ownerId)
                        unread: face.engine.unreadGroupIds.indexOf(swipe.groupId) >= 0
                        onTapped: face.flows.openGroup({storageId: swipe.storageId,
                                                        groupId: swipe.groupId})
                    }
                }
            }

            HomeEmptySpaces {
                objectName: "homeEmptyState"
                ctx: face.ctx
                width: parent.width
                visible: face.view.emptyState
            }

            HomeLeftSection {
                objectName: "homeLeftSection"
                ctx: face.ctx
                flows: face.flows
                model: leftGroups
                width: parent.width
                visible: face.view.leftSection
                open: face.leftOpen
                onToggled: face.leftOpenToggled()
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                AppIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "lock"
                    size: 14
                    color: face.colors.onSurfaceVariant
                }
                Text {
                    text: face.tr("聊天内容在本机加密后发送",
                                               "Messages are encrypted on this device before sending")
                    color: face.colors.onSurfaceVariant
                    font.pixelSize: 12 * face.ctx.desktop.textScale
                }
            }
        }
    }
}
