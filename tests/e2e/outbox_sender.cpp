// A sending device as a process of its own, for the end-to-end tests that kill it mid-flush and
// start it again on the same data folder. Prints one line per step to standard output.
//
//     outbox_sender FOLDER ORIGIN CA_FILE POLICY_KEY ACCESS_CODE create
//         creates a group and an invite: prints "group <id>" and "invite <link>"
//     outbox_sender ... send GROUP_ID COUNT
//         queues COUNT texts "消息 000", "消息 001", ... while its network is held back (prints
//         "queued <count>"), then lets the outbox flush, printing "outbox <pending>" as it drains
//     outbox_sender ... flush GROUP_ID
//         flushes what is still queued, printing "outbox <pending>"
// Both end with "flushed" once the outbox is empty; exit status 0 on success, 1 otherwise.
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/async/shared_task.h"
#include "e2e/engine_device.h"
#include "support/async_test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

std::string numbered(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "消息 %03d", i);
    return text;
}

// Flushes the group's outbox (again while anything is left after a flush has ended), printing
// what is still pending each time it changes. It gives up only when nothing moves for a whole
// `kLimit`: a loaded machine may post slowly, but every post ends in time.
void flush(test::EngineDevice& device, const Group& group) {
    SharedTask<void> flight(device.engine->flushOutbox(group));
    std::size_t last = device.engine->store().outbox(group).size();
    say("outbox " + std::to_string(last));
    while (last > 0) {
        const bool moved = test::runEventLoopUntil(
            [&] {
                const std::size_t pending = device.engine->store().outbox(group).size();
                if (pending > 0 && flight.isDone()) {
                    flight = SharedTask<void>(device.engine->flushOutbox(group));
                }
                return pending != last;
            },
            kLimit);
        require(moved, "the outbox did not drain");
        last = device.engine->store().outbox(group).size();
        say("outbox " + std::to_string(last));
    }
    say("flushed");
}

int run(int argc, char** argv) {
    require(argc >= 7, "usage: FOLDER ORIGIN CA_FILE POLICY_KEY ACCESS_CODE create|send|flush ...");
    const test::RelayEndpoint relay{argv[2], argv[3], argv[4], argv[5]};
    const std::string command = argv[6];
    test::EngineDevice device(relay, Clock::system(), 5000ms, std::filesystem::path(argv[1]));
    require(device.start(), "not online: " + device.engine->error().value_or(""));
    ChatController& engine = *device.engine;

    if (command == "create") {
        const Group group = test::runToEnd(engine.createGroup("可靠"), kLimit);
        const Invite invite = test::runToEnd(engine.createInvite(group), kLimit);
        say("group " + group.groupId);
        say("invite " + invite.encode());
        return 0;
    }
    require(argc >= 8, "no group id");
    const Group* listed = device.listed(argv[7]);
    require(listed != nullptr, "group not listed");
    const Group group = *listed;
    test::runToEnd(engine.openGroup(group), kLimit);

    if (command == "send") {
        require(argc >= 9, "no count");
        const int count = std::stoi(argv[8]);
        // Everything is queued before the first post.
        engine.onAppLifecycleChanged(AppLifecycleState::detached);
        for (int i = 0; i < count; ++i) {
            test::runToEnd(engine.send(numbered(i), group.storageId()), kLimit);
        }
        say("queued " + std::to_string(engine.store().outbox(group).size()));
        engine.onAppLifecycleChanged(AppLifecycleState::resumed);
        require(test::runEventLoopUntil([&] { return engine.online(); }, kLimit), "offline");
        flush(device, group);
        return 0;
    }
    if (command == "flush") {
        flush(device, group);
        return 0;
    }
    throw std::runtime_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "outbox_sender: %s\n", e.what());
        return 1;
    }
}
