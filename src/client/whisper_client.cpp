/*
 * Uploads a recording as a form to the transcription service and turns the JSON answer into text.
 * Transcribe reads the file, posts it and gathers the answer, then hands the body of a 200 to
 * readTranscription, which works on the bytes alone.
 */
#include "client/whisper_client.h"

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "client/json_stream.h"
#include "system/files.h"

namespace orvane::client {

WhisperClient::WhisperClient(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {}

Result<std::string> WhisperClient::Transcribe(const Context& ctx, const std::string& audioPath,
                                              const std::string& language) const {
    // The path comes from the page: a FIFO or device there must not hold the call for ever.
    auto audio = TRY(files::readFile(audioPath, kMaxTranscriptionUpload));

    http::Request req{.method = "POST",
                      .url = baseURL_ + "/transcribe",
                      .form = {{.name = "file", .data = std::move(audio), .fileName = "audio.wav"},
                               {.name = "language", .data = language, .fileName = std::nullopt}},
                      .timeout = timeout_};
    std::string body;
    // Pieces are gathered whatever the status, so that a refusal's body is at hand for the error
    // text below.
    const long status = TRY(http::exchange(ctx, req, [&](long, std::string_view piece) -> Status {
        body.append(piece);
        return {};
    }));
    if (status != 200) return failf("whisper error: {}", body);

    return readTranscription(body);
}

Result<std::string> readTranscription(std::string_view body) {
    auto answer = TRY(parseJSONObject(body));
    auto text = answer.find("text");
    // Both {} and {"text": null} give an empty transcript, while {"text": 5} gets past this line
    // and fails at the next.
    if (text == answer.end() || text->is_null()) return std::string();
    if (!text->is_string()) return fail("json: \"text\" is not a string");
    return text->get<std::string>();
}

}  // namespace orvane::client
