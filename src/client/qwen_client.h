#pragma once
// The caller of the local text-to-speech service: one operation per generation mode, each a
// readiness wait, one multipart request and a streamed answer of progress reports and a result.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "client/qwen_stream.h"
#include "core/context.h"
#include "core/error.h"

namespace orvane::client {

// How long to wait for the service's health answer before each generation. A service that
// answers 202 with a "loading" body is downloading or loading a model: those answers do not use
// up attempts, and the wait for them ends only after loadingLimit, since a first download of a
// model takes many minutes.
struct ReadinessWait {
    int attempts = 20;
    std::chrono::milliseconds requestTimeout{2000};
    std::chrono::milliseconds pause{500};
    std::chrono::milliseconds loadingLimit{std::chrono::hours(2)};
    std::chrono::milliseconds loadingPause{2000};
};

class QwenClient {
public:
    // baseURL without a trailing slash; timeout covers a whole exchange including the stream.
    explicit QwenClient(std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(600),
                        ReadinessWait wait = {});

    const std::string& BaseURL() const { return baseURL_; }

    // speakerWavs are the reference recordings' bytes, in order. settings is a JSON object
    // (anything else sends no settings). Returns the audio bytes as the service produced them.
    Result<std::string> Clone(const Context& ctx, const std::string& text, const std::vector<std::string>& speakerWavs,
                              const nlohmann::json& settings, const std::string& refText,
                              const ProgressFunc& progress) const;
    Result<std::string> Design(const Context& ctx, const std::string& text, const std::string& instruct,
                               const nlohmann::json& settings, const ProgressFunc& progress) const;
    Result<std::string> Custom(const Context& ctx, const std::string& text, const std::string& speaker,
                               const std::string& instruct, const nlohmann::json& settings,
                               const ProgressFunc& progress) const;

    // Succeeds at the first status 200 from "/health"; "qwen not ready" after the last attempt.
    // While the service reports loading, each new report reaches progress (percent 0) as a line
    // such as "qwen service loading, 40%: downloaded Qwen/...: model.safetensors (2 of 3)".
    Status waitForQwen(const Context& ctx, const ProgressFunc& progress = {}) const;

    // The path, error texts and "no audio" text of one operation.
    struct Mode;

private:
    Result<std::string> generate(const Context& ctx, const Mode& mode, std::vector<http::FormPart> form,
                                 const ProgressFunc& progress) const;

    std::string baseURL_;
    std::chrono::milliseconds timeout_;
    ReadinessWait wait_;
};

// A settings value as the service expects it in a text field: strings unchanged, numbers in
// their shortest form (24000, 0.85, 1e+06), "true"/"false", "<nil>" for null.
std::string settingText(const nlohmann::json& value);

}  // namespace orvane::client
