// What the end-to-end tests of the screens do and read on an app's window as a user would: find
// the items that show a message, create a group from the home screen, join one from the join
// screen, and send from the composer. The steps fail the test (gtest's fatal failures) when the
// screen does not come; wrap them in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <chrono>

#include "support/screen_harness.h"

namespace lumavine::test {

// The first visible item whose object name starts with `prefix` and whose text is `text`.
inline QQuickItem* itemWithText(QQuickItem* item, const QString& prefix, const QString& text) {
    if (!item->isVisible()) return nullptr;
    if (item->objectName().startsWith(prefix) && item->property("text").toString() == text) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = itemWithText(child, prefix, text)) return found;
    }
    return nullptr;
}

// The visible items named `name` below `item`, as texts.
inline QStringList textsOf(QQuickItem* item, const QString& name) {
    QStringList texts;
    if (!item->isVisible()) return texts;
    if (item->objectName() == name) texts << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) texts << textsOf(child, name);
    return texts;
}

// The id of the shown message whose text is `body`; empty when none is shown.
inline QString messageIdOf(QQuickItem* root, const QString& body) {
    const QString prefix = QStringLiteral("dataBody-");
    const QQuickItem* text = itemWithText(root, prefix, body);
    return text == nullptr ? QString() : text->objectName().mid(prefix.size());
}

// A new group named `name` made with the home screen's button and dialog; the app lands in its
// chat.
inline void createGroupFromHome(ScreenHarness& h, const QString& name) {
    using namespace std::chrono_literals;
    QQuickItem* create = h.waitForItem(QStringLiteral("homeCreateButton"));
    ASSERT_NE(create, nullptr);
    h.click(create);
    QQuickItem* field = h.waitForItem(QStringLiteral("dataGroupNameField"));
    ASSERT_NE(field, nullptr);
    h.click(field);
    h.type(name);
    ASSERT_EQ(field->property("text").toString(), name);
    QQuickItem* confirm = h.waitForItem(QStringLiteral("homeConfirmButton"));
    ASSERT_NE(confirm, nullptr);
    h.click(confirm);
    ASSERT_NE(h.waitForItem(QStringLiteral("dataComposerField"), 20s), nullptr);
}

// The invite typed into the join screen opened from home; the app lands in the group's chat.
inline void joinFromHome(ScreenHarness& h, const QString& invite) {
    using namespace std::chrono_literals;
    QQuickItem* join = h.waitForItem(QStringLiteral("homeJoinButton"));
    ASSERT_NE(join, nullptr);
    h.click(join);
    QQuickItem* field = h.waitForItem(QStringLiteral("dataInviteField"));
    ASSERT_NE(field, nullptr);
    h.click(field);
    h.type(invite);
    QQuickItem* confirm = h.waitForItem(QStringLiteral("joinButton"));
    ASSERT_NE(confirm, nullptr);
    h.click(confirm);
    ASSERT_NE(h.waitForItem(QStringLiteral("dataComposerField"), 20s), nullptr);
}

// `text` typed into the open chat's composer and sent.
inline void sendFromComposer(ScreenHarness& h, const QString& text) {
    QQuickItem* field = h.waitForItem(QStringLiteral("dataComposerField"));
    ASSERT_NE(field, nullptr);
    h.click(field);
    h.type(text);
    QQuickItem* send = h.waitForItem(QStringLiteral("sendButton"));
    ASSERT_NE(send, nullptr);
    h.click(send);
}

}  // namespace lumavine::test
