/*
 * Builds captures and players from replaceable makers, and provides the helpers that wipe clip
 * bytes and write lengths.
 */
#include "app/ui/voice_devices.h"

#include <cstring>

namespace lumavine {

VoiceDevices::VoiceDevices(AppLifecycleFeed* lifecycle, Makers makers, Clock& clock,
                           QObject* parent)
    : QObject(parent), lifecycle_(lifecycle), makers_(std::move(makers)), clock_(clock) {}

// An empty maker is passed on as null instead of being called, since calling an empty
// std::function throws.
std::shared_ptr<VoiceCapture> VoiceDevices::makeCapture() const {
    return VoiceCapture::create(clock_, makers_.recorder ? makers_.recorder() : nullptr,
                                makers_.processor ? makers_.processor() : nullptr);
}

std::shared_ptr<VoicePlayback> VoiceDevices::makePlayer() const {
    return VoicePlayback::create(makers_.player);
}

void wipeVoiceBytes(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    // Writing through the shared data on purpose: detaching would wipe a fresh copy only.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    std::memset(const_cast<char*>(bytes.constData()), 0, static_cast<std::size_t>(bytes.size()));
}

// Rounds to the nearest tenth rather than cutting off: 1960 ms gives "2.0", and 0 gives "0.0".
QString voiceSeconds(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1);
}

}  // namespace lumavine
