/*
 * Passes the address to QDesktopServices and returns its answer unchanged.
 */
#include "host/platform/url_opener.h"

#include <QDesktopServices>

namespace lumavine {

bool DesktopUrlOpener::open(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

}  // namespace lumavine
