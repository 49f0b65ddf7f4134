/*
 * Turns a speech request into a multipart POST and the streamed answer into audio bytes. The three
 * public operations differ in the form they build and the Mode they pass; generate does the rest.
 * It first polls the health address through waitForQwen, then posts the form and feeds the body of
 * a 200 answer to a QwenAnswerReader piece by piece, so progress is reported while the transfer
 * runs. The methods are const and keep their working state in locals.
 */
#include "client/qwen_client.h"

#include <optional>
#include <thread>

#include "client/qwen_stream.h"
#include "core/time.h"

namespace orvane::client {

// What differs between the three operations besides their fields.
struct QwenClient::Mode {
    const char* path;
    const char* statusFormat;  // status code, body
    const char* errorFormat;   // the service's message
    const char* noAudio;
};

namespace {

// The settings keys forwarded to the service, in order, with the part name each goes out as.
constexpr std::pair<const char*, const char*> kForwardedSettings[] = {
    {"language", "language"},       {"temperature", "temperature"},          {"top_p", "top_p"}, {"top_k", "top_k"},
    {"sample_rate", "sample_rate"}, {"enhance_audio", "enhance_audio_flag"}, {"seed", "seed"},
};

void addText(std::vector<http::FormPart>& form, const char* name, const std::string& value) {
    form.push_back(http::FormPart{.name = name, .data = value, .fileName = std::nullopt});
}

// Parts go out in the table's order, whatever the order in settings. Keys outside the table are
// dropped and absent ones send no part, but a key present with null is sent as "<nil>".
void addSettings(std::vector<http::FormPart>& form, const nlohmann::json& settings) {
    if (!settings.is_object()) return;
    for (auto [key, part] : kForwardedSettings) {
        auto it = settings.find(key);
        if (it == settings.end()) continue;
        // A seed names one reading, it is no quantity: all its digits, never an exponent form.
        if (std::string_view(key) == "seed" && it->is_number_integer())
            addText(form, part, it->dump());
        else
            addText(form, part, settingText(*it));
    }
}

// The formats are filled in at run time, so the compiler does not check them: the first must take
// a status code and a body, the second a single message.
const QwenClient::Mode kClone{"/clone", "qwen error: {} - {}", "qwen error: {}", "no audio returned from qwen"};
const QwenClient::Mode kDesign{"/design", "qwen design error: {} - {}", "qwen design error: {}",
                               "no audio returned from qwen design"};
const QwenClient::Mode kCustom{"/custom", "qwen custom error: {} - {}", "qwen custom error: {}",
                               "no audio returned from qwen custom"};

}  // namespace

std::string settingText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::null:
            return "<nil>";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            // Integers pass through double too, which holds them exactly up to 2^53; larger ones
            // may lose digits. That is why addSettings writes an integer seed with dump instead.
            return formatNumber(value.get<double>());
        default:
            return value.dump();
    }
}

QwenClient::QwenClient(std::string baseURL, std::chrono::milliseconds timeout, ReadinessWait wait)
    : baseURL_(std::move(baseURL)), timeout_(timeout), wait_(wait) {}

namespace {

// The line a "loading" health answer becomes, or nothing for any other answer.
std::optional<std::string> loadingNote(long status, const std::string& body) {
    if (status != 202) return std::nullopt;
    // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
    // so yields no note.
    auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || j.value("status", "") != "loading") return std::nullopt;
    int percent = j.contains("progress") && j["progress"].is_number() ? j["progress"].get<int>() : 0;
    std::string step = j.contains("step") && j["step"].is_string() ? j["step"].get<std::string>() : "";
    return step.empty() ? fmt::format("qwen service loading, {}%", percent)
                        : fmt::format("qwen service loading, {}%: {}", percent, step);
}

constexpr std::size_t kMaxHealthBody = 64 * 1024;

}  // namespace

