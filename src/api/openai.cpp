/*
 * Checks the JSON of a speech request, decides which kind of job it becomes, and builds the bodies
 * sent back for voices, models, transcripts and failures. A request passes parseSpeechCall first
 * and planJob second; in between the caller looks the voice up, since nothing here reads a
 * database or a file. Failures travel as APIError values in std::expected, so the first one found
 * ends the work and can be given to errorBody. No function keeps state between calls.
 */
#include "api/openai.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/base64.h"
#include "core/text.h"
#include "speech/speech_text.h"

namespace orvane::api {

using text::isSpace;
using text::lower;
using text::trim;

namespace {

// The flag is true where separately encoded pieces may be sent one after another as a single
// stream. A wav file states its length in its header, so it has to be finished before it is sent.
constexpr FormatInfo kFormats[] = {
    {"mp3", "audio/mpeg", true},   {"opus", "audio/ogg", true}, {"aac", "audio/aac", false},
    {"flac", "audio/flac", false}, {"wav", "audio/wav", false}, {"pcm", "audio/pcm", true},
};

APIError bad(std::string message, std::string param, std::string code = "") {
    return APIError{.status = 400, .message = std::move(message), .param = std::move(param), .code = std::move(code)};
}

// A member that must be a text when present.
APIResult<std::string> textMember(const nlohmann::json& body, const char* key) {
    // A missing key and an explicit null both give "", so callers cannot tell them apart; a number
    // such as 5 is an error that names the key.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(bad(fmt::format("{} must be a string", key), key));
    return it->get<std::string>();
}

std::string defaultLanguage(const std::string& lang) { return lang.empty() || lang == "auto" ? "Auto" : lang; }

}  // namespace

nlohmann::json errorBody(const APIError& e) {
    auto orNull = [](const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); };
    return {
        {"error", {{"message", e.message}, {"type", e.type}, {"param", orNull(e.param)}, {"code", orNull(e.code)}}}};
}

const FormatInfo* formatInfo(const std::string& name) {
    // The match is exact, so "MP3" is not found. The pointer refers to the static table and needs
    // no freeing.
    for (const auto& f : kFormats)
        if (name == f.name) return &f;
    return nullptr;
}

APIResult<SpeechCall> parseSpeechCall(const nlohmann::json& body) {
    if (!body.is_object()) return std::unexpected(bad("the request body is not a JSON object", ""));
    SpeechCall c;
// Returns from parseSpeechCall at the first member of the wrong type. The if/else form keeps v in
// scope for the move and lets each use end with a semicolon.
#define ORVANE_TEXT(field, key)             \
    if (auto v = textMember(body, key); !v) \
        return std::unexpected(v.error());  \
    else                                    \
        c.field = std::move(*v)
    ORVANE_TEXT(model, "model");
    ORVANE_TEXT(instructions, "instructions");
    ORVANE_TEXT(language, "language");
    ORVANE_TEXT(taskType, "task_type");
    ORVANE_TEXT(refAudio, "ref_audio");
    ORVANE_TEXT(refText, "ref_text");
    ORVANE_TEXT(streamFormat, "stream_format");
#undef ORVANE_TEXT

    auto input = body.find("input");
    if (input == body.end() || !input->is_string()) return std::unexpected(bad("input is required", "input"));
    c.input = input->get<std::string>();
    // Trimming is for the test alone: c.input keeps its outer spaces.
    if (trim(c.input).empty()) return std::unexpected(bad("input is empty", "input"));
    if (speech::countChars(c.input) > kMaxInputChars)
        return std::unexpected(APIError{.status = 413,
                                        .message = fmt::format("input is longer than {} characters", kMaxInputChars),
                                        .param = "input",
                                        .code = "input_too_long"});

    // Sets at most one of voiceName and voiceID, and neither for a missing or null voice. planJob
    // takes either one as a voice that had to be found.
    if (auto v = body.find("voice"); v != body.end() && !v->is_null()) {
        if (v->is_string()) {
            c.voiceName = v->get<std::string>();
        } else if (v->is_object() && v->contains("id") && (*v)["id"].is_string()) {
            c.voiceID = (*v)["id"].get<std::string>();
        } else {
            return std::unexpected(bad("voice is a voice's name or {\"id\": \"...\"}", "voice"));
        }
    }

    if (auto f = body.find("response_format"); f != body.end() && !f->is_null()) {
        // Together with the default "mp3" this keeps formatInfo(c.format) from being null, which
        // the speech route relies on when it dereferences the result.
        if (!f->is_string() || !formatInfo(f->get<std::string>()))
            return std::unexpected(bad("response_format is one of mp3, opus, aac, flac, wav, pcm", "response_format"));
        c.format = f->get<std::string>();
    }
    if (!c.streamFormat.empty() && c.streamFormat != "audio" && c.streamFormat != "sse")
        return std::unexpected(bad("stream_format is \"audio\" or \"sse\"", "stream_format"));

    if (auto s = body.find("speed"); s != body.end() && !s->is_null()) {
        if (!s->is_number()) return std::unexpected(bad("speed must be a number", "speed"));
        // Two ranges apply: a speed outside the API's is refused, one inside it but outside the
        // engine's is clamped. So 5 fails, while 4 is accepted and, if kSpeedMax is lower, brought
        // down to it with 4 kept in clampedFrom.
        double asked = s->get<double>();
        if (!std::isfinite(asked) || asked < kAPISpeedMin || asked > kAPISpeedMax)
            return std::unexpected(bad(fmt::format("speed is from {} to {}", kAPISpeedMin, kAPISpeedMax), "speed"));
        c.speed = std::clamp(asked, speech::kSpeedMin, speech::kSpeedMax);
        if (c.speed != asked) c.clampedFrom = asked;
    }
    if (!c.taskType.empty() && c.taskType != "CustomVoice" && c.taskType != "VoiceDesign" && c.taskType != "Base")
        return std::unexpected(bad("task_type is CustomVoice, VoiceDesign or Base", "task_type"));
    return c;
}

