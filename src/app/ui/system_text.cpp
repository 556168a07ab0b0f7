/*
 * Translates the app's Chinese status, error and notice texts into English and, separately,
 * describes an exception as one line of text. translateSystemText hands over to translate, which
 * tries its sources in a fixed order and stops at the first that matches. Prefix and suffix
 * matches call translate again on what is left, so a text joined from several known pieces is
 * translated piece by piece.
 */
#include "app/ui/system_text.h"

#include <string>
#include <unordered_map>

#include "app/core/errors.h"
#include "app/core/state_error.h"

namespace lumavine {
namespace {

constexpr std::string_view kOldUpdateNotice =
    "请更新琥珀港后继续参与讨论。本机聊天记录和待发消息仍然保留。";
constexpr std::string_view kUpdateNotice =
    "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。";

constexpr std::string_view kVoiceQueuedSuffix = "；语音保留在待发队列，其他消息可以继续发送";
constexpr std::string_view kVoiceQueuedEnglish =
    "; the voice message remains queued. Other messages can still be sent.";

// Builds the map on the first call and keeps it for the rest of the program. Keys and values are
// views, so the characters behind systemTextTable must stay valid as long.
const std::unordered_map<std::string_view, std::string_view>& exactTable() {
    static const std::unordered_map<std::string_view, std::string_view> map = [] {
        std::unordered_map<std::string_view, std::string_view> rows;
        // emplace keeps the row already there, so the first of two rows with the same Chinese text
        // wins.
        for (const TextPair& pair : systemTextTable()) rows.emplace(pair.chinese, pair.english);
        return rows;
    }();
    return map;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The ASCII digits that `text` starts with (empty when none).
std::string_view leadingNumber(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && isDigit(text[n])) ++n;
    return text.substr(0, n);
}

// `text` is exactly head + number + tail (number: one or more ASCII digits); the number or empty.
std::string_view numberBetween(std::string_view text, std::string_view head,
                               std::string_view tail) {
    if (!text.starts_with(head) || !text.ends_with(tail)) return {};
    // Head and tail can overlap in a short text: with "ab" and "bc", the text "abc" passes both
    // tests above, yet 3 < 4. The unsigned subtraction below would then wrap around.
    if (text.size() < head.size() + tail.size()) return {};
    const std::string_view middle =
        text.substr(head.size(), text.size() - head.size() - tail.size());
    const std::string_view number = leadingNumber(middle);
    // A middle of "12" is returned; "12a" gives only "12", which is shorter, so the text is
    // refused. An empty middle gives an empty view, which callers read as no match.
    return number.size() == middle.size() ? number : std::string_view{};
}

std::string translate(std::string_view text, bool english, std::span<const TextPair> screenPairs) {
    // Comes before the language test, so the replacement shows in Chinese too, and the English is
    // looked up under the new text.
    if (text == kOldUpdateNotice) text = kUpdateNotice;
    if (!english) return std::string(text);

    for (const TextPair& pair : screenPairs) {
        if (pair.chinese == text) return std::string(pair.english);
    }
    const auto& table = exactTable();
    if (auto it = table.find(text); it != table.end()) return std::string(it->second);

    // Every prefix is non-empty, so each step translates a strictly shorter text and ends.
    for (const TextPair& prefix : systemTextPrefixes()) {
        // The first match wins, so a longer prefix must stand before a shorter one that it begins
        // with. A rest that nothing matches stays Chinese behind the English prefix.
        if (prefix.chinese.empty() || !text.starts_with(prefix.chinese)) continue;
        return std::string(prefix.english) +
               translate(text.substr(prefix.chinese.size()), true, screenPairs);
    }

    // A text that also has a known prefix gets here through the recursive call on its rest.
    if (text.ends_with(kVoiceQueuedSuffix)) {
        return translate(text.substr(0, text.size() - kVoiceQueuedSuffix.size()), true,
                         screenPairs) +
               std::string(kVoiceQueuedEnglish);
    }

    for (const std::string_view tail :
         {std::string_view(" 条消息未通过验证，已隔离；其他消息仍正常同步"),
          std::string_view(" 条消息未通过验证，已隔离；其他消息仍正常显示")}) {
        if (auto n = numberBetween(text, "", tail); !n.empty()) {
            return std::string(n) +
                   " messages failed verification and were isolated. Other messages remain "
                   "available.";
        }
    }
    if (auto n = numberBetween(text, "发现 ", " 条冲突消息，已以验证通过的云端暂存副本为准");
        !n.empty()) {
        return std::string(n) + " conflicting messages were replaced with verified relay copies.";
    }
    if (auto n = numberBetween(text, "服务返回了无法识别的响应（", "）"); !n.empty()) {
        return "The service returned an unrecognized response (" + std::string(n) + ").";
    }
    return std::string(text);
}

}  // namespace

std::string plainDescription(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        // Rethrowing gives access to the type of the held exception. The two specific handlers
        // stand before the general one because the first that fits is taken.
        std::rethrow_exception(failure);
    } catch (const FormatException& e) {
        return std::string(kFormatErrorPrefix) + e.what();
    } catch (const StateError& e) {
        return std::string(kStateErrorPrefix) + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string translateSystemText(std::string_view text, bool english,
                                std::span<const TextPair> screenPairs) {
    return translate(text, english, screenPairs);
}

}  // namespace lumavine
