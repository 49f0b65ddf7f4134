#pragma once
// Reads the text-to-speech service's answer stream: JSON objects separated by white space, each a
// progress report, a result carrying the audio in Base64, or an error. Pure, so that it can be
// driven without a service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/json_stream.h"
#include "core/error.h"

namespace orvane::client {

// Called on the reader's thread, in stream order, never after the operation has returned.
using ProgressFunc = std::function<void(int progress, const std::string& message)>;

class QwenAnswerReader {
public:
    // errorFormat turns the service's error message into the call's error ("qwen error: {}");
    // progress may be empty.
    QwenAnswerReader(std::string errorFormat, ProgressFunc progress);
    QwenAnswerReader(const QwenAnswerReader&) = delete;
    QwenAnswerReader& operator=(const QwenAnswerReader&) = delete;

    // The next piece of the body, cut anywhere. An error object, text that is not a sequence of
    // objects or a result whose audio is not Base64 fails at once.
    Status feed(std::string_view piece);
    // The stream has ended: the last result's audio, or noAudio when there was none.
    Result<std::string> finish(std::string_view noAudio);

private:
    // audio: the result's Base64 as the stream cut it out (obj then holds it emptied).
    Status onObject(const nlohmann::json& obj, std::optional<std::string_view> audio);
    Status onProgress(const nlohmann::json& obj);
    Status onResult(const nlohmann::json& obj, std::optional<std::string_view> audio);
    Status onError(const nlohmann::json& obj);

    std::string errorFormat_;
    ProgressFunc progress_;
    JSONObjectStream stream_;
    std::optional<std::string> audio_;
};

}  // namespace orvane::client
