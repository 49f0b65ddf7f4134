#pragma once
// The OpenAI speech API's terms and Orvane's: a request's JSON becomes a speech call and then a
// job's parameters, a failure becomes the error object OpenAI's clients read. Pure.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/voices.h"

namespace orvane::api {

// An answer that is not a success, shaped {"error": {"message", "type", "param", "code"}}.
struct APIError {
    int status = 400;
    std::string message{};
    std::string type = "invalid_request_error";
    std::string param{};  // "" is sent as null
    std::string code{};   // "" is sent as null
    int retryAfter = 0;   // seconds, for 429 and 503; 0: no header
};
nlohmann::json errorBody(const APIError& e);

template <typename T>
using APIResult = std::expected<T, APIError>;

inline constexpr std::size_t kMaxInputChars = 100000;
// The speeds OpenAI's API takes, and the ones Orvane speaks at (the rest is clamped).
inline constexpr double kAPISpeedMin = 0.25;
inline constexpr double kAPISpeedMax = 4.0;

// The output formats: their content type, and whether the audio can leave chunk by chunk.
struct FormatInfo {
    const char* name;
    const char* contentType;
    bool streams;
};
const FormatInfo* formatInfo(const std::string& name);

struct SpeechCall {
    std::string model;
    std::string input;
    std::string voiceName;  // by name, or
    std::string voiceID;    // {"id": ...}
    std::string instructions;
    std::string format = "mp3";
    std::string streamFormat;           // "", "audio" or "sse"
    double speed = 1.0;                 // within Orvane's range
    std::optional<double> clampedFrom;  // the speed asked for, when it was clamped
    std::string language;
    std::string taskType;  // vLLM-Omni's: "CustomVoice", "VoiceDesign", "Base" or ""
    std::string refAudio;  // a data: URL (Base64)
    std::string refText;
};
APIResult<SpeechCall> parseSpeechCall(const nlohmann::json& body);

// The mode a model name asks for: "custom", "design", "clone", or "" for any (tts-1, tts-1-hd and
// the like mean the default of the voice's mode). Unknown names fail.
APIResult<std::string> modelMode(const std::string& model);

// What the queue gets for a call.
struct JobPlan {
    std::string mode;     // "custom", "design" or "clone"
    std::string voiceID;  // a library voice; "" for a preset or a voice made from the request
    nlohmann::json settings = nlohmann::json::object();
    std::string refAudio;  // clone from the request: the data: URL to store as the reference
};
// voice: the call's voice as found (none when the call named none or it was not found).
APIResult<JobPlan> planJob(const SpeechCall& call, const std::optional<VoiceInfo>& voice);

// A data: URL's bytes ("data:audio/wav;base64,...").
APIResult<std::string> decodeDataURL(const std::string& url, const std::string& param);

// {"object": "list", "data": [{"id", "name", "mode", "language", "preview_url"}]}
nlohmann::json voicesList(const std::vector<VoiceInfo>& voices);
// {"object": "list", "data": [{"id", "object": "model", "created", "owned_by"}]}
nlohmann::json modelsList(const std::vector<std::string>& models);

// A transcript in response_format "json", "text", "srt" or "vtt" (one cue over the whole
// recording, which lasts seconds); the body and its content type.
struct Rendered {
    std::string body;
    std::string contentType;
};
APIResult<Rendered> renderTranscript(const std::string& text, double seconds, const std::string& format);

}  // namespace orvane::api
