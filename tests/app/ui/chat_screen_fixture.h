// The chat the chat screen tests show, and what they do with it: the group "周末出走计划"
// (s-weekend on https://relay.test) open with two of its members online over direct routes, the
// messages a test gives; its list brought to rest, the reaction picker, the voice bubbles and the
// voice sheet; and the screenshot render over that chat.
//
//     showChat(h, {chatMessage("m1", "临时·k3p9qa", "Hi"),
//                  chatMessage("v1", "临时·k3p9qa", "", {{"voiceDurationMs", 4200}})});
//     const std::vector<ChatShot> shots = {{"chat-voice", "ChatScreen", voiceStates}};
//     expectShotsKeepTheTextRulesAndRepeat(shots, chatShotRender(chatState));
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QMetaObject>
#include <QQuickItem>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <utility>

#include "app/ui/chat_flow.h"
#include "app/ui/chat_list_follower.h"
#include "app/ui/voice_bubble.h"
#include "app/ui/voice_composer.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"
#include "support/test_support.h"

namespace lumavine::test {

inline const QString kChatServer = QStringLiteral("https://relay.test");
inline const QString kChatStorage = QStringLiteral("s-weekend");

// The process-wide recent emoji live below XDG_DATA_HOME: a test that picks reactions gives them a
// folder of its own, as `const bool kPrivateDataHome = usePrivateDataHome();` before its tests.
inline bool usePrivateDataHome() {
    static const TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.path().string()));
    return true;
}

// `map` with the fields of `extra` put in (replaced where it has them).
inline QVariantMap withFields(QVariantMap map, const QVariantMap& extra) {
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) map.insert(it.key(), it.value());
    return map;
}

// A stored text message of the chat from `sender` (a temporary ID), at 09:30 and on whatever the
// zone, so that every render of one machine gives the same pixels; `extra` sets the other fields
// (state, replyTo, reactions, voiceDurationMs, ...).
inline QVariantMap chatMessage(const char* id, const char* sender, const char* text,
                               const QVariantMap& extra = {}) {
    return withFields({{"messageId", QString::fromLatin1(id)},
                       {"groupId", QStringLiteral("g-weekend")},
                       {"senderId", QStringLiteral("d-") + QString::fromUtf8(sender)},
                       {"sender", QString::fromUtf8(sender)},
                       {"text", QString::fromUtf8(text)},
                       {"createdAt", qint64(1760002200000)},
                       {"state", QStringLiteral("stored")},
                       {"replyTo", QString()},
                       {"readByOthers", false},
                       {"aliasExpired", false},
                       {"reactions", QVariantList()},
                       {"voiceDurationMs", 0}},
                      extra);
}

// One emoji's chip under a message.
inline QVariantMap reaction(const char* emoji, int count, bool mine) {
    return {{"emoji", QString::fromUtf8(emoji)}, {"count", count}, {"mine", mine}};
}

// Two messages of another member; the second ("m2") carries `reactions`.
inline QVariantList reactedMessages(const QVariantList& reactions) {
    return {chatMessage("m1", "临时·k3p9qa", "周六早上八点在地铁站集合，记得带水和防晒。"),
            chatMessage("m2", "临时·k3p9qa", "Sounds good — see you there. Who brings the map?",
                        {{"reactions", reactions}})};
}

// The open group, where this device may send; `extra` sets other fields (ownerId, left, ...).
inline QVariantMap chatGroup(const QVariantMap& extra = {}) {
    return withFields({{"groupId", QStringLiteral("g-weekend")},
                       {"storageId", kChatStorage},
                       {"server", kChatServer},
                       {"name", QString::fromUtf8("周末出走计划")},
                       {"left", false},
                       {"canSend", true}},
                      extra);
}

// The engine's state with the chat open and `messages` in it; `extra` sets other keys of the
// state (isOwner, more members, another connection report, ...).
inline void showChat(ScreenHarness& h, const QVariantList& messages,
                     const QVariantMap& extra = {}) {
    h.fake().update(withFields(
        {{"ready", true},
         {"server", kChatServer},
         {"displayName", QString::fromUtf8("临时·abcdef")},
         {"activeGroup", chatGroup()},
         {"members", QVariantList{QVariantMap{}, QVariantMap{}}},
         {"activeOnlineCount", 2},
         {"participationAllowed", true},
         {"connectionReport", QVariantMap{{"signaling", true}, {"direct", 1}, {"relay", 0}}},
         {"messages", messages}},
        extra));
}