APIResult<std::string> modelMode(const std::string& model) {
    // Case is ignored and a qwen3-tts name may carry a prefix or other parts: "Qwen3-TTS-Base"
    // gives "clone". A qwen3-tts name that shows none of the three kinds fails like an unknown
    // model.
    const std::string m = lower(model);
    if (m.empty() || m == "tts-1" || m == "tts-1-hd" || m == "gpt-4o-mini-tts") return std::string();
    if (m.find("qwen3-tts") != std::string::npos) {
        if (m.find("customvoice") != std::string::npos) return std::string("custom");
        if (m.find("voicedesign") != std::string::npos) return std::string("design");
        if (m.ends_with("-base")) return std::string("clone");
    }
    return std::unexpected(APIError{.status = 400,
                                    .message = fmt::format("model not found: {}", model),
                                    .param = "model",
                                    .code = "model_not_found"});
}

APIResult<JobPlan> planJob(const SpeechCall& call, const std::optional<VoiceInfo>& voice) {
    auto wanted = modelMode(call.model);
    if (!wanted) return std::unexpected(wanted.error());
    std::string taskMode = call.taskType == "CustomVoice"   ? "custom"
                           : call.taskType == "VoiceDesign" ? "design"
                           : call.taskType == "Base"        ? "clone"
                                                            : "";
    // Model and task type may each ask for a mode, and when both do they have to agree. Afterwards
    // taskMode holds the mode asked for, or "" when the voice or the other fields are to decide.
    if (!wanted->empty() && !taskMode.empty() && *wanted != taskMode)
        return std::unexpected(
            bad(fmt::format("model {} does not do task_type {}", call.model, call.taskType), "task_type"));
    if (taskMode.empty()) taskMode = *wanted;

    JobPlan plan;
    plan.settings["speed"] = call.speed;
    const bool named = !call.voiceName.empty() || !call.voiceID.empty();
    // A named voice that was not found has to fail here; going on would speak with a voice built
    // from the request's other fields instead.
    if (named && !voice) {
        const std::string& which = call.voiceName.empty() ? call.voiceID : call.voiceName;
        return std::unexpected(bad("voice not found: " + which, "voice", "voice_not_found"));
    }
    if (voice) {
        if (!taskMode.empty() && taskMode != voice->mode)
            return std::unexpected(bad(fmt::format("voice {} is a {} voice; the model or task_type asks for {}",
                                                   voice->name, voice->mode, taskMode),
                                       "model"));
        plan.mode = voice->mode;
        // The empty id of a preset makes QueueSpeech enqueue the job itself rather than go through
        // the voice library. A custom voice's speaker then travels in the settings as the timbre.
        plan.voiceID = voice->preset ? "" : voice->id;
        plan.settings["language"] = defaultLanguage(call.language.empty() ? voice->language : call.language);
        // The request's instructions replace the voice's own; the two are not joined.
        const std::string instruct = call.instructions.empty() ? voice->instruction : call.instructions;
        if (voice->mode == "custom") plan.settings["timbre"] = voice->speaker;
        if (!instruct.empty()) plan.settings["instruct"] = instruct;
        return plan;
    }
    // No voice: the request describes one, as vLLM-Omni's server takes it.
    plan.settings["language"] = defaultLanguage(call.language);
    // With no mode asked for, ref_audio outranks instructions: instructions alone give a designed
    // voice, instructions with ref_audio a clone. With neither of them, the request ends at the
    // last error.
    if (taskMode == "design" || (taskMode.empty() && call.refAudio.empty() && !call.instructions.empty())) {
        if (trim(call.instructions).empty())
            return std::unexpected(bad("a designed voice needs instructions that describe it", "instructions"));
        plan.mode = "design";
        plan.settings["instruct"] = call.instructions;
        return plan;
    }
    if (taskMode == "clone" || !call.refAudio.empty()) {
        if (call.refAudio.empty())
            return std::unexpected(bad("a cloned voice needs ref_audio (a data: URL) or a library voice", "ref_audio"));
        plan.mode = "clone";
        plan.refAudio = call.refAudio;
        if (!call.refText.empty()) plan.settings["ref_text"] = call.refText;
        return plan;
    }
    return std::unexpected(bad("voice is required", "voice"));
}

