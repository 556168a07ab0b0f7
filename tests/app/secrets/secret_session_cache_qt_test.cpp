/*
 * Puts the session cache over a map whose callbacks log their calls, and reads the log to tell
 * answers from memory apart from answers by the store. Operations run in the order they were
 * requested, and values that were read or written are remembered. A refusal by the keychain blocks
 * the cache until liftBlock; clear drops queued work and remembered values but leaves the cache
 * usable, while close is final. Tests hold a store call open at the gate to queue more work behind
 * it.
 */
#include "app/secrets/secret_session_cache.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/secrets/secret_access_blocked_exception.h"
#include "channels/channel_exception.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

// Code and message are the same for every status, so the cache can tell a refusal from another
// error only by the details.
ChannelException keychainError(int status) {
    return ChannelException(
        ChannelError{"Unexpected security result code", "安全存储操作失败", status});
}

// A backing store in memory that logs every call; calls can be held open or made to fail.
class CacheTest : public ::testing::Test {
protected:
    // A store call suspended at the gate would touch the map on resuming, so it is let through
    // while the fields still exist.
    ~CacheTest() override {
        gate.complete();
        drainPostedEvents();
    }

    // Store callbacks log before this step and touch the map after it. The log therefore shows
    // calls that started, and a failed write or delete leaves the map unchanged.
    QCoro::Task<void> pass() {
        if (hold) co_await gate.task();
        if (failStatus) throw keychainError(*failStatus);
        if (failOther) throw std::runtime_error("disk full");
    }
    // Names and values are taken by value because the coroutine can suspend, and a reference to
    // the caller's string might not last that long.
    QCoro::Task<std::optional<std::string>> backRead(std::string name) {
        calls.push_back("read " + name);
        co_await pass();
        auto it = stored.find(name);
        co_return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    QCoro::Task<void> backWrite(std::string name, std::string value) {
        calls.push_back("write " + name);
        co_await pass();
        stored[name] = value;
    }
    QCoro::Task<void> backDelete(std::string name) {
        calls.push_back("delete " + name);
        co_await pass();
        stored.erase(name);
    }

    std::map<std::string, std::string> stored;
    std::vector<std::string> calls;
    bool hold = false;
    // Once completed, the gate lets later calls straight through even while hold is true. Holding
    // again takes a new Completer.
    Completer<void> gate;
    std::optional<int> failStatus;
    bool failOther = false;
    std::shared_ptr<SecretSessionCache> cache = SecretSessionCache::create(
        [this](std::string n) { return backDelete(n); },
        [this](std::string n) { return backRead(n); },
        [this](std::string n, std::string v) { return backWrite(n, v); });
};

TEST_F(CacheTest, ConcurrentReadsOfOneNameShareOneBackingRead) {
    stored["seed"] = "s1";
    hold = true;
    SharedTask<std::optional<std::string>> first(cache->read("seed"));
    SharedTask<std::optional<std::string>> second(cache->read("seed"));
    drainPostedEvents();
    gate.complete();
    drainPostedEvents();
    EXPECT_EQ(first.result(), "s1");
    EXPECT_EQ(second.result(), "s1");
    EXPECT_EQ(calls, std::vector<std::string>{"read seed"});
    EXPECT_EQ(test::finishPosted(cache->read("seed")), "s1");  // from memory now
    EXPECT_EQ(calls.size(), 1u);
    // Absent values are not remembered.
    EXPECT_EQ(test::finishPosted(cache->read("absent")), std::nullopt);
    EXPECT_EQ(test::finishPosted(cache->read("absent")), std::nullopt);
    // One call for the seed and two for the absent name, which went to the store both times.
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(CacheTest, AReadAfterAQueuedWriteSeesTheWrittenValue) {
    stored["k"] = "old";
    hold = true;
    SharedTask<std::optional<std::string>> before(cache->read("k"));
    SharedTask<void> write(cache->write("k", "new"));
    // This read must not join the one already running, which would give it "old". It waits for the
    // write and is then answered from memory, so the log has no second read.
    SharedTask<std::optional<std::string>> after(cache->read("k"));
    drainPostedEvents();
    gate.complete();
    drainPostedEvents();
    EXPECT_EQ(before.result(), "old");
    EXPECT_EQ(after.result(), "new");
    EXPECT_EQ(calls, (std::vector<std::string>{"read k", "write k"}));

    test::finishPosted(cache->write("k", "new"));  // the value it already holds: no vault call
    EXPECT_EQ(calls.size(), 2u);
    test::finishPosted(cache->remove("k"));
    EXPECT_EQ(test::finishPosted(cache->read("k")), std::nullopt);
    // The removal also drops the remembered value, so the last read goes to the store and finds
    // nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"read k", "write k", "delete k", "read k"}));
}

TEST_F(CacheTest, AFailedWriteForgetsTheValueAndOtherFailuresDoNotBlock) {
    test::finishPosted(cache->write("k", "v1"));
    failOther = true;
    EXPECT_THROW(test::finishPosted(cache->write("k", "v2")), std::runtime_error);
    EXPECT_FALSE(cache->isBlocked());
    failOther = false;
    stored["k"] = "v1";
    EXPECT_EQ(test::finishPosted(cache->read("k")), "v1");  // asked the vault again
    // The result "v1" would look the same from an outdated memory; the log is what proves that the
    // store was asked.
    EXPECT_EQ(calls.back(), "read k");

    failStatus = -25300;  // "no such item" is not a refusal
    EXPECT_THROW(test::finishPosted(cache->read("x")), ChannelException);
    EXPECT_FALSE(cache->isBlocked());
}

TEST_F(CacheTest, TheFourRefusalStatusesBlockEveryOperationUntilTheBlockIsLifted) {
    for (int status : {-128, -25293, -25308, -25294}) {
        SCOPED_TRACE(status);
        failStatus = status;
        calls.clear();
        // Kept so that later failures can be compared by identity, not just by type.
        std::exception_ptr first;
        try {
            test::finishPosted(cache->read("a"));
        } catch (const SecretAccessBlockedException&) {
            first = std::current_exception();
        }
        ASSERT_TRUE(first);
        EXPECT_TRUE(cache->isBlocked());
        // The store works again from here on, so the failures below can come only from the block.
        failStatus.reset();
        // Another name, a write and a delete fail with the same exception without a vault call.
        for (auto* op : {"read", "write", "delete"}) {
            SCOPED_TRACE(op);
            // A name per status, such as "b-128", has no remembered value from an earlier round.
            // With a shared name, the write after liftBlock would match the held "v" and skip the
            // store.
            const std::string other = "b" + std::to_string(status);
            try {
                if (std::string(op) == "read") test::finishPosted(cache->read(other));
                if (std::string(op) == "write") test::finishPosted(cache->write(other, "v"));
                if (std::string(op) == "delete") test::finishPosted(cache->remove(other));
                ADD_FAILURE() << "no failure";
            } catch (const SecretAccessBlockedException&) {
                EXPECT_EQ(std::current_exception(), first);
            }
        }
        // Three further operations failed and the log still has the single read that met the
        // refusal.
        EXPECT_EQ(calls, std::vector<std::string>{"read a"});
        cache->liftBlock();
        test::finishPosted(cache->write("b" + std::to_string(status), "v"));
        EXPECT_EQ(calls.back(), "write b" + std::to_string(status));
    }
    EXPECT_STREQ(SecretAccessBlockedException().what(),
                 "安全存储访问已暂停，请在系统中允许访问后点击重试。");
}

TEST_F(CacheTest, ClearAndCloseEndQueuedWork) {
    stored["a"] = "1";
    hold = true;
    SharedTask<std::optional<std::string>> running(cache->read("a"));
    SharedTask<std::optional<std::string>> queued(cache->read("b"));
    drainPostedEvents();
    cache->clear();
    gate.complete();
    drainPostedEvents();
    EXPECT_EQ(running.result(), "1");  // already running: it finishes...
    // The gate is already complete, so this read passes although hold is still true, and it puts
    // "1" back into memory.
    EXPECT_EQ(test::finishPosted(cache->read("a")), "1");
    EXPECT_EQ(calls, (std::vector<std::string>{"read a", "read a"}));  // ...but was not kept
    try {
        queued.result();
        FAIL() << "queued read ran";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "安全存储会话已结束，操作已取消");
    }

    hold = true;
    gate = Completer<void>();
    SharedTask<void> write(cache->write("w", "v"));
    // The value of "a" is in memory by now, yet the read waits its turn behind the held write, so
    // the close ends it.
    SharedTask<std::optional<std::string>> read(cache->read("a"));
    drainPostedEvents();
    cache->close();
    gate.complete();
    drainPostedEvents();
    // The write had already reached the store, so it finishes normally despite the close.
    EXPECT_NO_THROW(write.result());
    EXPECT_THROW(read.result(), StateError);
    // Unlike after clear, new operations are refused as well, including a read of a name that was
    // remembered.
    EXPECT_THROW(test::finishPosted(cache->read("a")), StateError);
    EXPECT_THROW(test::finishPosted(cache->write("a", "x")), StateError);
    EXPECT_THROW(test::finishPosted(cache->remove("a")), StateError);
}

}  // namespace
}  // namespace lumavine
