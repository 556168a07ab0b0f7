/*
 * Exercises a normaliser that takes 16-bit audio in chunks of arbitrary size, mono or stereo, and
 * returns mono PCM16. It is configured, fed through add, which holds back an incomplete frame for
 * the next chunk, and then ended by finish or clear. A refused format, finish and clear each close
 * it, after which add and configure throw StateError. Closing also drops pending bytes, so a later
 * finish has nothing to complain about.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "app/voice/voice_pcm_normalizer.h"
#include "support/test_support.h"

using namespace lumavine;

namespace {

// Writes the low byte first, so -2 becomes FE FF.
Bytes pcm16(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return out;
}

// The tests below take an empty result to mean that no FormatException was thrown.
template <class F>
std::string formatMessage(F&& f) {
    return test::errorText<FormatException>(std::forward<F>(f));
}

}  // namespace

TEST(VoicePcmNormalizer, MonoPassesThroughAndKeepsPartialFrames) {
    VoicePcmNormalizer n;
    n.configure(1, true, 16000);
    const Bytes in = pcm16({1, -2, 32767, -32768});
    // Three bytes hold one sample and half of the next. The odd byte is kept and joined to the
    // following chunk, so no sample is lost or shifted.
    EXPECT_EQ(n.add(ByteView(in).first(3)), pcm16({1}));
    EXPECT_EQ(n.add(ByteView(in).subspan(3)), pcm16({-2, 32767, -32768}));
    EXPECT_EQ(n.add(Bytes{}), Bytes{});
    n.finish();
    EXPECT_TRUE(n.closed());
}

TEST(VoicePcmNormalizer, StereoAveragesWithHalvesAwayFromZero) {
    VoicePcmNormalizer n;
    n.configure(2, true, 16000);
    // The pairs average to 3.5, -3.5, 32767, -32768, -0.5 and 100.5, and the halves round to 4,
    // -4, -1 and 101. The two full-scale pairs also show that the sum must be wider than 16 bits.
    const Bytes in = pcm16({3, 4, -3, -4, 32767, 32767, -32768, -32768, 32767, -32768, 100, 101});
    // A chunk split inside the second frame yields only the first; the next completes it.
    EXPECT_EQ(n.add(ByteView(in).first(6)), pcm16({4}));
    // This makes seven bytes, three of the second frame's four, so there is still nothing to
    // return.
    EXPECT_EQ(n.add(ByteView(in).subspan(6, 1)), Bytes{});
    EXPECT_EQ(n.add(ByteView(in).subspan(7)), pcm16({-4, 32767, -32768, -1, 101}));
    n.finish();
}

TEST(VoicePcmNormalizer, ChannelCountMayChangeOnlyBeforeAudio) {
    VoicePcmNormalizer before;
    before.configure(1, true, 16000);
    before.add(Bytes{});  // an empty chunk is no audio
    before.configure(2, true, 16000);
    EXPECT_EQ(before.channels(), 2);
    // One averaged sample instead of two shows that the later stereo setting took effect.
    EXPECT_EQ(before.add(pcm16({10, 20})), pcm16({15}));
    before.configure(2, true, 16000);  // unchanged after audio is fine

    VoicePcmNormalizer after;
    after.configure(1, true, 16000);
    after.add(pcm16({5}));
    EXPECT_EQ(formatMessage([&] { after.configure(2, true, 16000); }),
              "录音过程中输入格式发生变化，请重新录制");
    EXPECT_TRUE(after.closed());
    EXPECT_THROW(after.add(pcm16({5})), StateError);
    EXPECT_THROW(after.configure(1, true, 16000), StateError);
}

TEST(VoicePcmNormalizer, UnsupportedFormatsCloseIt) {
    const std::string message = "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备";
    struct Case {
        int channels;
        bool pcm16;
        int rate;
    };
    for (const Case& c : {Case{1, false, 16000}, Case{1, true, 44100}, Case{0, true, 16000},
                          Case{3, true, 16000}, Case{2, true, 8000}}) {
        VoicePcmNormalizer n;
        n.add(Bytes{0x01});  // one byte of a frame pending
        EXPECT_EQ(formatMessage([&] { n.configure(c.channels, c.pcm16, c.rate); }), message);
        EXPECT_TRUE(n.closed());
        EXPECT_THROW(n.add(Bytes{0x00}), StateError);
        // Without the close in the refused configure, the lone byte would make this finish report
        // incomplete data.
        EXPECT_EQ(formatMessage([&] { n.finish(); }), "");  // the pending byte was dropped
    }
}

TEST(VoicePcmNormalizer, FinishRefusesAPartialFrameAndClosesEitherWay) {
    VoicePcmNormalizer partial;
    partial.configure(1, true, 16000);
    EXPECT_EQ(partial.add(Bytes{0x01}), Bytes{});
    EXPECT_EQ(formatMessage([&] { partial.finish(); }), "录音数据不完整，请重新录制");
    EXPECT_TRUE(partial.closed());
    EXPECT_THROW(partial.add(Bytes{0x01}), StateError);
    EXPECT_EQ(formatMessage([&] { partial.finish(); }), "");  // nothing pending after clearing

    VoicePcmNormalizer stereo;
    stereo.configure(2, true, 16000);
    // Three bytes are short of the four in a stereo frame, even though they contain one whole
    // sample.
    stereo.add(Bytes{1, 2, 3});
    EXPECT_EQ(formatMessage([&] { stereo.finish(); }), "录音数据不完整，请重新录制");

    VoicePcmNormalizer cleared;
    cleared.add(Bytes{1});
    cleared.clear();
    EXPECT_TRUE(cleared.closed());
    EXPECT_EQ(formatMessage([&] { cleared.finish(); }), "");
    EXPECT_THROW(cleared.configure(1, true, 16000), StateError);
}