APIResult<std::string> decodeDataURL(const std::string& url, const std::string& param) {
    // Only data inside the request: a URL to fetch would let a caller make Orvane reach anywhere.
    constexpr std::string_view kData = "data:";
    // In "data:audio/wav;base64,AAAA" the comma is at 21: ";base64" is looked for before it and
    // the payload starts at 22. Base64 text has no comma, so the first one ends the header.
    auto comma = url.find(',');
    if (!url.starts_with(kData) || comma == std::string::npos ||
        std::string_view(url).substr(0, comma).find(";base64") == std::string_view::npos)
        return std::unexpected(bad(param + " must be a data: URL with Base64 audio", param));
    auto bytes = client::decodeBase64(std::string_view(url).substr(comma + 1));
    if (!bytes || bytes->empty()) return std::unexpected(bad(param + " holds no valid Base64 audio", param));
    return std::move(*bytes);
}

nlohmann::json voicesList(const std::vector<VoiceInfo>& voices) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& v : voices)
        data.push_back(
            {{"id", v.id},
             {"name", v.name},
             {"mode", v.mode},
             {"language", v.language},
             {"preview_url", v.previewURL.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.previewURL)}});
    return {{"object", "list"}, {"data", data}};
}

nlohmann::json modelsList(const std::vector<std::string>& models) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& m : models)
        data.push_back({{"id", m}, {"object", "model"}, {"created", 0}, {"owned_by", "orvane"}});
    return {{"object", "list"}, {"data", data}};
}

namespace {

std::string clock(double seconds, char fractionSeparator) {
    // Rounding to whole milliseconds comes before the split, so 59.9996 seconds gives 00:01:00,000
    // and not a 60 in the seconds place. 3661.5 gives 01:01:01,500, and a negative length counts
    // as 0.
    auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000));
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, fractionSeparator,
                       ms % 1000);
}

}  // namespace

APIResult<Rendered> renderTranscript(const std::string& text, double seconds, const std::string& format) {
    // The transcriptions route passes an absent field as "", which counts as json.
    if (format.empty() || format == "json") return Rendered{nlohmann::json{{"text", text}}.dump(), "application/json"};
    if (format == "text") return Rendered{text + "\n", "text/plain; charset=utf-8"};
    if (format == "srt")
        return Rendered{fmt::format("1\n{} --> {}\n{}\n\n", clock(0, ','), clock(seconds, ','), text),
                        "application/x-subrip"};
    if (format == "vtt")
        return Rendered{fmt::format("WEBVTT\n\n{} --> {}\n{}\n\n", clock(0, '.'), clock(seconds, '.'), text),
                        "text/vtt"};
    return std::unexpected(bad("response_format is json, text, srt or vtt", "response_format"));
}

}  // namespace orvane::api
