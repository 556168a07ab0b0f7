// libFuzzer target for the media records a device reads from outside (built by
// scripts/test-extra.sh with clang). The first input byte picks the form of the rest:
//   0: the relay's answer to a download, as JSON text, for a known clip. It must give exactly the
//      known sealed file (which opens to the known WAV) or fail with the bad-answer or the
//      damaged-file text.
//   1: a voice attachment as JSON text. What is read must write itself back unchanged; anything
//      else fails with the one bad-descriptor text.
//   2: a sealed file served by a relay that echoes it faithfully. It is accepted exactly when its
//      length is 17 to 1,048,576 bytes, and only the known file opens with the known key.
// Anything else (a crash, another exception, a broken rule) stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/voice/media_record.h"

using namespace lumavine;

namespace {

constexpr const char* kGroupId = "g-fuzz";
constexpr const char* kMediaId = "0f8fad5b-d9cb-469f-a165-70867728950e";

void check(bool ok) {
    if (!ok) std::abort();
}

// A short clip sealed with a fixed key and nonce, and its attachment.
struct Known {
    Bytes key = Bytes(crypto::kAesGcmKeyBytes, 0x11);
    Bytes nonce = Bytes(crypto::kAesGcmNonceBytes, 0x22);
    Bytes wav;
    Bytes file;
    VoiceAttachment voice;

    Known() {
        wav = Bytes(44 + 64, 0x01);
        file = crypto::aesGcmSeal(key, nonce, voiceAad(kGroupId, kMediaId), wav);
        voice.mediaId = kMediaId;
        voice.key = b64(key);
        voice.nonce = b64(nonce);
        voice.sha256 = b64(crypto::sha256(file));
        voice.byteLength = static_cast<std::int64_t>(file.size());
        voice.durationMs = 2;
    }
};

const Known& known() {
    static const Known k;
    return k;
}

bool opensWithKnownKey(ByteView file) {
    try {
        const SecretBytes wav =
            crypto::aesGcmOpen(known().key, known().nonce, voiceAad(kGroupId, kMediaId), file);
        check(std::equal(wav.view().begin(), wav.view().end(), known().wav.begin(),
                         known().wav.end()));
        return true;
    } catch (const CipherAuthenticationException&) {
        return false;
    }
}

std::optional<Json> parsed(std::string_view text) {
    try {
        return parseJson(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void fuzzAnswer(std::string_view text) {
    const std::optional<Json> reply = parsed(text);
    if (!reply) return;
    try {
        const Bytes file = readMediaRecord(*reply, known().voice);
        check(file == known().file);
        check(opensWithKnownKey(file));
    } catch (const FormatException& e) {
        const std::string what = e.what();
        check(what == "服务返回了无效的语音文件" || what == "语音校验失败，文件可能已损坏");
    }
}

void fuzzAttachment(std::string_view text) {
    const std::optional<Json> map = parsed(text);
    if (!map) return;
    try {
        const VoiceAttachment voice = VoiceAttachment::fromJson(*map);
        check(VoiceAttachment::fromJson(voice.toJson()) == voice);
    } catch (const FormatException& e) {
        check(std::string(e.what()) == "语音附件描述无效");
    }
}

void fuzzFile(ByteView file) {
    VoiceAttachment voice = known().voice;
    voice.sha256 = b64(crypto::sha256(file));
    voice.byteLength = static_cast<std::int64_t>(file.size());
    Json reply = Json::object();
    reply["v"] = 1;
    reply["mediaId"] = voice.mediaId;
    reply["sha256"] = voice.sha256;
    reply["size"] = voice.byteLength;
    reply["ciphertext"] = b64(file);
    const bool fits = file.size() >= 17 && file.size() <= 1048576;
    try {
        const Bytes read = readMediaRecord(reply, voice);
        check(fits && std::equal(read.begin(), read.end(), file.begin(), file.end()));
        const bool same =
            std::equal(file.begin(), file.end(), known().file.begin(), known().file.end());
        check(opensWithKnownKey(read) == same);
    } catch (const FormatException&) {
        check(!fits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            fuzzAnswer(rest);
            break;
        case 1:
            fuzzAttachment(rest);
            break;
        default:
            fuzzFile(ByteView(data + 1, size - 1));
            break;
    }
    return 0;
}
