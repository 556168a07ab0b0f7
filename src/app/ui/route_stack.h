// RouteStack: the app's navigator. Screens, dialogs and bottom sheets are routes on one stack;
// pushing one gives an operation that ends with the value the route was popped with, or with none
// when it went otherwise (popped without a value, dismissed, removed, cleared back to the first
// route, or the stack went).
//
//     std::optional<QVariant> joined =
//         co_await stack.push(QStringLiteral("JoinPage"), {{"controller", ...}});
//     if (!self) co_return;                                  // the screen may be gone by now
//     auto name = co_await stack.push(QStringLiteral("CreateGroupDialog"), {},
//                                     RouteStack::Kind::Dialog);
//
//     // QML: the route pops itself with its answer (undefined: no answer)
//     onAccepted: routes.closeRoute(routeId, nameField.text)
//
// The first route (the home screen) is given at construction and never pops. The awaiters of a
// route resume inside the call that ends it, after the stack has changed and `changed` has been
// emitted; they check what they hold, as after every wait. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/async/completer.h"
#include "app/async/shared_task.h"

namespace lumavine {

class RouteStack : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    // The routes from the first to the top, each a map of "id", "page", "kind" ("page",
    // "dialog" or "sheet") and "properties".
    Q_PROPERTY(QVariantList routes READ routeList NOTIFY changed)
    Q_PROPERTY(int depth READ depth NOTIFY changed)
    Q_PROPERTY(qint64 currentId READ currentId NOTIFY changed)
public:
    enum class Kind { Page, Dialog, BottomSheet };
    using Result = std::optional<QVariant>;

    struct Route {
        qint64 id = 0;
        QString page;
        QVariantMap properties;
        Kind kind = Kind::Page;
    };

    explicit RouteStack(QString firstPage, QVariantMap firstProperties = {},
                        QObject* parent = nullptr);
    ~RouteStack() override;

    // Puts a route on top; the operation ends when the route goes (see above). `id`, when given,
    // receives the new route's id (for isCurrent and close).
    SharedTask<Result> push(QString page, QVariantMap properties = {}, Kind kind = Kind::Page,
                            qint64* id = nullptr);

    // Pops the top route with `result` (none: ends it with none); false when only the first route
    // is left.
    bool pop(Result result = std::nullopt);
    // Ends the route `id` wherever it lies with `result`; false when no such route is open (it
    // went before, or it is the first route).
    bool close(qint64 id, Result result = std::nullopt);
    // Ends every route above the first with none, the top first.
    void popToFirst();

    bool isCurrent(qint64 id) const { return currentId() == id; }
    bool contains(qint64 id) const;
    const std::vector<Route>& routes() const { return routes_; }
    int depth() const { return static_cast<int>(routes_.size()); }
    qint64 currentId() const { return routes_.back().id; }
    QVariantList routeList() const;

    // For QML: undefined (an invalid QVariant) ends the route with none.
    Q_INVOKABLE bool popRoute(const QVariant& result = QVariant());
    Q_INVOKABLE bool closeRoute(qint64 id, const QVariant& result = QVariant());

signals:
    void changed();

private:
    static Result fromQml(const QVariant& value);
    // Removes the route at `index` (never the first) and ends it with `result`.
    void finish(std::size_t index, Result result);

    std::vector<Route> routes_;
    std::vector<Completer<Result>>
        completers_;  // one per route, in stack order (the first's unused)
    qint64 nextId_ = 1;
};

}  // namespace lumavine
