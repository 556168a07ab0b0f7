// ChatControllerAdapter: the screens' ChatEngineAdapter over the app's ChatController. It takes a
// snapshot of the engine's state at construction and after each of its change notifications, and
// announces each with one `changed`. Operations hold the engine, not the adapter, while they wait.
//
//     ChatControllerAdapter adapter(engine);   // engine: std::shared_ptr<ChatController>
//     view.rootContext()... app.engine        // QuillBayApp exposes it as "engine"
//
// Groups are named by storage id; one that is no longer listed (gone meanwhile) fails the
// operation quietly, like a connection that changed. An invite travels to QML as a map whose
// "link" the join takes back.
#pragma once

#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/ui/chat_engine_adapter.h"

namespace lumavine {

class ChatController;
struct Group;

class ChatControllerAdapter final : public ChatEngineAdapter {
    Q_OBJECT
public:
    explicit ChatControllerAdapter(std::shared_ptr<ChatController> engine,
                                   QObject* parent = nullptr);
    ~ChatControllerAdapter() override;

    // The engine's state as the adapter shows it.
    static QVariantMap snapshot(ChatController& engine);
    static QVariantMap groupMap(const ChatController& engine, const Group& group);

protected:
    SharedTask<QVariant> perform(Op op, const QVariantList& args) override;

private:
    static QCoro::Task<QVariant> run(std::shared_ptr<ChatController> engine, Op op,
                                     QVariantList args);

    std::shared_ptr<ChatController> engine_;
};

}  // namespace lumavine
