// What the media store reads from outside: a sealed clip's file checked against its attachment,
// and the relay's answer to a download. Both are strict and fail only with FormatException.
#pragma once

#include <string>

#include "app/core/bytes.h"
#include "app/core/json_util.h"
#include "app/core/voice_attachment.h"

namespace lumavine {

// The first line of a sealed file's associated data.
inline constexpr const char* kVoiceAadLabel = "amber-harbor-voice-v1";
// The base64url length of the largest file.
inline constexpr std::size_t kMaxVoiceCiphertextText = 1398102;

// The sealed file's associated data: the label, the group id and the media id, one a line.
Bytes voiceAad(const std::string& groupId, const std::string& mediaId);
// Whether `file` has the attachment's length (17..1,048,576) and digest.
bool voiceFileMatches(ByteView file, const VoiceAttachment& voice);
// Throws FormatException "语音校验失败，文件可能已损坏" unless `voiceFileMatches`.
void checkVoiceCiphertext(ByteView file, const VoiceAttachment& voice);
// The sealed file in the relay's answer to GET ".../media/<mediaId>": the answer must be version 1
// and echo the attachment's media id, digest and length, with a ciphertext text of at most
// 1,398,102 characters that decodes to the file, else FormatException "服务返回了无效的语音文件";
// the decoded file must then pass `checkVoiceCiphertext`.
Bytes readMediaRecord(const Json& reply, const VoiceAttachment& voice);

}  // namespace lumavine
