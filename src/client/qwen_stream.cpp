/*
 * Sorts the objects of an answer stream by their "type" and keeps the decoded audio until the
 * stream ends. feed passes bytes to stream_, which calls back into onObject during that same call,
 * so an error from a handler comes straight back out of feed. Objects without a string type, or of
 * an unknown one, are skipped.
 */
#include "client/qwen_stream.h"

#include <cmath>

#include "client/base64.h"

namespace orvane::client {

QwenAnswerReader::QwenAnswerReader(std::string errorFormat, ProgressFunc progress)
    : errorFormat_(std::move(errorFormat)),
      progress_(std::move(progress)),
      // The audio is nearly all of a result: it is read from the answer as it stands.
      stream_("audio_base64", [this](const nlohmann::json& obj, std::optional<std::string_view> audio) {
          return onObject(obj, audio);
      }) {}

Status QwenAnswerReader::feed(std::string_view piece) { return stream_.feed(piece); }

// A stream that ends inside an object fails even if audio has already arrived. The audio is moved
// out, so this is to be called once.
Result<std::string> QwenAnswerReader::finish(std::string_view noAudio) {
    TRY(stream_.finish());
    if (!audio_) return fail(std::string(noAudio));
    return std::move(*audio_);
}

Status QwenAnswerReader::onObject(const nlohmann::json& obj, std::optional<std::string_view> audio) {
    auto type = obj.find("type");
    if (type == obj.end() || !type->is_string()) return {};
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "progress") return onProgress(obj);
    if (kind == "result") return onResult(obj, audio);
    if (kind == "error") return onError(obj);
    return {};
}

Status QwenAnswerReader::onProgress(const nlohmann::json& obj) {
    if (!progress_) return {};
    int percent = 0;
    if (auto p = obj.find("progress"); p != obj.end() && p->is_number()) {
        double v = p->get<double>();
        // Out-of-range values would make the conversion undefined.
        if (std::isfinite(v) && std::fabs(v) < 1e9) percent = static_cast<int>(std::trunc(v));
    }
    std::string message;
    if (auto m = obj.find("message"); m != obj.end() && m->is_string()) message = m->get<std::string>();
    progress_(percent, message);
    return {};
}

Status QwenAnswerReader::onResult(const nlohmann::json& obj, std::optional<std::string_view> audio) {
    auto b64 = obj.find("audio_base64");
    if (b64 == obj.end() || !b64->is_string()) return {};
    // When audio is set, the member in obj has been emptied, so the view must be preferred. A
    // later result replaces the audio of an earlier one.
    auto decoded = TRY(decodeBase64(audio ? *audio : std::string_view(b64->get_ref<const std::string&>())));
    audio_ = std::move(decoded);
    return {};
}

Status QwenAnswerReader::onError(const nlohmann::json& obj) {
    auto m = obj.find("message");
    if (m == obj.end() || !m->is_string()) return {};
    return fail(fmt::format(fmt::runtime(errorFormat_), m->get_ref<const std::string&>()));
}

}  // namespace orvane::client
