#include "app/ui/accessible_actions.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QtMath>

namespace lumavine {
namespace {

// What assistive technology sees of an AccessibleActions item: a leaf with the item's texts and
// role, placed where the item lies on screen, that lists and runs the item's actions.
class ActionsInterface : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ActionsInterface(AccessibleActions* item) : QAccessibleObject(item) {}

    QWindow* window() const override { return item() ? item()->window() : nullptr; }

    // The nearest ancestor with an interface of its own (the control the item lies over), the
    // window at the root item.
    QAccessibleInterface* parent() const override {
        AccessibleActions* self = item();
        if (!self) return nullptr;
        QQuickWindow* shown = self->window();
        const QQuickItem* root = shown ? shown->contentItem() : nullptr;
        for (QQuickItem* above = self->parentItem(); above; above = above->parentItem()) {
            if (above == root) return QAccessible::queryAccessibleInterface(shown);
            if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(above)) {
                return found;
            }
        }
        return nullptr;
    }
    QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }
    QAccessibleInterface* childAt(int /*x*/, int /*y*/) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override {
        AccessibleActions* self = item();
        if (!self) return {};
        switch (kind) {
            case QAccessible::Name:
                return self->name();
            case QAccessible::Description:
                return self->description();
            default:
                return {};
        }
    }
    QAccessible::Role role() const override {
        AccessibleActions* self = item();
        return self ? static_cast<QAccessible::Role>(self->role()) : QAccessible::NoRole;
    }
    QRect rect() const override {
        AccessibleActions* self = item();
        const QQuickWindow* shown = self ? self->window() : nullptr;
        if (!shown) return {};
        // As Qt Quick places its items: the top left corner rounded, the size cut to whole pixels.
        const QRectF inScene = self->mapRectToScene(QRectF(0, 0, self->width(), self->height()));
        return {shown->mapToGlobal(inScene.topLeft().toPoint()),
                QSize(static_cast<int>(inScene.width()), static_cast<int>(inScene.height()))};
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        AccessibleActions* self = item();
        const QQuickWindow* shown = self ? self->window() : nullptr;
        const QRect area = rect();
        if (!shown || !shown->isVisible() || !self->isVisible() || qFuzzyIsNull(self->opacity()) ||
            area.isEmpty()) {
            state.invisible = true;
        }
        if (shown && !QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size()).intersects(area)) {
            state.offscreen = true;
        }
        if (self && !self->isEnabled()) state.disabled = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) {
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return QAccessibleObject::interface_cast(type);
    }

    QStringList actionNames() const override {
        AccessibleActions* self = item();
        return self ? self->available() : QStringList();
    }
    void doAction(const QString& name) override {
        if (AccessibleActions* self = item()) self->run(name);
    }
    QStringList keyBindingsForAction(const QString& /*name*/) const override { return {}; }

private:
    AccessibleActions* item() const { return qobject_cast<AccessibleActions*>(object()); }
};

QAccessibleInterface* actionsInterface(const QString& /*className*/, QObject* object) {
    // Asked before the Qt Quick factory (the one installed last is asked first), for the most
    // derived class first: the QML type of the item.
    if (auto* item = qobject_cast<AccessibleActions*>(object)) return new ActionsInterface(item);
    return nullptr;
}

void announce(AccessibleActions* item, QAccessible::Event kind) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent event(item, kind);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

AccessibleActions::AccessibleActions(QQuickItem* parent)
    : QQuickItem(parent), role_(QAccessible::Client) {
    static const bool installed = [] {
        QAccessible::installFactory(actionsInterface);
        return true;
    }();
    (void)installed;
}

void AccessibleActions::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    announce(this, QAccessible::NameChanged);
    emit nameChanged();
}

void AccessibleActions::setDescription(const QString& description) {
    if (description == description_) return;
    description_ = description;
    announce(this, QAccessible::DescriptionChanged);
    emit descriptionChanged();
}

void AccessibleActions::setRole(int role) {
    if (role == role_) return;
    role_ = role;
    emit roleChanged();
}

void AccessibleActions::setActions(const QStringList& actions) {
    if (actions == actions_) return;
    actions_ = actions;
    updatePresence();
    announce(this, QAccessible::ActionChanged);
    emit actionsChanged();
}

QStringList AccessibleActions::available() const {
    return isEnabled() ? actions_ : QStringList();
}

bool AccessibleActions::run(const QString& name) {
    const qsizetype index = available().indexOf(name);
    if (index < 0) return false;
    emit triggered(static_cast<int>(index));
    return true;
}

void AccessibleActions::componentComplete() {
    QQuickItem::componentComplete();
    updatePresence();
}

void AccessibleActions::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemEnabledHasChanged) {
        updatePresence();
        announce(this, QAccessible::ActionChanged);
    }
}

void AccessibleActions::updatePresence() {
    // Qt Quick lists an item as a child of its accessible ancestor only while the item's
    // `Accessible` says so; that attached object belongs to QML, so it is reached through the
    // item's QML context (none for an item made in C++: it is never listed).
    QQmlContext* context = isComponentComplete() ? qmlContext(this) : nullptr;
    if (!context) return;
    QQmlProperty ignored(this, QStringLiteral("Accessible.ignored"), context);
    ignored.write(available().isEmpty());
}

}  // namespace lumavine
