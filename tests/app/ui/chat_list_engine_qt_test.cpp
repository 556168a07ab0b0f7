// The chat list's model and follower on the real engine's adapter: the open group's messages
// arrive as rows, and what the list reports as seen becomes the engine's pending read receipts;
// a hidden chat sends none.
#include <gtest/gtest.h>

#include "app/engine/chat_controller_messages_fixture.h"
#include "app/engine/read_receipt_ids.h"
#include "app/ui/chat_controller_adapter.h"
#include "app/ui/chat_list_follower.h"
#include "app/ui/chat_message_model.h"

namespace lumavine::test {
namespace {

using ChatListEngineTest = MessageTest;

TEST_F(ChatListEngineTest, SeenRowsBecomeTheEnginesPendingReadReceipts) {
    const std::vector<std::string> ids = storeTexts(peer, 3);
    openGroup();
    ASSERT_EQ(sync(), std::nullopt);
    lifecycle.report(AppLifecycleState::resumed);
    settle();

    ChatControllerAdapter adapter(engine);
    ChatMessageModel model;
    model.setEngine(&adapter);
    ASSERT_EQ(model.count(), 3);
    EXPECT_EQ(model.storageId().toStdString(), group.storageId());
    EXPECT_EQ(model.data(model.index(0), ChatMessageModel::GroupIdRole), "g");
    EXPECT_EQ(model.data(model.index(0), ChatMessageModel::OwnRole), false);
    EXPECT_EQ(model.data(model.index(0), ChatMessageModel::ReactionsRole), QVariantList());

    ChatListFollower follower;
    follower.setEngine(&adapter);
    follower.setViewportHeight(600);
    follower.setModel(&model);
    for (int row = 0; row < model.count(); ++row) follower.setRowHeight(model.messageIdAt(row), 80);
    for (int frame = 0; frame < 40 && follower.needsFrames(); ++frame) follower.advance(16);
    drainPostedEvents();

    EXPECT_TRUE(engine->readReceiptsScheduled());
    EXPECT_EQ(waitingIds(engine->pendingReceiptIds()), ids);

    // Hidden: the engine drops what waits and takes nothing more.
    follower.setChatVisible(false);
    for (int frame = 0; frame < 40 && follower.needsFrames(); ++frame) follower.advance(16);
    drainPostedEvents();
    EXPECT_FALSE(engine->readReceiptsScheduled());
    EXPECT_TRUE(engine->pendingReceiptIds().ids().empty());
}

}  // namespace
}  // namespace lumavine::test
