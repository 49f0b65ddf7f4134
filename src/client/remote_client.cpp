#include "client/remote_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "client/base64.h"
#include "client/http.h"
#include "media/wav.h"

namespace orvane::client {

namespace {

constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"en", "English"},    {"de", "German"},  {"fr", "French"},  {"es", "Spanish"},  {"it", "Italian"},
    {"pt", "Portuguese"}, {"ru", "Russian"}, {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"},
};

// An error answer carries at most this much of its body into the job's error.
constexpr std::size_t kMaxErrorText = 2000;
// The wait after a 429 that names none.
constexpr int kDefaultRetryAfter = 2;

std::string lowerCase(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The server's own words for a failure: "error.message" of a JSON answer, else its text.
std::string errorText(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
        auto e = j.find("error");
        if (e != j.end() && e->is_object() && e->contains("message") && (*e)["message"].is_string())
            return (*e)["message"].get<std::string>();
        if (e != j.end() && e->is_string()) return e->get<std::string>();
        if (j.contains("detail") && j["detail"].is_string()) return j["detail"].get<std::string>();
    }
    std::string text = body.substr(0, kMaxErrorText);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The value of a response header (name in lower case, with its colon), blanks before it removed.
std::optional<std::string> headerValue(const std::vector<std::string>& headers, std::string_view name) {
    for (const auto& line : headers) {
        if (line.size() < name.size() || lowerCase(line.substr(0, name.size())) != name) continue;
        std::string v = line.substr(name.size());
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return std::nullopt;
}

std::optional<int> retryAfter(const std::vector<std::string>& headers) {
    auto v = headerValue(headers, "retry-after:");
    // Only the seconds form: a date would need the server's clock to agree with ours.
    if (!v || v->empty() || !std::isdigit(static_cast<unsigned char>((*v)[0]))) return std::nullopt;
    try {
        return static_cast<int>(std::min(std::stol(*v), 3600L));
    } catch (...) {
        return std::nullopt;
    }
}

// "256 MiB", "64 KiB", or a count of bytes.
std::string sizeText(std::size_t n) {
    constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
    if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
    if (n >= kKiB && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
    return fmt::format("{} bytes", n);
}

// The answer's media type, lower case and without its parameters; empty when none was sent.
std::string mediaType(const std::vector<std::string>& headers) {
    std::string v = lowerCase(headerValue(headers, "content-type:").value_or(""));
    v = v.substr(0, v.find(';'));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return v;
}

http::Extras extrasFor(const RemoteAccess& access, std::vector<std::string>& responseHeaders) {
    http::Extras x;
    if (!access.apiKey.empty()) x.headers.push_back("Authorization: Bearer " + access.apiKey);
    x.caFile = access.caFile;
    x.onHeader = [&responseHeaders](std::string_view line) {
        // A new status line starts the headers of a later answer (after a redirect).
        if (line.starts_with("HTTP/")) responseHeaders.clear();
        responseHeaders.emplace_back(line);
    };
    return x;
}

// Who answers, for the errors: "speech" or "transcription".
struct Answering {
    const char* server;
    std::size_t limit;       // of a 200 answer
    std::size_t errorLimit;  // of any other
};

void classify(RemoteReply& reply, const std::vector<std::string>& responseHeaders) {
    reply.retryAfterSeconds = retryAfter(responseHeaders);
    // Too many requests is a wait, with or without the server saying how long.
    if (reply.status == 429 && !reply.retryAfterSeconds) reply.retryAfterSeconds = kDefaultRetryAfter;
    if (reply.status == 200)
        reply.outcome = RemoteOutcome::failed;
    else if (reply.status == 401 || reply.status == 403)
        reply.outcome = RemoteOutcome::keyRefused;
    else if ((reply.status == 429 || reply.status == 503) && reply.retryAfterSeconds)
        reply.outcome = RemoteOutcome::busy;
    else if (reply.status >= 500)
        reply.outcome = RemoteOutcome::unreachable;
    else
        reply.outcome = RemoteOutcome::failed;
}

RemoteReply send(const Context& ctx, const http::Request& req, http::Extras extras,
                 std::vector<std::string>& responseHeaders, const Answering& answering) {
    RemoteReply reply;
    // The body grows as it arrives: a Content-Length is the server's word, and a false one must
    // not make us set memory aside.
    long overflowStatus = 0;
    std::optional<std::string> overflow;
    auto status = http::exchange(
        ctx, req,
        [&](long status, std::string_view piece) -> Status {
            const std::size_t limit = status == 200 ? answering.limit : answering.errorLimit;
            if (piece.size() > limit - std::min(limit, reply.body.size())) {
                overflowStatus = status;
                overflow = fmt::format("the {} server's {}answer is larger than {}", answering.server,
                                       status == 200 ? "" : "error ", sizeText(limit));
                return fail(*overflow);
            }
            reply.body.append(piece);
            return {};
        },
        extras);
    if (overflow) {
        reply.body.clear();
        reply.status = overflowStatus;
        reply.error = *overflow;
        classify(reply, responseHeaders);
        return reply;
    }
    if (!status) {
        reply.cause = status.error();
        reply.error = status.error().message();
        reply.outcome =
            status.error().is(Errc::cancelled) || ctx.done() ? RemoteOutcome::cancelled : RemoteOutcome::unreachable;
        return reply;
    }
    reply.status = *status;
    if (reply.status == 200) return reply;
    reply.error = errorText(reply.body);
    reply.body.clear();
    classify(reply, responseHeaders);
    return reply;
}

// A speech answer is audio when it says so or when it is a RIFF file whatever it says.
bool isAudio(const std::string& type, const std::string& body) {
    if (body.empty()) return false;
    return type.starts_with("audio/") || type == "application/octet-stream" || body.starts_with("RIFF");
}

}  // namespace

std::string languageName(const std::string& code) {
    if (code.empty() || lowerCase(code) == "auto") return "Auto";
    for (auto [c, name] : kLanguages)
        if (lowerCase(code) == c) return name;
    return code;
}

std::string joinReferences(const std::vector<std::string>& wavs, double maxSeconds) {
    if (wavs.empty()) return {};
    auto first = media::parseWav(wavs[0]);
    if (!first) return wavs[0];
    const auto& format = first->format;
    auto limit = static_cast<std::size_t>(maxSeconds * format.sampleRate) * format.blockAlign;
    std::string data;
    for (const auto& bytes : wavs) {
        auto w = media::parseWav(bytes);
        if (!w || w->format.fmtChunk != format.fmtChunk) continue;
        std::size_t take = std::min(limit - data.size(), w->samples.size());
        data.append(w->samples.substr(0, take));
        if (data.size() >= limit) break;
    }
    return media::wavBytes(format, data);
}

std::string speechBody(const RemoteSpeech& s) {
    nlohmann::json j = {{"input", s.input},
                        {"task_type", s.taskType},
                        {"language", languageName(s.language)},
                        {"response_format", "wav"}};
    if (s.taskType == "CustomVoice") {
        j["voice"] = lowerCase(s.voice);
        if (!s.instructions.empty()) j["instructions"] = s.instructions;
    } else if (s.taskType == "VoiceDesign") {
        j["instructions"] = s.instructions;
    } else if (s.taskType == "Base") {
        j["ref_text"] = s.refText;
    }
    if (std::isfinite(s.speed) && s.speed > 0 && s.speed != 1.0) j["speed"] = s.speed;
    if (s.seed) j["seed"] = *s.seed;
    std::string body = j.dump();
    if (s.taskType == "Base") {
        // The reference is nearly all of the body. Base64 needs no JSON escaping, so it is
        // written straight in instead of being copied into the document and scanned again.
        const std::string reference = joinReferences(s.references);
        body.pop_back();  // the closing brace; the object above is never empty
        constexpr std::string_view kKey = R"(,"ref_audio":"data:audio/wav;base64,)";
        body.reserve(body.size() + kKey.size() + (reference.size() + 2) / 3 * 4 + 2);
        body.append(kKey);
        appendBase64(body, reference);
        body.append("\"}");
    }
    return body;
}

RemoteReply remoteSpeech(const Context& ctx, const std::string& base, const RemoteSpeech& s,
                         const RemoteAccess& access) {
    std::vector<std::string> headers;
    http::Extras x = extrasFor(access, headers);
    x.body = speechBody(s);
    x.contentType = "application/json";
    http::Request req{.method = "POST", .url = base + "/v1/audio/speech", .form = {}, .timeout = access.timeout};
    RemoteReply reply = send(ctx, req, std::move(x), headers, {"speech", access.limits.speech, access.limits.json});
    if (reply.outcome != RemoteOutcome::ok) return reply;
    if (const std::string type = mediaType(headers); !isAudio(type, reply.body)) {
        reply.outcome = RemoteOutcome::failed;
        reply.error = fmt::format("the speech server did not answer with audio ({}, {} bytes)",
                                  type.empty() ? "no content type" : type, reply.body.size());
        reply.body.clear();
    }
    return reply;
}

RemoteReply remoteTranscription(const Context& ctx, const std::string& base, const std::string& audio,
                                const std::string& model, const std::string& language, const RemoteAccess& access) {
    std::vector<std::string> headers;
    http::Request req{.method = "POST",
                      .url = base + "/v1/audio/transcriptions",
                      .form = {{.name = "file", .data = audio, .fileName = "audio.wav"},
                               {.name = "model", .data = model, .fileName = std::nullopt}},
                      .timeout = access.timeout};
    if (!language.empty()) req.form.push_back({.name = "language", .data = language, .fileName = std::nullopt});
    req.form.push_back({.name = "response_format", .data = "json", .fileName = std::nullopt});
    RemoteReply reply = send(ctx, req, extrasFor(access, headers), headers,
                             {"transcription", access.limits.transcription, access.limits.json});
    if (reply.outcome != RemoteOutcome::ok) return reply;
    auto j = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("text") || !j["text"].is_string()) {
        reply.outcome = RemoteOutcome::failed;
        reply.error =
            fmt::format("the transcription server's answer holds no \"text\" ({}, {} bytes)",
                        mediaType(headers).empty() ? "no content type" : mediaType(headers), reply.body.size());
        reply.body.clear();
        return reply;
    }
    reply.body = j["text"].get<std::string>();
    return reply;
}

RemoteHealth remoteHealth(const Context& ctx, const std::string& base, const RemoteAccess& access,
                          std::chrono::milliseconds timeout) {
    RemoteHealth h;
    auto started = std::chrono::steady_clock::now();
    auto finish = [&] {
        h.millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        return h;
    };
    // The model list alone decides: it is where a serving engine checks the key (its /health
    // answers anyone), and a proxy's login page or a web server's index answers 200 anywhere.
    std::vector<std::string> headers;
    std::string body;
    const std::size_t limit = access.limits.json;
    http::Request req{.method = "GET", .url = base + "/v1/models", .form = {}, .timeout = timeout};
    bool tooLarge = false;
    auto status = http::exchange(
        ctx, req,
        [&](long, std::string_view piece) -> Status {
            if (piece.size() > limit - body.size()) {
                tooLarge = true;
                return fail("too large");
            }
            body.append(piece);
            return {};
        },
        extrasFor(access, headers));
    if (tooLarge) {
        h.error = fmt::format("the server's answer to /v1/models is larger than {}", sizeText(limit));
        return finish();
    }
    if (!status) {
        h.error = status.error().message();
        return finish();
    }
    if (*status == 401 || *status == 403) {
        h.error = fmt::format("the server refused the API key (HTTP {})", *status);
        return finish();
    }
    if (*status != 200) {
        h.error = fmt::format("HTTP {} from /v1/models", *status);
        return finish();
    }
    auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
        const std::string type = mediaType(headers);
        h.error = fmt::format("/v1/models did not answer a model list ({}, {} bytes): not a serving engine",
                              type.empty() ? "no content type" : type, body.size());
        return finish();
    }
    for (const auto& m : j["data"])
        if (m.is_object() && m.contains("id") && m["id"].is_string()) h.models.push_back(m["id"]);
    h.ok = true;
    return finish();
}

}  // namespace orvane::client
