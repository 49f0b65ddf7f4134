#pragma once
// The caller of the local transcription service: one recording in, its text out.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace orvane::client {

// The recording is sent whole in one request; a longer one is refused before it is read.
inline constexpr std::size_t kMaxTranscriptionUpload = 512u << 20;

class WhisperClient {
public:
    // baseURL without a trailing slash; timeout covers a whole exchange.
    explicit WhisperClient(std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(600));

    const std::string& BaseURL() const { return baseURL_; }

    // Sends the file's bytes unchanged under the name "audio.wav", whatever its real name or
    // format, with the language (sent even when empty). No readiness wait: a service still
    // starting fails the call. Only a regular file of at most kMaxTranscriptionUpload bytes is
    // read ("open <path>: not a regular file", "<path>: larger than <n> bytes").
    Result<std::string> Transcribe(const Context& ctx, const std::string& audioPath, const std::string& language) const;

private:
    std::string baseURL_;
    std::chrono::milliseconds timeout_;
};

// The body of a successful answer: its "text" ("" when absent or null). Anything but a JSON
// object fails with a "json: " error.
Result<std::string> readTranscription(std::string_view body);

}  // namespace orvane::client
