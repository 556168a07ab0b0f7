// Shared set-up of the local-store tests: a store opened on a fresh temporary folder.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/core/group.h"
#include "app/core/state_error.h"
#include "app/store/local_store.h"
#include "support/test_support.h"

namespace lumavine::test {

namespace detail {
// Shared with the waiting coroutine, which may outlive runTask when the task overruns.
struct Settling {
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};

inline QCoro::Task<void> settle(QCoro::Task<void> task, std::shared_ptr<Settling> state) {
    try {
        co_await task;
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
}  // namespace detail

// Runs a task to its end on a nested event loop (at most 10 s) and rethrows its failure.
inline void runTask(QCoro::Task<void> task) {
    auto state = std::make_shared<detail::Settling>();
    auto waiter = detail::settle(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(10000, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    if (!state->done) throw std::runtime_error("task did not finish");
    if (state->error) std::rethrow_exception(state->error);
}

inline Group makeGroup(const std::string& groupId = "g1",
                       const std::string& server = "https://relay.test") {
    Group g;
    g.groupId = groupId;
    g.server = server;
    g.name = "Group " + groupId;
    g.ownerId = "owner";
    g.createdAt = 1000;
    return g;
}

class LocalStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store = openStore(); }

    std::unique_ptr<LocalStore> openStore() {
        auto s = std::make_unique<LocalStore>(dir.path());
        runTask(s->open());
        return s;
    }

    // The value of a single-value query, as text ("" for NULL).
    std::string scalar(const std::string& sql, const std::vector<SqlValue>& args = {}) {
        auto rows = store->database().query(sql, args);
        if (rows.empty()) return "<none>";
        const auto& v = rows.front().values().front();
        if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
        if (auto* s = std::get_if<std::string>(&v)) return *s;
        return "";
    }

    // Every row of local_state as "name=value" lines, to compare before and after.
    std::string stateDump() {
        std::string out;
        for (const auto& row :
             store->database().query("SELECT name, value FROM local_state ORDER BY name")) {
            out += *row.text("name") + "=" + *row.text("value") + "\n";
        }
        return out;
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Group group = makeGroup();
};

}  // namespace lumavine::test
