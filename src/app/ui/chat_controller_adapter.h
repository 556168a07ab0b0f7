// ChatControllerAdapter: the screens' ChatEngineAdapter over the app's ChatController. It takes a
// snapshot of the engine's state at construction and after each of its change notifications, and
// announces each with one `changed`. Operations hold the engine, not the adapter, while they wait.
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

#include <qcoro/qcorotask.h>

#include "app/ui/chat_engine_adapter.h"

namespace lumavine {

class AppActions;
class ChatController;
struct Group;

class ChatControllerAdapter final : public ChatEngineAdapter {
    Q_OBJECT
public:
    explicit ChatControllerAdapter(std::shared_ptr<ChatController> engine,
                                   std::shared_ptr<const AppActions> actions = nullptr,
                                   QObject* parent = nullptr);
    ~ChatControllerAdapter() override;

    // The engine's state as the adapter shows it.
    static QVariantMap snapshot(ChatController& engine);
    static QVariantMap groupMap(const ChatController& engine, const Group& group);

protected:
    SharedTask<QVariant> perform(Op op, const QVariantList& args) override;

private:
    static QCoro::Task<QVariant> run(std::shared_ptr<ChatController> engine,
                                     std::shared_ptr<const AppActions> actions, Op op,
                                     QVariantList args);

    std::shared_ptr<ChatController> engine_;
    std::shared_ptr<const AppActions> actions_;
};

}  // namespace lumavine
