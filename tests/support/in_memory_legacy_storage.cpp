/*
 * Answers reads from a map: each name is recorded before anything can fail, then a name equal to
 * `failOn` throws, and an absent one gives nullopt.
 */
#include "support/in_memory_legacy_storage.h"

#include "channels/channel_exception.h"

namespace lumavine::test {

QCoro::Task<std::optional<std::string>> InMemoryLegacyStorage::read(std::string name) {
    reads.push_back(name);
    if (failOn && *failOn == name) {
        throw ChannelException(
            ChannelError{"Unexpected security result code", "安全存储操作失败", failStatus});
    }
    auto it = items.find(name);
    if (it == items.end()) co_return std::nullopt;
    co_return std::optional<std::string>(it->second);  // a copy: the item stays
}

}  // namespace lumavine::test
