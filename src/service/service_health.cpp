/*
 * Asks an installed plugin for its health over HTTP on the loopback address, at the port the
 * installed runtime records for it, and returns the JSON answer with the HTTP status added.
 */
#include "service/service_health.h"

#include <fmt/format.h>

#include "client/http.h"

namespace orvane::service {

namespace {
// The answer is a few hundred bytes; anything far larger is not a health answer.
constexpr std::size_t kMaxHealthBody = 64 * 1024;
constexpr std::chrono::milliseconds kHealthLimit{3000};
}  // namespace

Result<nlohmann::json> ServiceHealth(const Context& ctx, const AIEngine& engine, const std::string& name) {
    auto rt = TRY(engine.runtime().LoadInstalled());
    auto plugin = rt.Plugins.find(name);
    if (plugin == rt.Plugins.end()) return failf("plugin not installed: {}", name);
    client::http::Request req{.method = "GET",
                              .url = fmt::format("http://127.0.0.1:{}/health", plugin->second.Port),
                              .form = {},
                              .timeout = kHealthLimit};
    std::string body;
    // Checked before appending, so body never passes 65536 bytes: with 65000 held, a piece of 600
    // is refused.
    auto status = TRY(client::http::exchange(ctx, req, [&](long, std::string_view piece) -> Status {
        if (body.size() + piece.size() > kMaxHealthBody) return fail("health answer too large");
        body.append(piece);
        return {};
    }));
    // Malformed text yields a discarded value, which is no object either, so one check covers
    // both.
    auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return failf("{} health answer is not a JSON object: {}", name, body.substr(0, 200));
    // Replaces any field of this name in the answer.
    j["http_status"] = status;
    return j;
}

}  // namespace orvane::service
