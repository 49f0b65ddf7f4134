/*
 * Decides whether an HTTP request may use the speech API. The guard function tests the Host
 * header, then the Origin header, then the bearer key, and the first test that fails supplies the
 * status, text and code of the refusal. Nothing is kept between calls: the answer follows from the
 * request and the policy alone. Host and origin are lowered before they are compared, so the
 * policy's lists have to be lower case already.
 */
#include "api/guard.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace orvane::api {

using text::isSpace;
using text::lower;
using text::trim;

namespace {

// "name:port", "[v6]:port" or "name" into its parts (port 0 when absent or not a number).
struct HostPort {
    std::string name;
    int port = 0;
};
// Port -1 marks a header that can't be read, which hostAllowed refuses. "[::1]:8080" gives the
// name "[::1]", brackets kept, and port 8080; "[::1]x" gives -1.
HostPort splitHost(std::string_view host) {
    HostPort hp;
    std::string_view portText;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {std::string(host), -1};
        hp.name = std::string(host.substr(0, close + 1));
        auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {std::string(host), -1};
            portText = rest.substr(1);
        }
    } else {
        // Without a colon, rfind returns npos and substr then takes the whole text as the name.
        auto colon = host.rfind(':');
        hp.name = std::string(host.substr(0, colon));
        if (colon != std::string_view::npos) portText = host.substr(colon + 1);
    }
    if (!portText.empty()) {
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), hp.port);
        // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only
        // the end test turns it down.
        if (ec != std::errc() || end != portText.data() + portText.size()) hp.port = -1;
    }
    hp.name = lower(hp.name);
    return hp;
}

bool hostAllowed(std::string_view header, const GuardPolicy& p) {
    if (header.empty()) return false;
    const std::string whole = lower(header);
    // An entry equal to the whole header passes before the port is looked at: "box" lets "Box"
    // through on whatever port we listen, while "box:9000" against that entry must also match
    // p.port below.
    for (const auto& h : p.allowedHosts)
        if (h == whole) return true;
    HostPort hp = splitHost(header);
    if (hp.port < 0) return false;
    // A header without a port names port 80; it is ours only when we listen there.
    const int port = hp.port == 0 ? 80 : hp.port;
    if (port != p.port) return false;
    if (hp.name == "localhost" || hp.name == "127.0.0.1" || hp.name == "[::1]") return true;
    if (p.bind != "0.0.0.0" && p.bind != "::" && hp.name == lower(p.bind)) return true;
    return std::find(p.allowedHosts.begin(), p.allowedHosts.end(), hp.name) != p.allowedHosts.end();
}

bool originAllowed(std::string_view origin, const GuardPolicy& p) {
    if (origin.empty()) return true;  // not a browser page
    std::string o = lower(origin);
    while (o.ends_with('/')) o.pop_back();
    return std::find(p.allowedOrigins.begin(), p.allowedOrigins.end(), o) != p.allowedOrigins.end();
}

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the lengths.
    const std::size_t n = std::max(a.size(), b.size());
    // The length goes in first because the shorter text is padded with zeros below; otherwise "a"
    // and "a" followed by a zero byte would compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

GuardVerdict guard(const GuardRequest& req, const GuardPolicy& policy) {
    if (!hostAllowed(req.host, policy))
        return {403, "the Host header does not name this server; add the host in Orvane's API settings",
                "host_not_allowed"};
    if (!originAllowed(req.origin, policy))
        return {403, "requests from this web page's origin are not allowed; add the origin in Orvane's API settings",
                "origin_not_allowed"};
    std::string_view auth = trim(req.authorization);
    constexpr std::string_view kBearer = "bearer ";
    if (auth.size() < kBearer.size() || lower(auth.substr(0, kBearer.size())) != kBearer)
        return {401, "missing API key: send Authorization: Bearer <key> (the key is in Orvane's API settings)",
                "invalid_api_key"};
    std::string_view given = trim(auth.substr(kBearer.size()));
    // With no key configured every request is refused, before any comparison.
    if (policy.key.empty() || !sameSecret(given, policy.key)) return {401, "incorrect API key", "invalid_api_key"};
    return {};
}

}  // namespace orvane::api
