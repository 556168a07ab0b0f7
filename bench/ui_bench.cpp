// The chat screen and the emoji picker as the app shows them (the QML screens of the app's module,
// the offscreen platform and the software renderer, as the screen tests run them), on the screens'
// fake engine adapter:
//   1. a chat of 10,000 messages: opening it (the navigator showing the chat screen over an engine
//      that holds the whole list) up to its first frame, against one new message (the engine's
//      change) up to the first frame that shows its bubble; median of a few of each;
//   2. the emoji picker opened from that chat to react: each key typed into its search field up to
//      the frame that shows the updated results, against a frame budget of 16.7 ms (60 Hz); the
//      95th percentile of every keystroke of a few rounds of "heart" typed and erased.
// Prints each measurement and, as its last two lines, the two ratios.
// Build with the release preset: build/release/bench/ui_bench [rounds]
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui/chat_flow.h"
#include "support/screen_harness.h"

using namespace lumavine;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kHistoryMessages = 10000;
constexpr double kFrameBudgetMs = 16.7;
const QString kGroupId = QStringLiteral("g-bench");
const QString kStorageId = QStringLiteral("s-bench");

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at =
        static_cast<std::size_t>(std::lround(0.95 * static_cast<double>(values.size() - 1)));
    return values[std::min(at, values.size() - 1)];
}

// A message as the engine adapter gives it: every fifth one quotes the one before, every seventh
// carries reactions, the senders take turns.
QVariantMap message(int n) {
    static const QVariantList reactions{
        QVariantMap{{"emoji", QString::fromUtf8("♥️")}, {"count", 2}, {"mine", true}},
        QVariantMap{{"emoji", QString::fromUtf8("😂")}, {"count", 1}, {"mine", false}}};
    const int sender = n % 3;
    return {
        {"messageId", QStringLiteral("m%1").arg(n)},
        {"groupId", kGroupId},
        {"senderId", sender == 0 ? QStringLiteral("d-self") : QStringLiteral("d-%1").arg(sender)},
        {"sender", QString::fromUtf8("临时·abc%1ef").arg(sender)},
        {"text", QStringLiteral("Message %1 of the weekend plan: the station at eight, water, "
                                "sunscreen and a map.")
                     .arg(n)},
        {"createdAt", qint64(1760002200000) + qint64(n) * 1000},
        {"state", QStringLiteral("stored")},
        {"replyTo", n % 5 == 4 ? QStringLiteral("m%1").arg(n - 1) : QString()},
        {"readByOthers", n % 2 == 0},
        {"aliasExpired", false},
        {"reactions", n % 7 == 6 ? reactions : QVariantList()},
        {"voiceDurationMs", 0}};
}

QVariantList history() {
    QVariantList list;
    list.reserve(kHistoryMessages);
    for (int n = 0; n < kHistoryMessages; ++n) list.append(message(n));
    return list;
}

void chatState(test::ScreenHarness& h, const QVariantList& messages) {
    const bool ok = h.fake().update(
        {{"ready", true},
         {"server", QStringLiteral("https://relay.test")},
         {"displayName", QString::fromUtf8("临时·abc0ef")},
         {"deviceId", QStringLiteral("d-self")},
         {"activeGroup", QVariantMap{{"groupId", kGroupId},
                                     {"storageId", kStorageId},
                                     {"server", QStringLiteral("https://relay.test")},
                                     {"name", QStringLiteral("Weekend plan")},
                                     {"left", false},
                                     {"canSend", true}}},
         {"members", QVariantList{QVariantMap{}, QVariantMap{}, QVariantMap{}}},
         {"activeOnlineCount", 2},
         {"participationAllowed", true},
         {"connectionReport", QVariantMap{{"signaling", true}, {"direct", 1}, {"relay", 0}}},
         {"messages", messages}});
    require(ok, "the fake engine refused the chat's state");
}

// Draws the window's next frame (the software renderer draws it on the calling thread).
void frame(test::ScreenHarness& h) {
    h.settle();
    const QImage image = h.window().grabWindow();
    require(!image.isNull(), "no frame");
}

// The bubble of `messageId` is on screen: its card is instantiated, visible and within the window.
bool shown(test::ScreenHarness& h, const QString& messageId) {
    QQuickItem* card = h.item(QStringLiteral("message-card-") + messageId);
    if (card == nullptr) return false;
    const QRectF box = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    return box.bottom() > 0 && box.top() < h.window().height();
}

