// FakeChatEngineAdapter: the screens' engine adapter for tests and screenshots. Its state is set
// by the test, key by key (the property names, as ChatEngineAdapter::defaultState lists them); each
// call of an operation is recorded with its arguments and ends as scripted.
//
//     FakeChatEngineAdapter engine;
//     engine.update({{"ready", true}, {"server", "https://relay.test"}, {"displayName",
//     "临时·abcdef"}}); engine.scriptFailure("createGroup", "群名称需要 1～60 个字符");   // the
//     next createGroup fails
//     ...                                                               // the screen runs its flow
//     engine.resolve(0, QVariantMap{{"storageId", "..."}});              // a waiting call ends
//
// From QML the same is reached as `engine.update({...})`, `engine.calls`, `engine.resolve(i, v)`.
// A call without a scripted outcome waits until `resolve` or `reject` ends it. The immediate
// operations (showParticipationGate, viewLocalHistory, clearError, consumeNotification,
// setChatVisibility, markMessagesVisible) are
// recorded and end at once; the fake changes no state by itself. A failure is a format error with
// the given text (shown as it is), or when `silent` the engine's quiet "connection changed".
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <deque>
#include <map>
#include <vector>

#include "app/async/completer.h"
#include "app/ui/chat_engine_adapter.h"

namespace lumavine::test {

class FakeChatEngineAdapter final : public ChatEngineAdapter {
    Q_OBJECT
    // The calls in order, each {name, args, done}.
    Q_PROPERTY(QVariantList calls READ callList NOTIFY callsChanged)
public:
    struct Call {
        Op op;
        QString name;
        QVariantList args;
        Completer<QVariant> done;
    };

    explicit FakeChatEngineAdapter(QObject* parent = nullptr);
    ~FakeChatEngineAdapter() override;

    // Sets one key of the state (false, with a warning, for a key the state has not).
    Q_INVOKABLE bool set(const QString& key, const QVariant& value);
    // Sets several keys with one `changed`; nothing changes when one key is unknown.
    Q_INVOKABLE bool update(const QVariantMap& values);

    // The next call of the operation `name` (as operationName gives it) ends with this outcome.
    Q_INVOKABLE void scriptResult(const QString& name, const QVariant& value = QVariant());
    Q_INVOKABLE void scriptFailure(const QString& name, const QString& text, bool silent = false);
    // Ends the waiting call `index`; false when it has ended already or does not exist.
    Q_INVOKABLE bool resolve(int index, const QVariant& value = QVariant());
    Q_INVOKABLE bool reject(int index, const QString& text, bool silent = false);
    // How many calls of `name` were made.
    Q_INVOKABLE int callCount(const QString& name) const;
    // The index of the latest call of `name`, -1 when there is none.
    Q_INVOKABLE int lastCall(const QString& name) const;

    const std::vector<Call>& calls() const { return calls_; }
    QVariantList callList() const;

signals:
    void callsChanged();

protected:
    SharedTask<QVariant> perform(Op op, const QVariantList& args) override;

private:
    struct Outcome {
        bool ok = true;
        QVariant value;
        QString text;
        bool silent = false;
    };
    static std::exception_ptr failure(const QString& text, bool silent);

    std::vector<Call> calls_;
    std::map<QString, std::deque<Outcome>> scripts_;
};

}  // namespace lumavine::test
