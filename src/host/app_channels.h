// The host's two small channels: "quillbay/app_actions" (openUpdatePage: the download page in
// the default browser) and "quillbay/app_language" (setLanguage: the language of the host's own
// texts). Both answer before their handler returns.
#pragma once

#include <string>

#include "channels/binary_messenger.h"
#include "host/platform/url_opener.h"
#include "host/platform/user_defaults.h"

namespace lumavine {

class AppChannels {
public:
    static constexpr const char* kActionsChannel = "quillbay/app_actions";
    static constexpr const char* kLanguageChannel = "quillbay/app_language";

    // `downloadPage`: the address openUpdatePage opens (a build setting); the opener and the
    // messenger must outlive the handler.
    static void installAppActions(BinaryMessenger& host, std::string downloadPage,
                                  UrlOpener& opener);
    // The defaults must outlive the handler.
    static void installAppLanguage(BinaryMessenger& host, UserDefaults& defaults);
};

}  // namespace lumavine
