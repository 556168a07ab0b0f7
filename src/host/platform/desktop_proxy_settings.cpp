// Reads the GNOME proxy settings through GIO. The schema is looked up first: asking GSettings for a
// schema that is not installed would end the process.
#include <gio/gio.h>

#include "host/platform/system_proxy_resolver.h"

namespace lumavine {
namespace {

// Must be asked before each `g_settings_new`. TRUE makes the lookup go on into the parent sources,
// so a schema installed in any of the data folders is found.
bool hasSchema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

// GIO hands over a string the caller owns; it is copied and then freed with `g_free`.
std::string text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string result = value ? value : "";
    g_free(value);
    return result;
}

// Without the schema the outputs keep the values they came with. `authentication` may be null:
// only the http schema is asked for that key.
void readHost(const char* schema, std::string& host, int& port, bool* authentication) {
    if (!hasSchema(schema)) return;
    GSettings* settings = g_settings_new(schema);
    host = text(settings, "host");
    port = g_settings_get_int(settings, "port");
    if (authentication) *authentication = g_settings_get_boolean(settings, "use-authentication");
    g_object_unref(settings);
}

}  // namespace

std::optional<DesktopProxySettings> DesktopProxySettings::read() {
    constexpr const char* kSchema = "org.gnome.system.proxy";
    // No schema gives nullopt, which callers can tell from settings that were read and hold an
    // empty host.
    if (!hasSchema(kSchema)) return std::nullopt;
    DesktopProxySettings result;
    GSettings* settings = g_settings_new(kSchema);
    result.mode = text(settings, "mode");
    gchar** ignore = g_settings_get_strv(settings, "ignore-hosts");
    // The array ends with a null pointer, and `g_strfreev` frees it together with its strings.
    for (gchar** it = ignore; it && *it; ++it) result.ignoreHosts.emplace_back(*it);
    g_strfreev(ignore);
    g_object_unref(settings);
    readHost("org.gnome.system.proxy.http", result.httpHost, result.httpPort,
             &result.httpAuthentication);
    readHost("org.gnome.system.proxy.https", result.httpsHost, result.httpsPort, nullptr);
    readHost("org.gnome.system.proxy.socks", result.socksHost, result.socksPort, nullptr);
    return result;
}

}  // namespace lumavine
