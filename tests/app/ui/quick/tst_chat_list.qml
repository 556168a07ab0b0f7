// The chat list's model and follower as QML makes and reads them: rows with their roles from the
// fake engine, measured heights, following to the newest message and the seen-message report.
import QtQuick
import QtTest
import Lumavine.Ui

TestCase {
    id: test
    name: "ChatList"
    width: 300
    height: 300
    when: windowShown
    visible: true

    Component {
        id: listComponent
        Item {
            id: pair
            property alias messages: messages
            property alias follower: follower
            required property var ctx
            ChatMessageModel {
                id: messages
                engine: pair.ctx.engine
            }
            ChatListFollower {
                id: follower
                model: messages
                engine: pair.ctx.engine
                viewportHeight: 300
                estimatedRowHeight: 80
            }
        }
    }

    // A ListView placed by the follower, as the chat screen places it: the follower says which
    // row is at the top and how far in; the delegates report their heights.
    Component {
        id: viewComponent
        Item {
            id: root
            width: 300
            height: 300
            property alias messages: messages
            property alias follower: follower
            property alias list: list
            required property var ctx
            ChatMessageModel {
                id: messages
                engine: root.ctx.engine
            }
            ChatListFollower {
                id: follower
                model: messages
                engine: root.ctx.engine
                viewportHeight: list.height
                estimatedRowHeight: 100
                spacing: list.spacing
                bottomPadding: list.bottomMargin
                // After the current step, as the chat screen does it: never while a delegate
                // that reported its height is still being created.
                function place() {
                    if (list.moving || anchorRow < 0)
                        return
                    list.positionViewAtIndex(anchorRow, ListView.Beginning)
                    list.contentY += anchorDelta
                }
                onOffsetChanged: Qt.callLater(place) // qmllint disable type
            }
            ListView {
                id: list
                anchors.fill: parent
                model: messages
                spacing: 8
                bottomMargin: 20
                onMovementStarted: follower.userScrollStarted()
                onMovementEnded: follower.userScrollEnded()
                onContentYChanged: {
                    if (!moving)
                        return
                    const row = indexAt(0, contentY)
                    const item = itemAtIndex(row)
                    if (item)
                        follower.userScrollToAnchor(row, contentY - item.y)
                }
                delegate: Rectangle {
                    required property int index
                    required property string messageId
                    objectName: "row-" + messageId
                    width: ListView.view.width
                    height: 60 + (Number(messageId.slice(1)) * 37) % 141
                    Component.onCompleted: follower.setRowHeight(messageId, height)
                    onHeightChanged: follower.setRowHeight(messageId, height)
                }
            }
        }
    }

    function test_aListViewPlacedByTheFollower() {
        const ctx = harness.makeContext("en", "warm")
        const rows = []
        for (let i = 0; i < 500; ++i)
            rows.push(message(i))
        ctx.engine.update({deviceId: "me", activeGroup: {storageId: "s1"}, messages: rows})
        const view = createTemporaryObject(viewComponent, test, {ctx: ctx})
        verify(view !== null)
        const follower = view.follower
        const list = view.list
        function run() {
            for (let frame = 0; frame < 200 && follower.needsFrames; ++frame) {
                follower.advance(16)
                wait(0)
            }
            verify(!follower.needsFrames)
        }
        function screenY(id) {
            const item = findChild(list.contentItem, "row-" + id)
            verify(item !== null, id)
            return item.y - list.contentY
        }
        run()
        // The newest bubble rests 20 pixels above the bottom.
        const last = findChild(list.contentItem, "row-m499")
        fuzzyCompare(screenY("m499") + last.height, list.height - 20, 1)

        // The user drags the list back into history: following stops, and the follower knows
        // which row the view shows at its top.
        mouseDrag(list, 150, 40, 0, 220)
        tryVerify(() => !list.moving, 5000)
        verify(!follower.followLatest)
        const top = list.indexAt(0, list.contentY)
        compare(follower.anchorRow, top)
        fuzzyCompare(follower.anchorDelta, list.contentY - list.itemAtIndex(top).y, 1)
        const topId = view.messages.messageIdAt(top)
        const reading = screenY(topId)
        rows.push(message(950))
        ctx.engine.update({messages: rows})
        run()
        fuzzyCompare(screenY(topId), reading, 1)
        rows.pop()
        ctx.engine.update({messages: rows})
        run()

        // Locate a message far above: the view shows it 35 % down.
        verify(follower.openReply("m40", "s1"))
        run()
        const found = findChild(list.contentItem, "row-m40")
        const at = screenY("m40")
        fuzzyCompare(at, 0.35 * (list.height - found.height), 1)

        // Messages arrive above and below while the user reads there: the message stays put.
        rows.splice(10, 0, message(900))
        rows.push(message(901))
        ctx.engine.update({messages: rows})
        run()
        fuzzyCompare(screenY("m40"), at, 1)
    }

    function message(i) {
        return {messageId: "m" + i, groupId: "g1", senderId: i % 2 ? "me" : "dev-b",
                sender: "临时·s" + i, text: "text " + i, createdAt: 0, state: "p2p",
                replyTo: i === 5 ? "m1" : "", readByOthers: i === 3, aliasExpired: false,
                reactions: i === 2 ? [{emoji: "👍", count: 2, mine: false}] : [],
                voiceDurationMs: 0}
    }

    function test_rowsFollowingAndReports() {
        const ctx = harness.makeContext("en", "warm")
        const rows = []
        for (let i = 0; i < 10; ++i)
            rows.push(message(i))
        ctx.engine.update({deviceId: "me", activeGroup: {storageId: "s1"}, messages: rows})
        const list = createTemporaryObject(listComponent, test, {ctx: ctx})
        verify(list !== null)
        const messages = list.messages
        const follower = list.follower
        compare(messages.count, 10)
        compare(messages.storageId, "s1")
        compare(messages.get(5).replyText, "text 1")
        compare(messages.get(3).delivery, "read")
        compare(messages.get(2).reactionsSummary, "👍 2")
        compare(messages.get(1).own, true)
        compare(messages.get(1).senderDisplay, "s1")
        compare(messages.message("m4").text, "text 4")

        compare(follower.contentHeight, 10 * 80 + 20)
        for (let frame = 0; frame < 60 && follower.needsFrames; ++frame) {
            for (let row = follower.rowAt(follower.offset - 300);
                 row <= follower.rowAt(follower.offset + 600); ++row)
                follower.setRowHeight(messages.messageIdAt(row), 100)
            follower.advance(16)
        }
        verify(!follower.needsFrames)
        verify(follower.atActualBottom())
        compare(follower.lastVisibleRow, 9)
        const seen = ctx.engine.calls.filter(c => c.name === "markMessagesVisible")
        verify(seen.length > 0)
        compare(seen[seen.length - 1].args[1], ["m7", "m8", "m9"])
    }
}
