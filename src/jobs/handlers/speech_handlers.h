#pragma once
// The three speech generation handlers: clone a voice from reference recordings, design one from
// a description, or speak with a preset speaker. They share one sequence of steps and differ in
// the values of their Variant and in three small hooks.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/qwen_client.h"
#include "client/remote_client.h"
#include "jobs/engine.h"
#include "jobs/handler.h"
#include "media/wav.h"
#include "speech/speech_text.h"

namespace orvane::jobs::handlers {

// The handlers speak in the speech layer's terms: plans, pieces, limits.
using namespace orvane::speech;

// One job's payload, read once.
struct SpeechRequest {
    std::string text;
    std::string title;
    nlohmann::json settings = nlohmann::json::object();
    std::string refText;
    std::string instruct;
    std::string timbre;
    std::string language;
    std::string style;
    double temperature = 0;
    double topP = 0;
    double topK = 0;
    double sampleRate = 0;
    std::vector<std::string> speakerPaths;  // the reference recordings, checked to lie in the project
    std::vector<std::string> speakerWavs;   // and their bytes
};

class SpeechHandler : public GPUJobHandler {
public:
    struct Variant {
        const char* type;
        const char* preparing;  // published at 10 %
        const char* starting;   // published at 30 %
        const char* completed;  // published at 100 %
        const char* folder;     // under the project's "generated" folder; also the stored generation type
    };

    Status Handle(const Context& ctx, JobContext& jc, const Job& job) final;
    std::string Type() const final { return variant_.type; }
    bool RequiresGPU() const final { return true; }

protected:
    SpeechHandler(PluginReadiness& engine, const client::QwenClient& client, Variant variant)
        : engine_(engine), client_(client), variant_(variant) {}

    virtual std::string settingsLine(const SpeechRequest& req) const = 0;
    // Variant checks and preparation, after the settings line is logged.
    virtual Status prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const = 0;
    // One request for text (the whole text, or one chunk of it).
    virtual Result<std::string> generate(const Context& ctx, const SpeechRequest& req, const std::string& text,
                                         const client::ProgressFunc& progress) const = 0;

    const client::QwenClient& client() const { return client_; }

private:
    struct Steps;
    struct Speaker;
    struct Spoken;

    // The local service, or the remote server that holds the job's slot: chosen once.
    Result<Speaker> chooseSpeaker(const Context& ctx, Steps& st) const;
    // A remote server gets each reference as WAV of the rate it works in, mono, joined up to its
    // limit; what that leaves out is said in the job's log.
    Status referencesForRemote(Steps& st, SpeechRequest& req) const;
    // Asks for the whole text: one request when it fits, else chunk by chunk through the job's
    // scratch folder.
    Result<Spoken> speak(const Context& ctx, Steps& st, const Speaker& speaker, const SpeechRequest& req,
                         const SpeechPlan& plan, const std::string& scratch) const;
    // The chunk runner: each chunk from the scratch folder or from the speaker (asked once
    // more after a failure), in the order of the plan's speech.
    Result<std::vector<std::string>> speakInChunks(const Context& ctx, Steps& st, const Speaker& speaker,
                                                   const SpeechRequest& req, const SpeechPlan& plan,
                                                   const std::string& scratch) const;
    // The output file: the answer, or the chunks joined with the plan's pauses; speech (never
    // the pauses) stretched when the speed is not 1. Appears only when complete.
    Result<std::string> assemble(const Context& ctx, Steps& st, const SpeechPlan& plan, Spoken& spoken, double speed,
                                 const std::string& scratch) const;
    // The generated record for the file; without it the file goes too.
    Status registerTake(const Context& ctx, Steps& st, const SpeechRequest& req, const std::string& outPath) const;

    PluginReadiness& engine_;
    const client::QwenClient& client_;
    Variant variant_;
};

class Qwen final : public SpeechHandler {
public:
    Qwen(PluginReadiness& engine, const client::QwenClient& client);

private:
    std::string settingsLine(const SpeechRequest& req) const override;
    Status prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const override;
    Result<std::string> generate(const Context& ctx, const SpeechRequest& req, const std::string& text,
                                 const client::ProgressFunc& progress) const override;
};

class QwenDesign final : public SpeechHandler {
public:
    QwenDesign(PluginReadiness& engine, const client::QwenClient& client);

private:
    std::string settingsLine(const SpeechRequest& req) const override;
    Status prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const override;
    Result<std::string> generate(const Context& ctx, const SpeechRequest& req, const std::string& text,
                                 const client::ProgressFunc& progress) const override;
};

class QwenCustom final : public SpeechHandler {
public:
    QwenCustom(PluginReadiness& engine, const client::QwenClient& client);

private:
    std::string settingsLine(const SpeechRequest& req) const override;
    Status prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const override;
    Result<std::string> generate(const Context& ctx, const SpeechRequest& req, const std::string& text,
                                 const client::ProgressFunc& progress) const override;
};

// A reference recording is read whole and sent to the service; a few minutes of speech is
// what a clone needs, so anything larger is refused before it is read.
inline constexpr std::size_t kMaxReferenceRecording = 256u << 20;

// Every answer of a speaker passes here before it is kept: audio, in the format of the first
// chunk when there is one. A different rate or encoding is marked, since asking again would
// give the same.
struct ChunkCheck {
    std::optional<media::WavFormat> first;
    bool mismatch = false;
    Result<media::WavAudio> accept(std::string_view bytes);
};

// The request a remote speech server gets for a job of this type.
client::RemoteSpeech remoteRequest(const std::string& jobType, const SpeechRequest& r, const std::string& text);

// Service progress p (0..100) mapped into the job's band from 30 to 85, truncated.
int serviceProgressToJob(int p);
// The same band for a text of total characters, done of them finished and the service at p of
// a chunk of chunk characters: proportional to the characters spoken.
int chunkProgressToJob(std::size_t done, std::size_t chunk, std::size_t total, int p);

// The overlap of two consecutive chunks of speech.
inline constexpr std::chrono::milliseconds kChunkCrossfade{10};

}  // namespace orvane::jobs::handlers
