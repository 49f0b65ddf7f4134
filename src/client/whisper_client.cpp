#include "client/whisper_client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/http.h"

namespace orvane::client {
namespace {

Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}: {}", path, std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return failf("read {}: {}", path, std::strerror(errno));
    return std::move(bytes).str();
}

}  // namespace

WhisperClient::WhisperClient(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {}

Result<std::string> WhisperClient::Transcribe(const Context& ctx, const std::string& audioPath,
                                              const std::string& language) const {
    auto audio = readWhole(audioPath);
    if (!audio) return fail(audio.error());

    http::Request req{.method = "POST",
                      .url = baseURL_ + "/transcribe",
                      .form = {{.name = "file", .data = std::move(*audio), .fileName = "audio.wav"},
                               {.name = "language", .data = language, .fileName = std::nullopt}},
                      .timeout = timeout_};
    std::string body;
    auto status = http::exchange(ctx, req, [&](long, std::string_view piece) -> Status {
        body.append(piece);
        return {};
    });
    if (!status) return fail(status.error());
    if (*status != 200) return failf("whisper error: {}", body);

    return readTranscription(body);
}

Result<std::string> readTranscription(std::string_view body) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return failf("json: {}", e.what());
    }
    if (!answer.is_object()) return fail("json: cannot read a non-object value as an object");
    auto text = answer.find("text");
    if (text == answer.end() || text->is_null()) return std::string();
    if (!text->is_string()) return fail("json: \"text\" is not a string");
    return text->get<std::string>();
}

}  // namespace orvane::client
