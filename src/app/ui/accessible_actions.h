// AccessibleActions: named actions for assistive technology, which QML's `Accessible` cannot give
// (it has only the standard ones: press, toggle, increase, ...). The item lies over a control
// (usually filling it) and shows itself to assistive technology with its own name, description
// and role and the listed actions; running an action emits `triggered` with its index. QML, under
// "Lumavine.Ui":
//
//     AccessibleActions {
//         anchors.fill: parent
//         name: card.title
//         role: Accessible.ListItem
//         actions: canReply ? [tr("引用消息", "Reply to message")] : []
//         onTriggered: (index) => flow.quote(messageId)
//     }
//
// With no actions, or while disabled, it stays out of the accessible tree. In the tree it is a
// child of its nearest accessible ancestor (the control) and has no children of its own: the
// control keeps its own name, role and children.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QQuickItem>
#include <QString>
#include <QStringList>

namespace lumavine {

class AccessibleActions : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY descriptionChanged)
    // A QAccessible::Role (in QML the values of `Accessible`, e.g. Accessible.Button).
    Q_PROPERTY(int role READ role WRITE setRole NOTIFY roleChanged)
    // The names of the actions, in the app's language; assistive technology runs one by its name.
    Q_PROPERTY(QStringList actions READ actions WRITE setActions NOTIFY actionsChanged)
public:
    explicit AccessibleActions(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QString description() const { return description_; }
    void setDescription(const QString& description);
    int role() const { return role_; }
    void setRole(int role);
    QStringList actions() const { return actions_; }
    void setActions(const QStringList& actions);

    // The actions assistive technology may run now: none while disabled.
    QStringList available() const;
    // Runs the available action named `name` (emits `triggered`); false when there is none.
    bool run(const QString& name);

signals:
    void nameChanged();
    void descriptionChanged();
    void roleChanged();
    void actionsChanged();
    void triggered(int index);

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Shows the item to assistive technology while it has actions to offer, hides it otherwise.
    void updatePresence();

    QString name_;
    QString description_;
    int role_;
    QStringList actions_;
};

}  // namespace lumavine
