// libFuzzer target for the channel decoders (built by scripts/test-extra.sh with clang).
// Every input must either be refused with CodecException or decode to values that encode and
// decode again to the same values; anything else (a crash, another exception, a mismatch) stops
// the run. The first input byte picks the decoder: value, method call or reply envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "channels/standard_message_codec.h"
#include "channels/standard_method_codec.h"

using namespace lumavine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void fuzzValue(ByteView input) {
    ChannelValue value;
    try {
        value = StandardMessageCodec::decode(input);
    } catch (const CodecException&) {
        return;
    }
    check(StandardMessageCodec::decode(StandardMessageCodec::encode(value)) == value);
}

void fuzzCall(ByteView input) {
    MethodCall call;
    try {
        call = StandardMethodCodec::decodeMethodCall(input);
    } catch (const CodecException&) {
        return;
    }
    MethodCall again =
        StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
    check(again.method == call.method && again.arguments == call.arguments);
}

void fuzzReply(ByteView input) {
    MethodReply reply = MethodReply::notImplemented();
    try {
        reply = StandardMethodCodec::decodeReply(input);
    } catch (const CodecException&) {
        return;
    }
    check(StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(reply)) == reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            fuzzValue(input);
            break;
        case 1:
            fuzzCall(input);
            break;
        default:
            fuzzReply(input);
            break;
    }
    return 0;
}