// The chat list's follower below the loaded screen, or null.
inline ChatListFollower* followerOf(ScreenHarness& h) {
    return h.root()->property("follower").value<ChatListFollower*>();
}

// The list's scroll tasks run frame by frame until they rest (bounded), so that every render
// shows the same place. Measuring the rows built may move the list again: a few frames run beyond
// the last task.
inline void restList(ScreenHarness& h) {
    ChatListFollower* follower = followerOf(h);
    ASSERT_NE(follower, nullptr);
    h.settle();
    for (int frame = 0; frame < 300 && (frame < 30 || follower->needsFrames()); ++frame) {
        follower->advance(16);
        h.settle();
    }
}

// The list scrolled to its newest message and at rest.
inline void restAtLatest(ScreenHarness& h) {
    ChatListFollower* follower = followerOf(h);
    ASSERT_NE(follower, nullptr);
    follower->scheduleLatestScroll(kChatStorage, follower->scrollGeneration());
    restList(h);
}

// The chat screen's flow below `item` (the navigator's routes hold it in their own items).
inline ChatFlow* chatFlow(QQuickItem* item) {
    if (auto* flow = item->property("flow").value<ChatFlow*>()) return flow;
    for (QQuickItem* child : item->childItems()) {
        if (ChatFlow* flow = chatFlow(child)) return flow;
    }
    return nullptr;
}

// The reaction picker as a long press on "m2" opens it (through the chat's flow), searching
// `query`.
inline void openReactionPicker(ScreenHarness& h, const QString& query) {
    ChatFlow* flow = chatFlow(h.root());
    ASSERT_NE(flow, nullptr);
    flow->pickReaction(QStringLiteral("m2"));
    h.settle();
    QQuickItem* field = h.waitForItem(QStringLiteral("dataEmojiSearch"));
    ASSERT_NE(field, nullptr);
    field->setProperty("text", query);
    h.settle();
}

// The voice bubble of `messageId` below `item`, or null. The list's delegates are reached through
// the visual tree, not as QObject children.
inline VoiceBubble* voiceBubbleBelow(QQuickItem* item, const QString& messageId) {
    for (auto* bubble : item->findChildren<VoiceBubble*>(Qt::FindDirectChildrenOnly)) {
        if (bubble->messageId() == messageId) return bubble;
    }
    for (QQuickItem* child : item->childItems()) {
        if (VoiceBubble* found = voiceBubbleBelow(child, messageId)) return found;
    }
    return nullptr;
}

// The composer of the voice sheet over the chat screen `h` shows, or null while no sheet is open.
inline VoiceComposer* voiceComposerOf(ScreenHarness& h) {
    auto* overlay = h.root()->property("voiceSheet").value<QObject*>();
    auto* sheet = overlay ? overlay->property("sheet").value<QObject*>() : nullptr;
    return sheet ? sheet->property("composer").value<VoiceComposer*>() : nullptr;
}

// A shot over the chat: the module type `type` loaded, then `prepare`; `cleanup`, when set, runs
// after the shot and ends what the shot left open.
struct ChatShot {
    const char* name;
    const char* type;
    std::function<void(ScreenHarness&)> prepare;
    std::function<void(ScreenHarness&)> cleanup = nullptr;
};

// The render of expectShotsKeepTheTextRulesAndRepeat for chat shots: a fresh harness whose first
// route is the chat, the engine state that `state` sets, the shot's type loaded at the size and
// settled, its `prepare`; the text and layout problems when asked, and the image.
inline auto chatShotRender(std::function<void(ScreenHarness&)> state) {
    return [state = std::move(state)](const ChatShot& shot, const QString& language,
                                      const QString& palette, QSize size,
                                      QStringList* problems) -> QImage {
        ScreenHarness h(language, palette, QStringLiteral("ChatScreen"));
        state(h);
        if (h.load(QString::fromLatin1(shot.type), {}, size) == nullptr) return {};
        h.settle();
        shot.prepare(h);
        h.settle();
        if (problems) *problems = h.textProblems() + h.layoutProblems(wideBars());
        QImage image = h.shot(QString::fromLatin1(shot.name));
        if (shot.cleanup) shot.cleanup(h);
        return image;
    };
}

}  // namespace lumavine::test
