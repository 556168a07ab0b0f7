// UrlOpener: hands an address to the desktop's default program for it (the browser for https).
#pragma once

#include <QUrl>

namespace lumavine {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True when the desktop took the address.
    virtual bool open(const QUrl& url) = 0;
};

// QDesktopServices::openUrl (xdg-open or the desktop portal). Needs a QGuiApplication.
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};

}  // namespace lumavine
