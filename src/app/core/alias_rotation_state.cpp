/*
 * Counts the messages sent under one temporary ID and replaces the ID when its budget is used up.
 * Each operation returns a new state and leaves the old one as it was, so the caller has to store
 * the result for the count to advance. The limit is what the next ID will get, while the budget is
 * what the current ID may still reach; the two differ after a limit is raised in the middle of an
 * ID.
 */
#include "app/core/alias_rotation_state.h"

#include "app/core/errors.h"

namespace lumavine {
namespace {

const char* const kCorrupt = "临时ID计数状态损坏，已停止发送以避免重复使用";
const char* const kBadLimit = "仅支持每1、10或50条更换临时ID";

bool isAllowedLimit(std::int64_t n) {
    return n == 1 || n == 10 || n == 50;
}

int allowedLimitAt(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) throw FormatException(kCorrupt);
    // Compared by value like every field that must equal a given number: 10.0 is 10.
    for (int n : {1, 10, 50}) {
        if (numberIs(&*it, n, NumberReading::value)) return n;
    }
    throw FormatException(kCorrupt);
}

}  // namespace

AliasRotationState::AliasRotationState(std::string alias, int limit, int used, int budget)
    : alias_(std::move(alias)), limit_(limit), used_(used), budget_(budget) {
    // 49 is the highest count worth storing: the largest budget is 50, and consume replaces the ID
    // at the message that reaches it.
    if (!TemporaryId::isValid(alias_) || !isAllowedLimit(limit_) || !isAllowedLimit(budget_) ||
        used_ < 0 || used_ > 49) {
        throw FormatException(kCorrupt);
    }
}

AliasRotationState AliasRotationState::fresh(const TemporaryId::RandomSource& random) {
    return AliasRotationState(TemporaryId::generate(std::nullopt, random), 1, 0, 1);
}

AliasRotationState::Consumed AliasRotationState::consume(
    const TemporaryId::RandomSource& random) const {
    AliasRotationState current = *this;
    // A lower limit can leave the current ID already spent: move on before using it.
    if (current.used_ >= current.budget_) {
        current = AliasRotationState(TemporaryId::generate(alias_, random), limit_, 0, limit_);
    }
    const int used = current.used_ + 1;
    if (used < current.budget_) {
        return {AliasRotationState(current.alias_, limit_, used, current.budget_), current.alias_};
    }
    // The last message still carries the old ID, and only the stored state has the new one. With 9
    // used of 10, used becomes 10, so the next state starts at 0.
    return {AliasRotationState(TemporaryId::generate(current.alias_, random), limit_, 0, limit_),
            current.alias_};
}

AliasRotationState AliasRotationState::withLimit(int limit) const {
    if (!isAllowedLimit(limit)) throw FormatException(kBadLimit);
    // An unused ID takes the new limit even when it is higher. With 5 used of 10, raising to 50
    // keeps budget 10, so five more messages pass before an ID with 50 begins.
    const int budget = used_ == 0 ? limit : std::min(budget_, limit);
    return AliasRotationState(alias_, limit, used_, budget);
}

AliasRotationState AliasRotationState::fromJson(const Json& map) {
    if (!map.is_object()) throw FormatException(kCorrupt);
    if (!numberIs(jsonField(map, "v"), 1, NumberReading::value)) throw FormatException(kCorrupt);
    auto alias = jsonText(map, "alias");
    if (!alias || !TemporaryId::isValid(*alias)) throw FormatException(kCorrupt);
    auto used = map.find("used");
    if (used == map.end() || !isIntegerIn(*used, 0, 49)) throw FormatException(kCorrupt);
    return AliasRotationState(*alias, allowedLimitAt(map, "limit"),
                              static_cast<int>(*jsonInteger(*used)), allowedLimitAt(map, "budget"));
}

Json AliasRotationState::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["alias"] = alias_;
    j["limit"] = limit_;
    j["used"] = used_;
    j["budget"] = budget_;
    return j;
}

}  // namespace lumavine
