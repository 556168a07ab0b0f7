// The desktop's text size reaches every screen: each text of a screen grows with it, and from a
// scale above 1.3 the bubbles take their compact layout.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 720
    height: 860

    Component {
        id: navigatorComponent
        RouteNavigator {}
    }

    TestCase {
        name: "TextScale"
        when: windowShown

        function group(id, name, owner) {
            return {groupId: id, server: "https://relay.test", storageId: "s|" + id, name: name,
                    ownerId: owner || "other", left: false, createdAt: 1}
        }
        function message(id, text, extra) {
            return Object.assign({messageId: id, groupId: "g1", senderId: "d-" + id,
                                  sender: "临时·sender", text: text, createdAt: 1760002200000,
                                  state: "stored", replyTo: "", readByOthers: false,
                                  aliasExpired: false, reactions: [],
                                  voiceDurationMs: 0}, extra || {})
        }
        readonly property var ready: ({ready: true, server: "https://relay.test",
                                       displayName: "临时·abcdef", deviceId: "me", online: true,
                                       participationAllowed: true})

        // The page shown alone in a navigator, on the engine state given.
        function show(page, state, language) {
            const ctx = harness.makeContext(language || "en", "warm", page)
            ctx.engine.update(state)
            const navigator = createTemporaryObject(navigatorComponent, top,
                                                    {ctx: ctx, width: top.width,
                                                     height: top.height})
            verify(navigator !== null)
            waitForRendering(navigator)
            return {ctx: ctx, navigator: navigator}
        }
        // Every text of the tree with its size (emoji glyphs, which are pictures, left out).
        function texts(node, out) {
            if (node.emoji !== undefined)
                return out
            if (node.font !== undefined && node.font.pixelSize > 0 && node.text !== undefined)
                out.push({item: node, size: node.font.pixelSize})
            for (let i = 0; i < node.children.length; ++i)
                texts(node.children[i], out)
            return out
        }

        function test_everyTextOfAScreenFollowsTheDesktopTextSize_data() {
            return [
                {tag: "home, starting", page: "HomeScreen", state: {}},
                {tag: "home, spaces", page: "HomeScreen",
                 state: Object.assign({groups: [group("g1", "Weekend", "me")]}, ready)},
                {tag: "join", page: "JoinScreen", state: ready},
                {tag: "settings", page: "SettingsScreen", state: ready},
                {tag: "chat", page: "ChatScreen",
                 state: Object.assign({
                     activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend",
                                   canSend: true, left: false},
                     members: [{}, {}], isOwner: true, error: "发送失败",
                     messages: [message("m1", "first"),
                                message("m2", "second", {replyTo: "m1"})]
                 }, ready)},
                {tag: "chat, zh", page: "ChatScreen", language: "zh",
                 state: Object.assign({
                     activeGroup: {groupId: "g1", storageId: "s1", name: "周末",
                                   canSend: false, left: false},
                     members: [{}], messages: [message("m1", "你好")]
                 }, ready)},
            ]
        }
        function test_everyTextOfAScreenFollowsTheDesktopTextSize(data) {
            const t = show(data.page, data.state, data.language)
            const before = texts(t.navigator, [])
            verify(before.length >= 3, "texts found: " + before.length)
            harness.setTextScale(t.ctx, 2)
            for (const entry of before) {
                if (entry.item.font === undefined)
                    continue  // a delegate the view let go
                compare(entry.item.font.pixelSize, entry.size * 2,
                        (entry.item.objectName || String(entry.item)) + " \"" + entry.item.text
                        + "\"")
            }
        }

        function test_bubblesTurnCompactAboveATextSizeOf1_3_data() {
            return [
                {tag: "1.0", scale: 1.0, compact: false},
                {tag: "1.3", scale: 1.3, compact: false},
                {tag: "1.35", scale: 1.35, compact: true},
                {tag: "2.0", scale: 2.0, compact: true},
            ]
        }
        function test_bubblesTurnCompactAboveATextSizeOf1_3(data) {
            const t = show("ChatScreen", Object.assign({
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}],
                messages: [message("m1", "first", {reactions: [{emoji: "😂", count: 2,
                                                                mine: false}]})]
            }, ready))
            harness.setTextScale(t.ctx, data.scale)
            let bubble = null
            tryVerify(() => {
                const card = findChild(t.navigator, "message-card-m1")
                bubble = card
                while (bubble !== null && bubble.compact === undefined)
                    bubble = bubble.parent
                return bubble !== null
            })
            compare(bubble.compact, data.compact)
            // The wide window leaves room for the wide layout: only the text size decides.
            verify(bubble.maxWidth >= 275)
        }
    }
}
