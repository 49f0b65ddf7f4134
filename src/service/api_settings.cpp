/*
 * Checks the speech API's settings one value at a time, reads them back as an APIConfig, and
 * manages the API key. validateAPISetting answers a bad value with an error, while readAPIConfig
 * reports none and keeps the default for a flag, port or bind it can't use. Both go through
 * portValue and splitList, so ports and lists are parsed alike when checked and when read. APIKey
 * stands apart from the settings: one mutex guards its cached copy and the store calls behind it.
 */
#include "service/api_settings.h"

#include <charconv>

#include "core/random.h"
#include "core/text.h"

namespace orvane::service {

using text::isSpace;
using text::lower;
using text::trim;

namespace {

constexpr const char* kKeyName = "api";

bool isFlag(const std::string& v) { return v == "0" || v == "1"; }

std::optional<int> portValue(const std::string& v) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole string has to be the number. from_chars stops at the first character it can't use,
    // so "80x" leaves end short and is refused; empty text fails through ec and "70000" through
    // the range.
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 65535) return std::nullopt;
    return n;
}

// scheme://host[:port] with nothing after it: what a browser sends as Origin.
bool isOrigin(std::string_view o) {
    auto sep = o.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = o.substr(0, sep);
    if (scheme != "http" && scheme != "https") return false;
    auto rest = o.substr(sep + 3);
    if (rest.empty()) return false;
    for (char c : rest)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return false;
    return true;
}

// Colons and brackets pass, so an entry may carry a port or be an IPv6 address, as in
// "[::1]:8080".
bool isHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return false;
    return true;
}

}  // namespace

std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : value) {
        if (c == ',' || isSpace(c)) {
            // A run of separators adds nothing: in "a, b" the comma stores "a" and empties cur,
            // and the blank then finds cur empty.
            if (!cur.empty()) out.push_back(std::exchange(cur, {}));
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool isAPISetting(const std::string& key) {
    return key == kAPIEnabled || key == kAPIPort || key == kAPIBind || key == kAPIAllowedOrigins ||
           key == kAPIAllowedHosts || key == kAPIKeepOutputs || key == kAPIProject;
}

Status validateAPISetting(const std::string& key, const std::string& value) {
    if (key == kAPIEnabled || key == kAPIKeepOutputs) {
        if (!isFlag(value)) return failf("{} is \"0\" or \"1\"", key);
    } else if (key == kAPIPort) {
        if (!portValue(value)) return failf("{} is a port number from 1 to 65535", key);
    } else if (key == kAPIBind) {
        // Either this machine alone, or every network it is on; the view asks before the second.
        if (value != "127.0.0.1" && value != "0.0.0.0") return failf("{} is \"127.0.0.1\" or \"0.0.0.0\"", key);
    } else if (key == kAPIAllowedOrigins) {
        for (const auto& o : splitList(value)) {
            std::string_view v = o;
            while (v.ends_with('/')) v.remove_suffix(1);
            if (!isOrigin(lower(v))) return failf("{:?} is not an origin such as https://app.example:8080", o);
        }
    } else if (key == kAPIAllowedHosts) {
        for (const auto& h : splitList(value))
            if (!isHostName(h)) return failf("{:?} is not a host name", h);
    } else if (key == kAPIProject) {
        if (trim(value).empty()) return failf("{} names a project", key);
    }
    return {};
}

APIConfig readAPIConfig(repository::Settings& settings) {
    auto get = [&](const char* key) {
        auto v = settings.Get(key);
        return v ? *v : std::string();
    };
    APIConfig c;
    c.enabled = get(kAPIEnabled) == "1";
    if (auto p = portValue(get(kAPIPort))) c.port = *p;
    if (get(kAPIBind) == "0.0.0.0") c.bind = "0.0.0.0";
    for (auto& o : splitList(lower(get(kAPIAllowedOrigins)))) {
        while (o.ends_with('/')) o.pop_back();
        c.allowedOrigins.push_back(o);
    }
    for (auto& h : splitList(lower(get(kAPIAllowedHosts)))) c.allowedHosts.push_back(h);
    // Only a stored "0" turns this off, whereas enabled needs exactly "1": an unset or odd value
    // leaves each at its default.
    c.keepOutputs = get(kAPIKeepOutputs) != "0";
    if (auto p = std::string(trim(get(kAPIProject))); !p.empty()) c.project = p;
    return c;
}

Result<std::string> APIKey::Get() {
    // Held across both the lookup and the store, so two first callers can't each make a key and
    // overwrite one another's.
    std::lock_guard lk(mu_);
    if (!cached_.empty()) return cached_;
    std::string key = store_.GetNamed(kKeyName);
    if (key.empty()) {
        key = "orv-" + randomHex(24);
        TRY(store_.SetNamed(kKeyName, "Orvane speech API key", key));
    }
    cached_ = key;
    return key;
}

Result<std::string> APIKey::Renew() {
    std::lock_guard lk(mu_);
    std::string key = "orv-" + randomHex(24);
    // Stored before it is cached: when the store fails, cached_ keeps its earlier value.
    TRY(store_.SetNamed(kKeyName, "Orvane speech API key", key));
    cached_ = key;
    return key;
}

}  // namespace orvane::service