ChatFlow* chatFlow(QQuickItem* item) {
    if (auto* flow = item->property("flow").value<ChatFlow*>()) return flow;
    for (QQuickItem* child : item->childItems()) {
        if (ChatFlow* flow = chatFlow(child)) return flow;
    }
    return nullptr;
}

struct ChatTimes {
    double firstFrameMs = 0;
    double updateMs = 0;
};

// Opens the chat of 10,000 messages and then adds `newMessages` one by one; the opening and the
// median update.
ChatTimes chatRound(int newMessages) {
    test::ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"),
                          QStringLiteral("ChatScreen"));
    QVariantList messages = history();
    chatState(h, messages);
    Steady::time_point start = Steady::now();
    require(h.load(QStringLiteral("RouteNavigator")) != nullptr, "the chat screen did not load");
    frame(h);
    ChatTimes times;
    times.firstFrameMs = msSince(start);
    // The list comes to rest at its newest message (not measured).
    const QString newest = QStringLiteral("m%1").arg(kHistoryMessages - 1);
    for (int more = 0; more < 100 && !shown(h, newest); ++more) frame(h);
    require(shown(h, newest), "the chat did not come to its newest message");

    std::vector<double> updates;
    for (int i = 0; i < newMessages; ++i) {
        const int n = kHistoryMessages + i;
        const QString id = QStringLiteral("m%1").arg(n);
        frame(h);  // nothing left over from the step before
        messages.append(message(n));
        start = Steady::now();
        require(h.fake().set(QStringLiteral("messages"), messages), "the new message was refused");
        frame(h);
        // A list that follows in steps may need a few more frames to bring the bubble in.
        for (int more = 0; more < 100 && !shown(h, id); ++more) frame(h);
        updates.push_back(msSince(start));
        require(shown(h, id), "the new message's bubble did not show");
    }
    times.updateMs = median(updates);
    return times;
}

// Opens the picker from a chat to react and types "heart" and erases it `rounds` times; the time
// of each keystroke up to the frame with its results.
std::vector<double> emojiKeystrokes(int rounds) {
    test::ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"),
                          QStringLiteral("ChatScreen"));
    chatState(h, QVariantList{message(0), message(1)});
    require(h.load(QStringLiteral("RouteNavigator")) != nullptr, "the chat screen did not load");
    ChatFlow* flow = chatFlow(h.root());
    require(flow != nullptr, "no chat flow");
    flow->pickReaction(QStringLiteral("m1"));
    QQuickItem* field = h.waitForItem(QStringLiteral("dataEmojiSearch"));
    require(field != nullptr, "the emoji picker did not open");
    QQuickItem* grid = h.item(QStringLiteral("emojiGrid"));
    require(grid != nullptr, "the picker has no grid");
    field->forceActiveFocus();
    h.window().requestActivate();
    frame(h);
    const int all = grid->property("count").toInt();

    std::vector<double> keys;
    const QString word = QStringLiteral("heart");
    for (int round = 0; round < rounds; ++round) {
        for (const QChar c : word) {
            const Steady::time_point start = Steady::now();
            QTest::keyClick(&h.window(), c.toLatin1());
            frame(h);
            keys.push_back(msSince(start));
        }
        require(field->property("text").toString() == word, "the search field missed keys");
        require(grid->property("count").toInt() < all, "the search did not filter");
        for (qsizetype i = 0; i < word.size(); ++i) {
            const Steady::time_point start = Steady::now();
            QTest::keyClick(&h.window(), Qt::Key_Backspace);
            frame(h);
            keys.push_back(msSince(start));
        }
        require(field->property("text").toString().isEmpty(), "the search field kept text");
    }
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    // As the screen tests run: no display, the software renderer.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
    try {
        std::vector<double> opens;
        std::vector<double> updates;
        for (int round = 0; round < rounds; ++round) {
            const ChatTimes times = chatRound(5);
            std::printf("trial %d: first frame %.1f ms, one new message to its frame %.2f ms\n",
                        round + 1, times.firstFrameMs, times.updateMs);
            opens.push_back(times.firstFrameMs);
            updates.push_back(times.updateMs);
        }
        const std::vector<double> keys = emojiKeystrokes(rounds * 2);
        const double keyP95 = percentile95(keys);
        std::printf("emoji search: %zu keystrokes, median %.2f ms, p95 %.2f ms\n", keys.size(),
                    median(keys), keyP95);
        std::printf("chat update after one new message vs first render at %d messages: %.3f\n",
                    kHistoryMessages, median(updates) / median(opens));
        std::printf("emoji search keystroke p95 vs frame budget: %.2f\n", keyP95 / kFrameBudgetMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ui_bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
