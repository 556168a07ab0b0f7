// How the screens write a temporary ID and a message time.
//
//     displayId(u"临时·abcdef"_qs);            // "abcdef"
//     clockTime(message.createdAt);           // "07:05" in the local time zone
//     clockTime(ms, QTimeZone("Asia/Shanghai"));
#pragma once

#include <QString>
#include <QTimeZone>
#include <QtGlobal>

namespace lumavine {

// The mark ahead of a temporary display ID ("临时·", three characters).
inline constexpr const char* kTemporaryIdMark = "临时·";

// The ID without a leading temporary mark; any other text unchanged.
QString displayId(const QString& id);

// Wall-clock time "HH:mm" (24-hour, two digits each) of a moment in milliseconds since the Unix
// epoch, in the local time zone or in `zone`. Only the time of day: other days and years look the
// same.
QString clockTime(qint64 msSinceEpoch);
QString clockTime(qint64 msSinceEpoch, const QTimeZone& zone);

}  // namespace lumavine
