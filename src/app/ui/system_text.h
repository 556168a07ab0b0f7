// The English of the Chinese texts that the logic below the screens produces.
//
//     std::string shown = translateSystemText(controller.error(), language.isEnglish());
//
// The logic speaks Chinese only; every status, error and notice text it hands to a screen goes
// through `translateSystemText` (via `AppLanguage::appText`). In Chinese the text is shown as it
// is (but for the one renamed product text); in English it is looked up, in this order: the
// exact table (system_text_table.cpp), the prefix table (the prefix's English followed by the
// translation of the rest), the queued-voice suffix, and three texts that carry a number. A text
// that nothing matches is returned unchanged.
//
// A screen that writes its own English for a Chinese text that is also a table key passes its
// pairs as `screenPairs`: they are looked up before the table, so the screen's wording shows.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace lumavine {

struct TextPair {
    std::string_view chinese;
    std::string_view english;
};

// The exact table: Chinese text -> English, looked up by exact equality.
std::span<const TextPair> systemTextTable();
// The prefix table, in the order it is tried. No prefix is empty.
std::span<const TextPair> systemTextPrefixes();

// The description of a failure as a screen shows it: format errors and state errors carry these
// fixed prefixes ahead of their message; every other failure is its message alone.
inline constexpr std::string_view kFormatErrorPrefix = "FormatException: ";
inline constexpr std::string_view kStateErrorPrefix = "Bad state: ";
std::string plainDescription(const std::exception_ptr& failure);

std::string translateSystemText(std::string_view text, bool english,
                                std::span<const TextPair> screenPairs = {});

}  // namespace lumavine
