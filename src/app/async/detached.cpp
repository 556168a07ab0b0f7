/*
 * Logs failures of detached work as warnings.
 */
#include "app/async/detached.h"

#include "app/async/event_loop.h"

namespace lumavine::detail {

void logDetachedFailure(const std::string& what, const char* error) {
    // `noquote` stops the stream from wrapping the QString in quotation marks.
    qCWarning(lcAsync).noquote() << "detached work failed:" << QString::fromStdString(what) << "-"
                                 << error;
}

}  // namespace lumavine::detail
