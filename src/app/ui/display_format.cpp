#include "app/ui/display_format.h"

#include <QDateTime>

namespace lumavine {

QString displayId(const QString& id) {
    static const QString mark = QString::fromUtf8(kTemporaryIdMark);
    return id.startsWith(mark) ? id.mid(mark.size()) : id;
}

// QDateTime formats with the C locale: the digits are always ASCII.
QString clockTime(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(QStringLiteral("HH:mm"));
}

QString clockTime(qint64 msSinceEpoch, const QTimeZone& zone) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, zone).toString(QStringLiteral("HH:mm"));
}

}  // namespace lumavine
