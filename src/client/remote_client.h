#pragma once
// The caller of GPU servers that run an existing serving engine: speech through vLLM-Omni's
// OpenAI-compatible speech route, transcription through the OpenAI transcription route. One
// request per call and no retry here; which server, and what to do with a failure, is the
// dispatcher's choice, so every answer says how it failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace orvane::client {

// The longest reference a clone request carries; several recordings are joined up to it.
inline constexpr double kMaxReferenceSeconds = 30.0;

// The most of an answer that is taken in: a server (or whatever answers in its place) may send
// without end, and a request past its limit fails instead of taking the machine's memory.
struct RemoteLimits {
    std::size_t speech = std::size_t{256} << 20;
    std::size_t transcription = std::size_t{16} << 20;
    std::size_t json = std::size_t{64} << 10;  // error answers and model lists
};

struct RemoteAccess {
    std::string apiKey;  // sent as a bearer token when not empty; never logged
    std::string caFile;  // PEM authorities for servers with their own certificates
    std::chrono::milliseconds timeout{600'000};
    RemoteLimits limits;
};

// What a remote request came to.
enum class RemoteOutcome {
    ok,
    unreachable,  // refused, time-out, 5xx: another server may do it
    busy,         // 429 or 503 with Retry-After: the same server, later
    keyRefused,   // 401, 403
    failed,       // anything else (a 4xx for the request itself, a bad answer)
    cancelled,
};

struct RemoteReply {
    RemoteOutcome outcome = RemoteOutcome::ok;
    long status = 0;
    std::string body;                      // the audio or the answer's JSON when ok
    std::string error;                     // the server's "error.message", the body, or the transport error
    std::optional<int> retryAfterSeconds;  // from a 429 or 503
    std::optional<Error> cause;            // the transport error, for a cancellation
};

// One speech request, as the handlers read it from a job.
struct RemoteSpeech {
    std::string taskType;  // "CustomVoice", "VoiceDesign" or "Base"
    std::string input;
    std::string language;  // a code such as "en", a name, or empty
    std::string voice;     // custom voice: the preset speaker
    std::string instructions;
    std::vector<std::string> references;  // clone: the reference recordings' bytes
    std::string refText;
    double speed = 1.0;
    // Sampling seed: another attempt at the same text gets another reading. Absent: the server's.
    std::optional<std::int64_t> seed;
};

// The JSON body of POST {base}/v1/audio/speech, as sent.
std::string speechBody(const RemoteSpeech& s);
// "English" for "en"; "Auto" for an empty code or "auto"; anything else unchanged.
std::string languageName(const std::string& code);
// PCM WAV recordings of one format joined into one WAV of at most maxSeconds. A first recording
// that is not such a WAV is returned unchanged; later ones of another format are left out.
std::string joinReferences(const std::vector<std::string>& wavs, double maxSeconds = kMaxReferenceSeconds);

// POST {base}/v1/audio/speech. An answer that is neither labelled audio nor a RIFF file (a
// proxy's login page, say) fails as "the speech server did not answer with audio (<type>, <n>
// bytes)", and so does an empty one.
RemoteReply remoteSpeech(const Context& ctx, const std::string& base, const RemoteSpeech& s,
                         const RemoteAccess& access);
// POST {base}/v1/audio/transcriptions; body of an ok reply is the transcript.
RemoteReply remoteTranscription(const Context& ctx, const std::string& base, const std::string& audio,
                                const std::string& model, const std::string& language, const RemoteAccess& access);

// GET {base}/v1/models: a server is reachable when it answers a model list (a JSON object with a
// "data" array). Any other page that answers 200 is not a serving engine.
struct RemoteHealth {
    bool ok = false;
    std::vector<std::string> models;
    std::string error;
    long long millis = 0;
};
RemoteHealth remoteHealth(const Context& ctx, const std::string& base, const RemoteAccess& access,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvane::client
