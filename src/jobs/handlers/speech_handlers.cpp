#include "jobs/handlers/speech_handlers.h"

#include <filesystem>
#include <system_error>

#include "core/uuid.h"
#include "repository/generated_audio_repository.h"
#include "system/environment.h"
#include "system/files.h"
#include "system/workspace.h"

namespace orvane::jobs::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlugin = "qwen";

std::string stringOr(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double numberOr(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

Result<SpeechRequest> readPayload(const nlohmann::json& payload) {
    SpeechRequest req;
    auto text = payload.find("text");
    if (text == payload.end() || !text->is_string()) return fail("missing text payload");
    req.text = text->get<std::string>();
    req.title = stringOr(payload, "title");
    if (auto s = payload.find("settings"); s != payload.end() && s->is_object()) req.settings = *s;
    const auto& st = req.settings;
    req.refText = stringOr(st, "ref_text");
    req.instruct = stringOr(st, "instruct");
    req.timbre = stringOr(st, "timbre");
    req.language = stringOr(st, "language");
    req.style = stringOr(st, "style_prompt");
    req.temperature = numberOr(st, "temperature");
    req.topP = numberOr(st, "top_p");
    req.topK = numberOr(st, "top_k");
    req.sampleRate = numberOr(st, "sample_rate");
    return req;
}

// The job's project folder, from an id that came from outside: only a single folder name
// directly under the workspace root is accepted.
// A project deleted meanwhile is not brought back: its folder is never created again here.
Result<std::string> projectFolder(const Workspace& ws, const Job& job) {
    auto folder = TRY(ws.ProjectDir(job.ProjectID.value_or("unknown")));
    std::error_code ec;
    if (job.ProjectID && !fs::is_directory(folder, ec)) return fail("project not found");
    return folder;
}

// True when path, with every link resolved, lies inside folder.
bool liesInside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path rel = real.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

client::RemoteSpeech remoteRequest(const std::string& jobType, const SpeechRequest& r) {
    client::RemoteSpeech s;
    s.taskType = jobType == kTypeQwenCustom ? "CustomVoice" : jobType == kTypeQwenDesign ? "VoiceDesign" : "Base";
    s.input = r.text;
    s.language = r.language;
    s.voice = r.timbre;
    s.instructions = r.instruct;
    s.references = r.speakerWavs;
    s.refText = r.refText;
    if (auto it = r.settings.find("speed"); it != r.settings.end() && it->is_number()) s.speed = it->get<double>();
    return s;
}

int serviceProgressToJob(int p) { return static_cast<int>(30 + p * 0.55); }

Status SpeechHandler::Handle(const Context& ctx, JobContext& jc, const Job& job) {
    auto publish = [&](int progress, const std::string& message) { jc.PublishProgress(job.ID, progress, message); };
    auto store = [&](int progress) {
        if (jc.JobRepo) (void)jc.JobRepo->UpdateProgress(job.ID, progress);
    };
    auto log = [&](const std::string& line) {
        if (jc.JobLogRepo) (void)jc.JobLogRepo->Append(job.ID, line);
    };
    auto cancelledAt = [&](const char* line) {
        log(line);
        return ctx.check();
    };

    // A job that holds a remote server's slot is sent there; the local service is not asked.
    auto lease = jc.Slots ? jc.Slots->LeaseOf(job.ID) : std::nullopt;
    const bool remote = lease && lease->remote() && jc.Remote;
    publish(10, variant_.preparing);
    if (!remote) {
        if (auto ready = engine_.EnsurePluginReady(ctx, kPlugin); !ready) return ready;
    }
    store(10);
    publish(20, "AI Engine ready");
    log(remote ? "Remote TTS " + lease->server : std::string("AI Engine running"));
    store(20);

    auto req = readPayload(job.Payload);
    if (!req) return fail(req.error());
    log(settingsLine(*req));
    if (auto s = prepare(ctx, jc, job, *req); !s) return s;

    store(30);
    publish(30, variant_.starting);
    // A model still downloading or loading in the service: each new report goes to the job's log
    // too, so a long first start is explained there and not only in the passing progress line.
    std::string lastLoading;
    auto audio = remote ? jc.Remote->Speak(ctx, job.ID, remoteRequest(variant_.type, *req), log)
                        : generate(ctx, *req, [&](int p, const std::string& message) {
                              int progress = serviceProgressToJob(p);
                              publish(progress, message);
                              store(progress);
                              if (message.starts_with("qwen service loading") && message != lastLoading) {
                                  lastLoading = message;
                                  log(message);
                              }
                          });
    if (!audio) {
        if (ctx.done()) return cancelledAt("Job cancelled");
        return fail(audio.error());
    }

    if (!jc.Workspace) return fail("workspace not configured");
    auto folder = projectFolder(*jc.Workspace, job);
    if (!folder) return fail(folder.error());
    auto projectDir = jc.Workspace->EnsureProjectStructure(*folder);
    if (!projectDir) return fail(projectDir.error());
    std::string outDir = joinPath(*projectDir, "generated", variant_.folder);
    if (auto s = makeDirs(outDir); !s) return s;

    publish(90, "Saving generated audio");
    store(90);
    if (ctx.done()) return cancelledAt("Job cancelled before saving audio");
    std::string outPath = joinPath(outDir, job.ID + ".wav");
    // Synced before the record points to it: after a power cut the record never names a file
    // that is empty or half there.
    if (auto s = files::writeFileAtomic(outPath, *audio, 0644); !s) return s;
    log("Audio saved " + outPath);

    if (job.ProjectID) {
        // A file without its record is invisible to the user and is never cleaned up: whatever
        // keeps the record from being written takes the file away too.
        auto dropFile = [&] {
            std::error_code ec;
            fs::remove(outPath, ec);
        };
        if (ctx.done()) {
            dropFile();
            return cancelledAt("Job cancelled before database write");
        }
        if (!jc.GeneratedRepo) {
            dropFile();
            return fail("generated audio repository not configured");
        }
        if (auto s = jc.GeneratedRepo->Create(newUUID(), *job.ProjectID, job.ID, req->title, outPath, variant_.folder,
                                              std::nullopt, req->text);
            !s) {
            dropFile();
            return s;
        }
        log("Generated audio registered in database");
    }

    publish(100, variant_.completed);
    store(100);
    return {};
}

// --- voice clone

Qwen::Qwen(PluginReadiness& engine, const client::QwenClient& client)
    : SpeechHandler(
          engine, client,
          {kTypeQwenGenerate, "Preparing Qwen job", "Starting Qwen generation", "Qwen job completed", "qwen"}) {}

std::string Qwen::settingsLine(const SpeechRequest& r) const {
    return fmt::format(
        "Qwen settings -> lang={} temp={:.2f} top_p={:.2f} top_k={:.0f} sr={:.0f} style={} ref_text_len={}", r.language,
        r.temperature, r.topP, r.topK, r.sampleRate, r.style, r.refText.size());
}

// Reference recordings are paths from the payload: only files inside the job's own project folder
// (its dataset and generated audio) are read, so a job cannot make the service read, or send
// anywhere, an arbitrary file of the user's.
Status Qwen::prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const {
    auto wavs = job.Payload.find("speaker_wavs");
    if (wavs == job.Payload.end() || !wavs->is_array()) return fail("missing speaker_wavs payload");
    if (wavs->empty()) return {};
    if (!jc.Workspace) return fail("workspace not configured");
    auto folder = projectFolder(*jc.Workspace, job);
    if (!folder) return fail(folder.error());
    for (const auto& item : *wavs) {
        if (ctx.done()) {
            if (jc.JobLogRepo) (void)jc.JobLogRepo->Append(job.ID, "Job cancelled before loading speaker audio");
            return ctx.check();
        }
        if (!item.is_string()) return fail("invalid speaker_wav path");
        const auto& path = item.get_ref<const std::string&>();
        if (!liesInside(path, *folder)) return failf("speaker_wav {} lies outside the project folder", path);
        // Never blocks on a FIFO or device planted at the path: the job holds the GPU lock.
        auto bytes = files::readFile(path, kMaxReferenceRecording);
        if (!bytes) return fail(bytes.error());
        req.speakerWavs.push_back(std::move(*bytes));
    }
    return {};
}

Result<std::string> Qwen::generate(const Context& ctx, const SpeechRequest& r,
                                   const client::ProgressFunc& progress) const {
    return client().Clone(ctx, r.text, r.speakerWavs, r.settings, r.refText, progress);
}

// --- voice design

QwenDesign::QwenDesign(PluginReadiness& engine, const client::QwenClient& client)
    : SpeechHandler(engine, client,
                    {kTypeQwenDesign, "Preparing Qwen Design job", "Starting Qwen Design generation",
                     "Qwen Design job completed", "qwen_design"}) {}

std::string QwenDesign::settingsLine(const SpeechRequest& r) const {
    return fmt::format("Qwen DESIGN -> lang={} temp={:.2f} top_p={:.2f} top_k={:.0f} sr={:.0f} instruct_len={}",
                       r.language, r.temperature, r.topP, r.topK, r.sampleRate, r.instruct.size());
}

Status QwenDesign::prepare(const Context&, JobContext&, const Job&, SpeechRequest&) const { return {}; }

Result<std::string> QwenDesign::generate(const Context& ctx, const SpeechRequest& r,
                                         const client::ProgressFunc& progress) const {
    return client().Design(ctx, r.text, r.instruct, r.settings, progress);
}

// --- custom voice

QwenCustom::QwenCustom(PluginReadiness& engine, const client::QwenClient& client)
    : SpeechHandler(engine, client,
                    {kTypeQwenCustom, "Preparing Qwen Custom job", "Starting Qwen Custom generation",
                     "Qwen Custom job completed", "qwen_custom"}) {}

std::string QwenCustom::settingsLine(const SpeechRequest& r) const {
    return fmt::format(
        "Qwen CUSTOM -> speaker={} lang={} temp={:.2f} top_p={:.2f} top_k={:.0f} sr={:.0f} instruct_len={}", r.timbre,
        r.language, r.temperature, r.topP, r.topK, r.sampleRate, r.instruct.size());
}

Status QwenCustom::prepare(const Context&, JobContext&, const Job&, SpeechRequest& r) const {
    if (r.timbre.empty()) return fail("missing speaker (timbre)");
    return {};
}

Result<std::string> QwenCustom::generate(const Context& ctx, const SpeechRequest& r,
                                         const client::ProgressFunc& progress) const {
    return client().Custom(ctx, r.text, r.timbre, r.instruct, r.settings, progress);
}

}  // namespace orvane::jobs::handlers
