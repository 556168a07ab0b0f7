// SystemProxy: the route text the system's proxy settings give for a URL, asked of the host
// program on the channel "quillbay/network_proxy" (method "proxyForUrl"), with a 5 s limit.
#pragma once

#include <QString>
#include <string>

#include <qcoro/qcorotask.h>

namespace lumavine {

class SystemProxy {
public:
    // Throws FormatException with the texts of the proxy failures; a time-out or any other
    // failure is passed on unchanged.
    static QCoro::Task<std::string> forUrl(QString url);
};

}  // namespace lumavine
