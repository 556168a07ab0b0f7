/*
 * Pairs each route with a completer at the same index of a second vector, so every push and
 * removal changes both vectors together. A push hands out the new completer's task; a removal
 * takes the completer out, shrinks both vectors, emits `changed` and only then completes it.
 * Awaiters can therefore push or pop again from inside that call without disturbing a removal in
 * progress. Ids count up from 1 and are not reused, so an id kept after its route went matches no
 * later route.
 */
#include "app/ui/route_stack.h"

#include <QDebug>
#include <algorithm>
#include <exception>
#include <utility>

namespace lumavine {
namespace {

QString kindName(RouteStack::Kind kind) {
    switch (kind) {
        case RouteStack::Kind::Dialog:
            return QStringLiteral("dialog");
        case RouteStack::Kind::BottomSheet:
            return QStringLiteral("sheet");
        case RouteStack::Kind::Page:
            break;
    }
    return QStringLiteral("page");
}

}  // namespace

RouteStack::RouteStack(QString firstPage, QVariantMap firstProperties, QObject* parent)
    : QObject(parent) {
    routes_.push_back(
        Route{nextId_++, std::move(firstPage), std::move(firstProperties), Kind::Page});
    // Index 0 needs a completer too, though nobody awaits it: without it every later index would
    // be off by one.
    completers_.emplace_back();
}

RouteStack::~RouteStack() {
    // Awaiters resume with none; the stack they might look at is already down to its first route.
    try {
        std::vector<Completer<Result>> open(std::make_move_iterator(completers_.begin() + 1),
                                            std::make_move_iterator(completers_.end()));
        routes_.resize(1);
        completers_.resize(1);
        for (auto it = open.rbegin(); it != open.rend(); ++it) it->complete(Result());
    } catch (const std::exception& e) {
        qWarning() << "routes left open when the navigator went:" << e.what();
    }
}

SharedTask<RouteStack::Result> RouteStack::push(QString page, QVariantMap properties, Kind kind,
                                                qint64* id) {
    const qint64 routeId = nextId_++;
    routes_.push_back(Route{routeId, std::move(page), std::move(properties), kind});
    completers_.emplace_back();
    if (id != nullptr) *id = routeId;
    // Taken before `changed`: a slot that pushes or pops would leave another route's completer at
    // the back.
    auto task = completers_.back().task();
    emit changed();
    return task;
}

bool RouteStack::pop(Result result) {
    if (routes_.size() < 2) return false;
    finish(routes_.size() - 1, std::move(result));
    return true;
}

bool RouteStack::close(qint64 id, Result result) {
    // Starting past the first route makes its id count as not found. With ids 1, 2, 3, closing 2
    // finishes index 1 and 3 stays current.
    const auto found = std::find_if(routes_.begin() + 1, routes_.end(),
                                    [id](const Route& route) { return route.id == id; });
    if (found == routes_.end()) return false;
    finish(static_cast<std::size_t>(found - routes_.begin()), std::move(result));
    return true;
}

void RouteStack::popToFirst() {
    if (routes_.size() < 2) return;
    std::vector<Completer<Result>> open(std::make_move_iterator(completers_.begin() + 1),
                                        std::make_move_iterator(completers_.end()));
    routes_.resize(1);
    completers_.resize(1);
    emit changed();
    // The loop runs over the local vector, so a route pushed by a resumed awaiter stays open.
    for (auto it = open.rbegin(); it != open.rend(); ++it) it->complete(Result());
}

bool RouteStack::contains(qint64 id) const {
    return std::any_of(routes_.begin(), routes_.end(),
                       [id](const Route& route) { return route.id == id; });
}

QVariantList RouteStack::routeList() const {
    QVariantList list;
    for (const Route& route : routes_) {
        list.append(QVariantMap{{QStringLiteral("id"), route.id},
                                {QStringLiteral("page"), route.page},
                                {QStringLiteral("kind"), kindName(route.kind)},
                                {QStringLiteral("properties"), route.properties}});
    }
    return list;
}

bool RouteStack::popRoute(const QVariant& result) {
    return pop(fromQml(result));
}

bool RouteStack::closeRoute(qint64 id, const QVariant& result) {
    return close(id, fromQml(result));
}

RouteStack::Result RouteStack::fromQml(const QVariant& value) {
    // An empty string or false is still a valid QVariant and so counts as an answer.
    if (!value.isValid()) return std::nullopt;
    return value;
}

void RouteStack::finish(std::size_t index, Result result) {
    // Moved out first, since the erase below destroys the slot and shifts the later ones down.
    Completer<Result> done = std::move(completers_[index]);
    const auto offset = static_cast<std::ptrdiff_t>(index);
    routes_.erase(routes_.begin() + offset);
    completers_.erase(completers_.begin() + offset);
    emit changed();
    done.complete(std::move(result));
}

}  // namespace lumavine