// Polls until a 200 arrives, ctx ends or the attempts run out. With the defaults, a service that
// does not answer costs up to 20 rounds of 2000 ms for the request and 500 ms of pause, about 50
// seconds.
Status QwenClient::waitForQwen(const Context& ctx, const ProgressFunc& progress) const {
    http::Request health{.method = "GET", .url = baseURL_ + "/health", .form = {}, .timeout = wait_.requestTimeout};
    auto loadingEnds = std::chrono::steady_clock::now() + wait_.loadingLimit;
    std::string lastNote;
    // No increment here: a round that meets a loading answer within the limit must not use up an
    // attempt.
    for (int attempt = 0; attempt < wait_.attempts;) {
        if (auto s = ctx.check(); !s) return s;
        long status = 0;
        std::string body;
        auto r = http::exchange(ctx, health, [&](long st, std::string_view piece) -> Status {
            // Kept outside the exchange because a transfer that fails midway returns no status. A
            // 200 whose body is cut off or too large therefore still counts as ready.
            status = st;
            if (body.size() + piece.size() > kMaxHealthBody) return fail("health answer too large");
            body.append(piece);
            return {};
        });
        if (r) status = *r;
        if (status == 200) return {};
        // Comes before the note and the pauses, so that a cancelled request is neither counted as
        // an attempt nor slept on.
        if (ctx.done()) return ctx.check();
        auto note = loadingNote(status, body);
        // Once loadingEnds has passed, loading answers are counted like failures, so the remaining
        // attempts bound the wait.
        if (note && std::chrono::steady_clock::now() < loadingEnds) {
            // A repeated note is held back, so progress hears of a change and not of each poll.
            if (progress && *note != lastNote) progress(0, *note);
            lastNote = *note;
            std::this_thread::sleep_for(wait_.loadingPause);
            continue;
        }
        ++attempt;
        // Not cut short by cancellation: the next round's check ends the wait.
        std::this_thread::sleep_for(wait_.pause);
    }
    return fail("qwen not ready");
}

Result<std::string> QwenClient::generate(const Context& ctx, const Mode& mode, std::vector<http::FormPart> form,
                                         const ProgressFunc& progress) const {
    TRY(waitForQwen(ctx, progress));

    QwenAnswerReader reader(mode.errorFormat, progress);
    std::string errorBody;
    http::Request req{.method = "POST", .url = baseURL_ + mode.path, .form = std::move(form), .timeout = timeout_};
    // An error from reader.feed, such as one the service reports in its stream, stops the transfer
    // and leaves generate through this TRY. The body of any other status is not in the stream's
    // format, so it is gathered as plain text for the message below.
    const long status = TRY(http::exchange(ctx, req, [&](long st, std::string_view piece) -> Status {
        if (st != 200) {
            errorBody.append(piece);
            return {};
        }
        return reader.feed(piece);
    }));
    // Must come before finish: the reader has seen nothing of such an answer, and finish would
    // report missing audio in place of the service's own words.
    if (status != 200) return fail(fmt::format(fmt::runtime(mode.statusFormat), status, errorBody));
    return reader.finish(mode.noAudio);
}

Result<std::string> QwenClient::Clone(const Context& ctx, const std::string& text,
                                      const std::vector<std::string>& speakerWavs, const nlohmann::json& settings,
                                      const std::string& refText, const ProgressFunc& progress) const {
    std::vector<http::FormPart> form;
    addText(form, "text", text);
    if (!refText.empty()) addText(form, "ref_text", refText);
    addSettings(form, settings);
    // The recordings share one part name; their order and the file names ref_0.wav, ref_1.wav and
    // so on tell them apart.
    for (size_t i = 0; i < speakerWavs.size(); ++i)
        form.push_back(
            http::FormPart{.name = "speaker_wav", .data = speakerWavs[i], .fileName = fmt::format("ref_{}.wav", i)});
    return generate(ctx, kClone, std::move(form), progress);
}

Result<std::string> QwenClient::Design(const Context& ctx, const std::string& text, const std::string& instruct,
                                       const nlohmann::json& settings, const ProgressFunc& progress) const {
    std::vector<http::FormPart> form;
    addText(form, "text", text);
    if (!instruct.empty()) addText(form, "instruct", instruct);
    addSettings(form, settings);
    return generate(ctx, kDesign, std::move(form), progress);
}

Result<std::string> QwenClient::Custom(const Context& ctx, const std::string& text, const std::string& speaker,
                                       const std::string& instruct, const nlohmann::json& settings,
                                       const ProgressFunc& progress) const {
    std::vector<http::FormPart> form;
    addText(form, "text", text);
    if (!speaker.empty()) addText(form, "speaker", speaker);
    if (!instruct.empty()) addText(form, "instruct", instruct);
    addSettings(form, settings);
    return generate(ctx, kCustom, std::move(form), progress);
}

}  // namespace orvane::client
