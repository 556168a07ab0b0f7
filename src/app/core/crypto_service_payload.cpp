// CryptoService.validatePayload: the schema of message payloads (text, voice, reaction, read
// receipt) with every limit, checked in a fixed order so that each failure has one text.
#include <set>
#include <vector>

#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/quick_reactions.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/core/voice_attachment.h"

namespace lumavine {
namespace {

// The limits count UTF-8 bytes, not characters, because they are compared with std::string sizes:
// at three bytes for each common Chinese character, 4000 bytes hold 1333 of them.
constexpr std::size_t kMaxTextBytes = 4000;
constexpr std::size_t kMaxSenderNameBytes = 80;
constexpr std::size_t kMaxReceiptIds = 64;
constexpr std::size_t kMaxReactionV2Bytes = 512;
constexpr std::size_t kMaxReactionV2EmojiBytes = 128;

// Callers test a key with this before dereferencing jsonField for the same key without a null
// check.
bool has(const Json& payload, const char* key) {
    return jsonField(payload, key) != nullptr;
}

// A missing field or a value that is not a string gives false, so callers may pass the result of
// jsonField straight in.
bool isText(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// ^[A-Za-z0-9_-]{1,128}$
bool isMessageIdText(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Not blank after trimming, at most 80 UTF-8 bytes, no control characters U+0000..U+001F, U+007F.
bool isValidSenderName(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    // The size is taken before trimming, so surrounding white space counts toward the limit.
    if (s.size() > kMaxSenderNameBytes || trimWhiteSpace(s).empty()) return false;
    // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and be refused as control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// True when `value` nests arrays or objects deeper than `limit` levels. Iterative, so that hostile
// input cannot exhaust the stack.
bool nestsDeeperThan(const Json& value, std::size_t limit) {
    // The root counts as level 1 and scalars do not count. With limit 1, [1] passes, but in [[1]]
    // the inner array is popped at depth 2 and refused.
    std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 1}};
    while (!stack.empty()) {
        // The binding holds a copy of the pair, so it stays valid after pop_back and while the
        // loop below grows the vector.
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

// Compact JSON text of `value` is at most `limit` bytes. Every level of nesting costs at least two
// bytes, so deeper values are refused before they are written out.
bool compactFitsIn(const Json& value, std::size_t limit) {
    // For a limit of 512 this lets 256 levels through; 257 nested arrays would already need 514
    // bytes of brackets.
    if (nestsDeeperThan(value, limit / 2)) return false;
    try {
        return compactJson(value).size() <= limit;
    } catch (const Json::type_error&) {
        return false;  // text that is not UTF-8 cannot be written
    }
}

void require(bool ok, const char* message) {
    if (!ok) throw FormatException(message);
}

// Call this only when readReceiptV1 is present. A receipt travels as a reaction removal with
// counter 1, and validatePayload still runs checkReaction afterwards, which demands
// targetMessageId. The six fields are therefore createdAt, type, action, counter, readReceiptV1
// and targetMessageId; even an emoji of null makes a seventh and is refused.
void checkReadReceipt(const Json& payload, const Json& type) {
    const char* const invalid = "已读回执格式无效";
    require(isText(&type, "reaction") && payload.size() == 6, invalid);
    require(isText(jsonField(payload, "action"), "remove"), invalid);
    require(numberIs(jsonField(payload, "counter"), 1, NumberReading::value), invalid);
    const Json& receipt = *jsonField(payload, "readReceiptV1");
    require(receipt.is_object() && receipt.size() == 2, invalid);
    const Json* v = jsonField(receipt, "v");
    require(numberIs(v, 1, NumberReading::integer), invalid);
    const Json* ids = jsonField(receipt, "messageIds");
    require(ids && ids->is_array() && !ids->empty() && ids->size() <= kMaxReceiptIds, invalid);
    // The views point into the payload's own strings, which outlive the set.
    std::set<std::string_view> seen;
    for (const auto& id : *ids) {
        require(isMessageIdText(&id), invalid);
        // A repeated id refuses the whole receipt instead of being dropped. The check above has
        // already proved that the id is a string, which get_ref needs.
        require(seen.insert(id.get_ref<const std::string&>()).second, invalid);
    }
}

// Call this only when replyTo is present. A payload without a type arrives here as "text" and may
// quote; a reaction may not. The quoted id must be a UUID, which is stricter than isMessageIdText.
void checkReply(const Json& payload, const Json& type) {
    const char* const invalid = "引用消息格式无效";
    require(isText(&type, "text") || isText(&type, "voice"), invalid);
    const Json& reply = *jsonField(payload, "replyTo");
    require(reply.is_object() && reply.size() == 2, invalid);
    const Json* v = jsonField(reply, "v");
    const Json* id = jsonField(reply, "messageId");
    require(numberIs(v, 1, NumberReading::integer) && id, invalid);
    require(id->is_string() && isUuidText(id->get_ref<const std::string&>(), 1, 8), invalid);
}

void checkText(const Json& payload) {
    const Json* text = jsonField(payload, "text");
    // The raw text is measured, white space included, and a blank text fails with the same message
    // as an oversized one.
    require(text && text->is_string() &&
                text->get_ref<const std::string&>().size() <= kMaxTextBytes &&
                !trimWhiteSpace(text->get_ref<const std::string&>()).empty(),
            "每条消息请限制在4000字节以内");
    // The name is optional here, while checkVoice requires it.
    if (has(payload, "senderName")) {
        require(isValidSenderName(jsonField(payload, "senderName")), "消息临时ID无效");
    }
}

void checkVoice(const Json& payload) {
    const char* const invalid = "语音消息格式无效";
    require(!has(payload, "text"), invalid);
    const Json* voice = jsonField(payload, "voice");
    require(voice && voice->is_object(), invalid);
    // A missing name arrives as a null pointer and is refused.
    require(isValidSenderName(jsonField(payload, "senderName")), invalid);
    // The parsed attachment is discarded; the call serves for its checks alone.
    VoiceAttachment::fromJson(*voice);  // throws "语音附件描述无效"
}

void checkReaction(const Json& payload) {
    const char* const invalid = "表情事件无效";
    require(isMessageIdText(jsonField(payload, "targetMessageId")), invalid);
    const Json* counter = jsonField(payload, "counter");
    require(counter && isIntegerIn(*counter, 1, kMaxSafeInteger), invalid);
    const Json* action = jsonField(payload, "action");
    const Json* emoji = jsonField(payload, "emoji");
    // "set" needs an emoji that quickReactionIndex knows. Every other action goes to the second
    // branch, which accepts only "remove" with the emoji absent or null.
    if (isText(action, "set")) {
        require(emoji && emoji->is_string() &&
                    quickReactionIndex(emoji->get_ref<const std::string&>()).has_value(),
                invalid);
    } else {
        require(isText(action, "remove") && (!emoji || emoji->is_null()), invalid);
    }
    require(!has(payload, "senderName"), invalid);
}

// Runs after checkReaction, and the action must be "remove", so the plain emoji field is already
// known to be absent or null. The extended emoji is carried in reactionV2 alone.
void checkReactionV2(const Json& payload) {
    const char* const invalid = "扩展表情事件无效";
    require(isText(jsonField(payload, "action"), "remove"), invalid);
    const Json& extended = *jsonField(payload, "reactionV2");
    require(extended.is_object(), invalid);
    const Json* v = jsonField(extended, "v");
    require(v && isIntegerIn(*v, 1, kMaxSafeInteger), invalid);
    // The size is checked before the version is examined, so later versions are held to it too.
    require(compactFitsIn(extended, kMaxReactionV2Bytes), invalid);
    if (!numberIs(v, 1, NumberReading::integer)) return;  // later versions are accepted as they are
    const Json* emoji = jsonField(extended, "emoji");
    require(extended.size() == 2 && emoji && emoji->is_string(), invalid);
    const auto& text = emoji->get_ref<const std::string&>();
    // Length is the only test of the emoji text; it is not looked up in a list, unlike the emoji
    // of a "set" action.
    require(!text.empty() && text.size() <= kMaxReactionV2EmojiBytes, invalid);
}

}  // namespace

// Returns normally for a valid payload and throws at the first failed check, so the order of the
// checks decides which text the user sees.
void CryptoService::validatePayload(const Json& payload) {
    const Json* createdAt = jsonField(payload, "createdAt");
    require(createdAt && jsonTimeMs(*createdAt), "消息时间无效");

    // A missing or null type means text. The static object gives the reference below something
    // lasting to bind to.
    static const Json kTextType = "text";
    const Json* typeField = jsonField(payload, "type");
    const Json& type = typeField && !typeField->is_null() ? *typeField : kTextType;

    // Both extras are checked before the type's own fields, so a receipt attached to a text
    // message fails as a receipt, whatever its text holds.
    if (has(payload, "readReceiptV1")) checkReadReceipt(payload, type);
    if (has(payload, "replyTo")) checkReply(payload, type);
    if (isText(&type, "text")) return checkText(payload);
    if (isText(&type, "voice")) return checkVoice(payload);
    // Catches unknown names as well as a type that is not a string.
    require(isText(&type, "reaction"), "此版本不支持该消息类型，请升级客户端");
    checkReaction(payload);
    if (has(payload, "reactionV2")) checkReactionV2(payload);
}

}  // namespace lumavine
