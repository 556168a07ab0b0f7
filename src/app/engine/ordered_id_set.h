// OrderedIdSet: a set of ids that remembers the order they were first added in, for bounded
// bookkeeping that drops its oldest ids ("at most N, the oldest go first").
//
//     OrderedIdSet seen;
//     seen.insert("a");
//     seen.insert("b");
//     seen.insert("a");       // already there: keeps its place
//     seen.dropOldestBeyond(1); // leaves "b"
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

namespace lumavine {

class OrderedIdSet {
public:
    // False when the id was already there (its place stays).
    bool insert(const std::string& id) {
        if (!members_.insert(id).second) return false;
        order_.push_back(id);
        return true;
    }
    bool contains(const std::string& id) const { return members_.contains(id); }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    void clear() {
        order_.clear();
        members_.clear();
    }
    void dropOldestBeyond(std::size_t limit) {
        while (order_.size() > limit) {
            members_.erase(order_.front());
            order_.pop_front();
        }
    }
    // The ids, oldest first.
    const std::deque<std::string>& ids() const { return order_; }
    // Empties the set and returns its ids, oldest first.
    std::deque<std::string> take() {
        members_.clear();
        return std::exchange(order_, {});
    }

private:
    std::deque<std::string> order_;
    std::unordered_set<std::string> members_;
};

}  // namespace lumavine
