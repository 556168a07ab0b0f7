// ChatControllerAdapter: the screens' ChatEngineAdapter over the app's ChatController. It takes a
// snapshot of the engine's state at construction and after each of its change notifications, and
// announces each part that changed (see ChatEngineAdapter). A message's map is made once and kept
// while the engine shows the message unchanged, so one new message in a long chat makes one map
// and the message list compares quickly. Operations hold the engine, not the adapter, while they
// wait.
//
//     ChatControllerAdapter adapter(engine);   // engine: std::shared_ptr<ChatController>
//     ChatControllerAdapter adapter(engine, std::make_shared<AppActions>(messenger));
//     view.rootContext()... app.engine        // QuillBayApp exposes it as "engine"
//
// Groups are named by storage id; one that is no longer listed (gone meanwhile) fails the
// operation quietly, like a connection that changed. An invite travels to QML as a map whose
// "link" the join takes back. Opening the download page goes to the host through AppActions;
// without them it fails as a host without a handler does.
#pragma once

#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/ui/chat_engine_adapter.h"

namespace lumavine {

class AppActions;
class ChatController;
struct ChatMessage;
struct Group;

// The maps of a message list, kept between snapshots: a message equal to the one at its place
// before keeps its map (the list shares it), the others get new ones.
class MessageMaps {
public:
    MessageMaps();
    ~MessageMaps();
    MessageMaps(const MessageMaps&) = delete;
    MessageMaps& operator=(const MessageMaps&) = delete;

    // The maps of `messages` in their order.
    const QVariantList& update(const std::vector<ChatMessage>& messages);

private:
    std::vector<ChatMessage> messages_;
    QVariantList maps_;
};

class ChatControllerAdapter final : public ChatEngineAdapter {
    Q_OBJECT
public:
    explicit ChatControllerAdapter(std::shared_ptr<ChatController> engine,
                                   std::shared_ptr<const AppActions> actions = nullptr,
                                   QObject* parent = nullptr);
    ~ChatControllerAdapter() override;

    // The engine's state as the adapter shows it; `maps` (none: all made anew) keeps the message
    // maps between snapshots.
    static QVariantMap snapshot(ChatController& engine, MessageMaps* maps = nullptr);
    static QVariantMap groupMap(const ChatController& engine, const Group& group);

protected:
    SharedTask<QVariant> perform(Op op, const QVariantList& args) override;

private:
    static QCoro::Task<QVariant> run(std::shared_ptr<ChatController> engine,
                                     std::shared_ptr<const AppActions> actions, Op op,
                                     QVariantList args);

    std::shared_ptr<ChatController> engine_;
    std::shared_ptr<const AppActions> actions_;
    std::unique_ptr<MessageMaps> maps_;
};

}  // namespace lumavine
