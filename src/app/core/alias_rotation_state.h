// How many messages the current temporary ID may still carry. Immutable; the chat engine stores
// the next state in the same transaction that queues each message, so no ID outlives its budget.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/json_util.h"
#include "app/core/temporary_id.h"

namespace lumavine {

class AliasRotationState {
public:
    struct Consumed;

    // Throws FormatException (corrupt state) unless alias is valid, limit and budget are 1, 10 or
    // 50 and used lies in 0..49.
    AliasRotationState(std::string alias, int limit, int used, int budget);

    // A state as the chat engine creates it: a new ID, limit 1, used 0, budget 1.
    static AliasRotationState fresh(
        const TemporaryId::RandomSource& random = &TemporaryId::secureRandom);

    const std::string& alias() const { return alias_; }
    int limit() const { return limit_; }
    int used() const { return used_; }
    int budget() const { return budget_; }

    // The ID for the next message and the state to store in its place.
    Consumed consume(const TemporaryId::RandomSource& random = &TemporaryId::secureRandom) const;

    // Messages per ID: 1, 10 or 50, else FormatException. A lower limit applies to the current ID
    // at once, a higher one from the next ID on.
    AliasRotationState withLimit(int limit) const;

    // Strict reading of the stored map; any fault throws FormatException.
    static AliasRotationState fromJson(const Json& map);
    // {"v": 1, "alias", "limit", "used", "budget"} in this order.
    Json toJson() const;

    bool operator==(const AliasRotationState&) const = default;

private:
    std::string alias_;
    int limit_;
    int used_;
    int budget_;
};

struct AliasRotationState::Consumed {
    AliasRotationState next;
    std::string alias;
};

}  // namespace lumavine
