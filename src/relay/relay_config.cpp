/*
 * Turns JSON settings into a checked RelayConfig and back. load reads and parses a file and passes
 * it to fromJson, which starts from the defaults of a fresh RelayConfig and lets one ObjectReader
 * per JSON object overwrite the settings that are present. Each reader remembers the keys it was
 * asked for, and its finish refuses the others, so finish must follow the last lookup. A refused
 * value throws ConfigError, so no half-filled configuration is returned.
 */
#include "relay/relay_config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>

namespace lumavine::relay {

namespace {

// from_chars takes neither leading spaces nor a plus sign, and the comparison of end refuses
// trailing text such as "80x". The limit keeps the cast from cutting the value: 65536 would
// otherwise become 0. Port 0 is accepted.
std::uint16_t parsePort(std::string_view text, std::string_view whole) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        throw ConfigError("invalid listen address \"" + std::string(whole) + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

// Reads the members of one JSON object, refusing keys nobody asked for.
class ObjectReader {
public:
    // Holds the object by reference, so the JSON must outlive the reader. Refusing non-objects
    // here lets the lookups skip that check.
    ObjectReader(const Json& object, std::string where)
        : object_(object), where_(std::move(where)) {
        if (!object.is_object()) throw ConfigError(where_ + " must be a JSON object");
    }

    // Records the key before looking, so an optional setting counts as known whether or not it is
    // there. The pointer leads into the caller's JSON. A member set to null is present, not
    // missing, so the text readers refuse it.
    const Json* find(const char* key) {
        known_.emplace_back(key);
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // An absent key leaves out as it was, which is how defaults stay in force. The range check
    // must come first, because the dereference after it relies on an integer being there.
    void integer(const char* key, std::int64_t& out, std::int64_t lo, std::int64_t hi) {
        if (const Json* v = find(key)) {
            if (!isIntegerIn(*v, lo, hi)) {
                throw ConfigError(name(key) + " must be an integer in " + std::to_string(lo) +
                                  ".." + std::to_string(hi));
            }
            out = *jsonInteger(*v);
        }
    }

    void text(const char* key, std::string& out) {
        if (const Json* v = find(key)) {
            if (!v->is_string()) throw ConfigError(name(key) + " must be a text");
            out = v->get<std::string>();
        }
    }

    // A present list replaces the default as a whole instead of adding to it, so an empty list
    // clears it. An item of the wrong type throws with out partly filled; fromJson then drops the
    // whole configuration.
    void texts(const char* key, std::vector<std::string>& out) {
        if (const Json* v = find(key)) {
            if (!v->is_array()) throw ConfigError(name(key) + " must be a list of texts");
            out.clear();
            for (const Json& item : *v) {
                if (!item.is_string()) throw ConfigError(name(key) + " must be a list of texts");
                out.push_back(item.get<std::string>());
            }
        }
    }

    // Without this a misspelt "thread" would silently leave threads at its default. A key is known
    // once a lookup has named it, so a new setting needs its lookup before this call.
    void finish() const {
        for (const auto& [key, value] : object_.items()) {
            bool known = false;
            for (const auto& k : known_) known = known || k == key;
            if (!known) throw ConfigError("unknown setting " + name(key));
        }
    }

    // Gives the dotted path used in messages: "relay.policy" and "validitySeconds" make
    // "relay.policy.validitySeconds".
    std::string name(std::string_view key) const { return where_ + "." + std::string(key); }

private:
    const Json& object_;
    std::string where_;
    std::vector<std::string> known_;
};

// Checks the prefix and that something follows it: "stun:" alone is refused, "stun:host" passes.
// The comparison is case-sensitive, and "stuns:" has to be listed separately because it does not
// begin with "stun:". An empty list passes.
void checkIceUrls(const std::vector<std::string>& urls,
                  std::initializer_list<std::string_view> schemes, const char* setting) {
    for (const auto& url : urls) {
        bool ok = false;
        for (auto scheme : schemes)
            ok = ok || (url.size() > scheme.size() && url.starts_with(scheme));
        if (!ok)
            throw ConfigError(std::string(setting) + " has an invalid address \"" + url + "\"");
    }
}

}  // namespace

// Splits at "]:" for the bracketed form and at the last colon otherwise. In "[::1]:8080" the
// bracket closes at index 4, so the host is the 3 characters from index 1, "::1", and the port
// starts at index 6.
ListenAddress ListenAddress::parse(std::string_view text) {
    ListenAddress out;
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) {
            throw ConfigError("invalid listen address \"" + std::string(text) + "\"");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon is taken, so an IPv6 address without brackets still parses: "::1:80"
        // gives host "::1" and port 80.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            throw ConfigError("invalid listen address \"" + std::string(text) + "\"");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    out.port = parsePort(port, text);
    // The one name accepted, mapped without a lookup; make_address below takes only numeric
    // addresses, so other host names are refused.
    if (host == "localhost") {
        out.host = "127.0.0.1";
        return out;
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) throw ConfigError("invalid listen address \"" + std::string(text) + "\"");
    // Keeps the library's spelling rather than the input's: "0:0:0:0:0:0:0:1" is stored as "::1".
    out.host = address.to_string();
    return out;
}

// A colon in the host means IPv6; the brackets keep its colons apart from the port's, so parse can
// read the result back.
std::string ListenAddress::text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Each section is optional, and one that is present may name just some of its keys; the rest keep
// their defaults. Checks that concern finished lists or several settings at once come after the
// reading.
RelayConfig RelayConfig::fromJson(const Json& json) {
    RelayConfig config;
    ObjectReader root(json, "relay");
    if (const Json* listen = root.find("listen")) {
        if (!listen->is_string()) throw ConfigError("relay.listen must be a text");
        config.listen = ListenAddress::parse(listen->get<std::string>());
    }
    root.texts("accessCodes", config.accessCodes);
    for (const auto& code : config.accessCodes) {
        // size() counts bytes, not characters: at 3 bytes each in UTF-8, 85 Chinese characters
        // make 255 bytes and still fit, while 86 do not. An empty list of codes passes.
        if (code.empty() || code.size() > 256) {
            throw ConfigError("relay.accessCodes holds an empty or overlong code");
        }
    }
    // The reader fills 64-bit integers while this field is an int, so the value goes through a
    // local. Starting it from the current value keeps the default when the key is absent, and the
    // upper bound makes the cast back lossless. The other int settings below follow the same
    // pattern.
    std::int64_t threads = config.threads;
    root.integer("threads", threads, 0, 256);
    config.threads = static_cast<int>(threads);
    root.integer("requestWindowSeconds", config.requestWindowSeconds, 10, 3600);
    std::int64_t maxConnections = config.maxConnections;
    root.integer("maxConnections", maxConnections, 1, 1000000);
    config.maxConnections = static_cast<int>(maxConnections);
    std::int64_t perAddress = config.connectionsPerAddress;
    root.integer("connectionsPerAddress", perAddress, 1, 1000000);
    config.connectionsPerAddress = static_cast<int>(perAddress);
    std::int64_t handshake = config.handshakeSeconds;
    root.integer("handshakeSeconds", handshake, 1, 60);
    config.handshakeSeconds = static_cast<int>(handshake);
    std::int64_t sockets = config.socketsPerGroup;
    root.integer("socketsPerGroup", sockets, 1, 64);
    config.socketsPerGroup = static_cast<int>(sockets);

    if (const Json* p = root.find("policy")) {
        ObjectReader policy(*p, "relay.policy");
        policy.integer("minClientBuild", config.policy.minClientBuild, 1, kMaxSafeInteger);
        policy.integer("protocolVersion", config.policy.protocolVersion, 1, kMaxSafeInteger);
        policy.integer("privacyEpoch", config.policy.privacyEpoch, 1, kMaxSafeInteger);
        policy.integer("policyRevision", config.policy.policyRevision, 1, kMaxSafeInteger);
        // PolicySigner renews a policy after a third of this time, so the bounds mean a renewal by
        // age after 20 seconds at the shortest setting and 300 at the longest.
        policy.integer("validitySeconds", config.policy.validitySeconds, 60, 900);
        policy.finish();
    }
    if (const Json* q = root.find("writeQuota")) {
        ObjectReader quota(*q, "relay.writeQuota");
        quota.integer("dailyRequests", config.writeQuota.dailyRequests, 0, kMaxSafeInteger);
        quota.integer("dailyBytes", config.writeQuota.dailyBytes, 0, kMaxSafeInteger);
        quota.finish();
    }
    if (const Json* a = root.find("addressQuota")) {
        ObjectReader quota(*a, "relay.addressQuota");
        quota.integer("dailyRegistrations", config.addressQuota.dailyRegistrations, 0,
                      kMaxSafeInteger);
        quota.integer("dailyRequests", config.addressQuota.dailyRequests, 0, kMaxSafeInteger);
        quota.integer("dailyBytes", config.addressQuota.dailyBytes, 0, kMaxSafeInteger);
        quota.finish();
    }
    if (const Json* s = root.find("storage")) {
        ObjectReader storage(*s, "relay.storage");
        storage.integer("maxBytes", config.storage.maxBytes, 0, kMaxSafeInteger);
        storage.finish();
    }
    if (const Json* g = root.find("groups")) {
        ObjectReader groups(*g, "relay.groups");
        groups.integer("maxPerDevice", config.groups.maxPerDevice, 1, 1000000);
        groups.finish();
    }
    if (const Json* m = root.find("media")) {
        ObjectReader media(*m, "relay.media");
        media.integer("groupBytes", config.media.groupBytes, 1048576, kMaxSafeInteger);
        media.finish();
    }
    if (const Json* b = root.find("requestBodies")) {
        ObjectReader bodies(*b, "relay.requestBodies");
        // The largest body a route takes (a voice upload) fits in either limit.
        constexpr std::int64_t kLeast = 2LL * 1024 * 1024;
        bodies.integer("addressBytes", config.requestBodies.addressBytes, kLeast, kMaxSafeInteger);
        bodies.integer("totalBytes", config.requestBodies.totalBytes, kLeast, kMaxSafeInteger);
        bodies.finish();
    }
    if (const Json* n = root.find("nonces")) {
        ObjectReader nonces(*n, "relay.nonces");
        nonces.integer("perDeviceKey", config.nonces.perDeviceKey, 0, kMaxSafeInteger);
        nonces.integer("perAddress", config.nonces.perAddress, 0, kMaxSafeInteger);
        nonces.finish();
    }
    if (const Json* r = root.find("reads")) {
        ObjectReader reads(*r, "relay.reads");
        // ReadAllowance takes 0 as no limit. The burst starts at 1, the least that class works
        // with.
        reads.integer("rowsPerSecond", config.reads.rowsPerSecond, 0, kMaxSafeInteger);
        reads.integer("burst", config.reads.burst, 1, kMaxSafeInteger);
        reads.finish();
    }
    if (const Json* i = root.find("ice")) {
        ObjectReader ice(*i, "relay.ice");
        ice.texts("stunUrls", config.ice.stunUrls);
        ice.texts("turnUrls", config.ice.turnUrls);
        ice.text("turnSecret", config.ice.turnSecret);
        // Settings files written before credentials were held to 600 s may carry up to a week;
        // they still start, with the lifetime held to 600 s.
        ice.integer("turnTtlSeconds", config.ice.turnTtlSeconds, 300, 604800);
        // 86400 becomes 600, while 450 stays as it is; values under 300 were already refused by
        // the range check. toJson therefore writes the reduced lifetime, not the one in the file.
        config.ice.turnTtlSeconds = std::min<std::int64_t>(config.ice.turnTtlSeconds, 600);
        ice.finish();
    }
    // Must stay behind the lookups of all sections: a section looked up after it would be reported
    // as unknown.
    root.finish();

    checkIceUrls(config.ice.stunUrls, {"stun:", "stuns:"}, "relay.ice.stunUrls");
    checkIceUrls(config.ice.turnUrls, {"turn:", "turns:"}, "relay.ice.turnUrls");
    // Needs both values, so it waits until the section has been read. A secret without TURN
    // addresses is accepted.
    if (!config.ice.turnUrls.empty() && config.ice.turnSecret.empty()) {
        throw ConfigError("relay.ice.turnSecret is required when relay.ice.turnUrls is set");
    }
    return config;
}

// Only the parsing is wrapped, to add the file's name to the parser's message. Errors from
// fromJson pass through unchanged and name the setting instead of the file.
RelayConfig RelayConfig::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    Json json;
    try {
        json = parseJson(text.str());
    } catch (const std::exception& e) {
        throw ConfigError(file.string() + " is not valid JSON: " + e.what());
    }
    return fromJson(json);
}

// The keys must match those fromJson looks up, since its readers refuse a key they do not know; a
// new setting belongs in both. The address is written in the form ListenAddress::parse reads. The
// result carries the access codes and the TURN secret in plain text, so it must be kept as private
// as the settings file.
Json RelayConfig::toJson() const {
    return Json{
        {"listen", listen.text()},
        {"accessCodes", accessCodes},
        {"threads", threads},
        {"requestWindowSeconds", requestWindowSeconds},
        {"maxConnections", maxConnections},
        {"connectionsPerAddress", connectionsPerAddress},
        {"handshakeSeconds", handshakeSeconds},
        {"socketsPerGroup", socketsPerGroup},
        {"policy",
         {{"minClientBuild", policy.minClientBuild},
          {"protocolVersion", policy.protocolVersion},
          {"privacyEpoch", policy.privacyEpoch},
          {"policyRevision", policy.policyRevision},
          {"validitySeconds", policy.validitySeconds}}},
        {"writeQuota",
         {{"dailyRequests", writeQuota.dailyRequests}, {"dailyBytes", writeQuota.dailyBytes}}},
        {"addressQuota",
         {{"dailyRegistrations", addressQuota.dailyRegistrations},
          {"dailyRequests", addressQuota.dailyRequests},
          {"dailyBytes", addressQuota.dailyBytes}}},
        {"storage", {{"maxBytes", storage.maxBytes}}},
        {"groups", {{"maxPerDevice", groups.maxPerDevice}}},
        {"media", {{"groupBytes", media.groupBytes}}},
        {"requestBodies",
         {{"addressBytes", requestBodies.addressBytes}, {"totalBytes", requestBodies.totalBytes}}},
        {"nonces", {{"perDeviceKey", nonces.perDeviceKey}, {"perAddress", nonces.perAddress}}},
        {"reads", {{"rowsPerSecond", reads.rowsPerSecond}, {"burst", reads.burst}}},
        {"ice",
         {{"stunUrls", ice.stunUrls},
          {"turnUrls", ice.turnUrls},
          {"turnSecret", ice.turnSecret},
          {"turnTtlSeconds", ice.turnTtlSeconds}}},
    };
}

}  // namespace lumavine::relay
