#include "jobs/handlers/speech_handlers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/uuid.h"
#include "jobs/handlers/speech_scratch.h"
#include "jobs/handlers/wav_join.h"
#include "osexec/osexec.h"
#include "repository/generated_audio_repository.h"
#include "repository/settings_repository.h"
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

client::RemoteSpeech remoteRequest(const std::string& jobType, const SpeechRequest& r, const std::string& text) {
    client::RemoteSpeech s;
    s.taskType = jobType == kTypeQwenCustom ? "CustomVoice" : jobType == kTypeQwenDesign ? "VoiceDesign" : "Base";
    s.input = text;
    s.language = r.language;
    s.voice = r.timbre;
    s.instructions = r.instruct;
    s.references = r.speakerWavs;
    s.refText = r.refText;
    if (auto it = r.settings.find("speed"); it != r.settings.end() && it->is_number()) s.speed = it->get<double>();
    return s;
}

int serviceProgressToJob(int p) { return static_cast<int>(30 + p * 0.55); }

int chunkProgressToJob(std::size_t done, std::size_t chunk, std::size_t total, int p) {
    if (total == 0) return 30;
    p = std::clamp(p, 0, 100);
    auto spoken = 100 * std::uint64_t(done) + std::uint64_t(chunk) * std::uint64_t(p);
    return static_cast<int>(30 + 55 * spoken / (100 * std::uint64_t(total)));
}

namespace {

// The setting, or its default when it is unset or not valid.
std::size_t chunkChars(JobContext& jc) {
    if (!jc.SettingsRepo) return kChunkCharsDefault;
    auto value = jc.SettingsRepo->Get("tts_chunk_chars");
    if (!value) return kChunkCharsDefault;
    auto n = parseChunkChars(*value);
    return n ? std::size_t(*n) : std::size_t(kChunkCharsDefault);
}

std::string ffmpegProgram(const JobContext& jc) {
    std::error_code ec;
    if (!jc.FFmpegPath.empty() && fs::exists(jc.FFmpegPath, ec)) return jc.FFmpegPath;
    return "ffmpeg";
}

// Time-stretches the WAV at in into the file at out without changing its pitch, keeping its
// sample rate and sample format.
Status stretch(const Context& ctx, const std::string& ffmpeg, const std::string& in, const std::string& out,
               double speed, const WavFormat& format) {
    osexec::Command cmd;
    cmd.program = ffmpeg;
    // -xerror: a write that fails at the end (a full disk) is a failure, not only a line of output.
    cmd.args = {"-xerror",
                "-hide_banner",
                "-loglevel",
                "error",
                "-nostdin",
                "-y",
                "-i",
                in,
                "-filter:a",
                atempoChain(speed),
                "-c:a",
                pcmCodec(format),
                "-map_metadata",
                "-1",
                "-fflags",
                "+bitexact",
                "-flags:a",
                "+bitexact",
                "-f",
                "wav",
                out};
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    auto r = osexec::run(ctx, cmd);
    if (!r) return fail(r.error());
    if (!r->status.success()) return failf("change speed: {}\n{}", r->status.text(), r->out);
    return {};
}

// Everything that shaped a chunk's audio: a chunk file with this name can stand in for a request.
std::string chunkKey(const char* type, const SpeechRequest& req, const std::string& text, bool remote) {
    Digest d;
    d.add(type).add(text);
    auto settings = req.settings;
    // A local service's chunks are stretched once joined; a remote server applies the speed
    // itself, so there the speed is part of the chunk.
    if (!remote) settings.erase("speed");
    d.add(remote ? "remote" : "local");
    d.add(settings.dump());
    for (const auto& wav : req.speakerWavs) d.add(wav);
    return d.hex() + ".wav";
}

}  // namespace

// The handler's reporting steps, shared by its parts.
struct SpeechHandler::Steps {
    const Job& job;
    JobContext& jc;
    const Variant& variant;

    void publish(int progress, const std::string& message) const { jc.PublishProgress(job.ID, progress, message); }
    void store(int progress) const {
        if (jc.JobRepo) (void)jc.JobRepo->UpdateProgress(job.ID, progress);
    }
    void log(const std::string& line) const {
        if (jc.JobLogRepo) (void)jc.JobLogRepo->Append(job.ID, line);
    }
    Status cancelledAt(const Context& ctx, const char* line) const {
        log(line);
        return ctx.check();
    }
    // One request for a piece of the text: to the local service, or to the remote server that
    // holds the job's slot.
    bool remote = false;
    std::function<Result<std::string>(const std::string& text, const client::ProgressFunc&)> speak;
};

Result<std::vector<std::string>> SpeechHandler::speakInChunks(const Context& ctx, Steps& st, const SpeechRequest& req,
                                                              const SpeechPlan& plan,
                                                              const std::string& scratch) const {
    TRY(makeDirs(scratch));
    const std::size_t n = plan.speechChunks;
    std::vector<std::string> chunkFiles;
    std::optional<WavFormat> first;
    std::size_t done = 0, index = 0;
    std::string lastLoading;
    for (const auto& piece : plan.pieces) {
        if (piece.isPause()) continue;
        ++index;
        const std::size_t chars = countChars(piece.text);
        const std::string label = fmt::format("Chunk {}/{}", index, n);
        if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled").error());
        st.log(fmt::format("{}: {} characters", label, chars));
        int start = chunkProgressToJob(done, chars, plan.speechChars, 0);
        st.publish(start, label);
        st.store(start);

        // A chunk's answer must be audio, and audio the first chunk's joins without a seam. A
        // different rate or encoding is no passing fault: asking again would give the same.
        bool mismatch = false;
        auto check = [&](const std::string& bytes) -> Result<WavAudio> {
            mismatch = false;
            auto wav = TRY(parseWav(bytes));
            if (wav.frames() == 0) return fail("the service returned empty audio");
            mismatch = first && (wav.format.sampleRate != first->sampleRate || !wav.format.sameEncoding(*first));
            if (mismatch && wav.format.sampleRate != first->sampleRate)
                return failf("sample rate {} Hz differs from the first chunk's {} Hz", wav.format.sampleRate,
                             first->sampleRate);
            if (mismatch) return fail("audio encoding differs from the first chunk's");
            return wav;
        };

        std::string path = joinPath(scratch, chunkKey(variant_.type, req, piece.text, st.remote));
        std::optional<double> seconds;
        if (auto kept = files::readFile(path); kept) {
            if (auto wav = check(*kept)) {
                if (!first) first = wav->format;
                seconds = wav->seconds();
                st.log(fmt::format("{}: {:.2f} s of audio, kept from an earlier run", label, seconds.value()));
            }
        }
        for (int attempt = 1; !seconds; ++attempt) {
            auto asked = std::chrono::steady_clock::now();
            auto audio = st.speak(piece.text, [&](int p, const std::string& message) {
                int progress = chunkProgressToJob(done, chars, plan.speechChars, p);
                st.publish(progress, message);
                st.store(progress);
                if (message.starts_with("qwen service loading") && message != lastLoading) {
                    lastLoading = message;
                    st.log(message);
                }
            });
            if (!audio && ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled").error());
            // A refused key is the job's failure, not the chunk's: no second request, and the
            // server's verdict as it stands.
            if (!audio && audio.error().is(Errc::refused)) return fail(audio.error());
            Result<WavAudio> wav = audio ? check(*audio) : Result<WavAudio>(fail(audio.error()));
            if (wav) {
                if (!first) first = wav->format;
                // Kept until the job completes, so that a retry does not ask for it again.
                if (auto s = files::writeFileAtomic(path, *audio, 0644); !s)
                    return failf("chunk {}/{}: {}", index, n, s.error().message());
                seconds = wav->seconds();
                // The request's own time too: what the service took, against what the job took.
                st.log(fmt::format("{}: {:.2f} s of audio in {:.2f} s", label, seconds.value(),
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()));
                break;
            }
            if (attempt >= 2 || mismatch) return failf("chunk {}/{}: {}", index, n, wav.error().message());
            st.log(fmt::format("{} failed, trying once more: {}", label, wav.error().message()));
        }
        chunkFiles.push_back(path);
        done += chars;
    }
    return chunkFiles;
}

Status SpeechHandler::Handle(const Context& ctx, JobContext& jc, const Job& job) {
    Steps st{job, jc, variant_, false, {}};

    // A job that holds a remote server's slot is sent there; the local service is not asked.
    auto lease = jc.Slots ? jc.Slots->LeaseOf(job.ID) : std::nullopt;
    st.remote = lease && lease->remote() && jc.Remote;

    st.publish(10, variant_.preparing);
    if (!st.remote) {
        if (auto ready = engine_.EnsurePluginReady(ctx, kPlugin); !ready) return ready;
    }
    st.store(10);
    st.publish(20, "AI Engine ready");
    st.log(st.remote ? "Remote TTS " + lease->server : std::string("AI Engine running"));
    st.store(20);

    auto req = readPayload(job.Payload);
    if (!req) return fail(req.error());
    if (st.remote) {
        st.speak = [&](const std::string& text, const client::ProgressFunc&) {
            return jc.Remote->Speak(ctx, job.ID, remoteRequest(variant_.type, *req, text),
                                    [&](const std::string& line) { st.log(line); });
        };
    } else {
        st.speak = [&](const std::string& text, const client::ProgressFunc& progress) {
            return generate(ctx, *req, text, progress);
        };
    }
    st.log(settingsLine(*req));
    if (auto s = prepare(ctx, jc, job, *req); !s) return s;
    // The queue refuses both before a job exists; a payload stored otherwise is held to them too.
    TRY(checkSpeechText(req->text));
    double speed = TRY(speedSetting(req->settings));
    // A remote server is sent the speed with each request; only local audio is stretched here.
    if (st.remote) speed = 1.0;
    const SpeechPlan plan = planSpeech(req->text, chunkChars(jc));
    for (const auto& w : plan.warnings) st.log(w);
    if (!plan.single() && plan.speechChunks == 0) return fail("nothing to speak: the text holds only pauses");

    std::string scratch = scratchFolder(
        jc.ScratchRoot.empty() ? (fs::temp_directory_path() / "orvane-speech").string() : jc.ScratchRoot, job.ID);

    st.store(30);
    st.publish(30, variant_.starting);
    std::optional<std::string> audio;     // the one answer of a text that fits one request
    std::vector<std::string> chunkFiles;  // or the chunk files of a longer one
    if (plan.single()) {
        // A model still downloading or loading in the service: each new report goes to the job's
        // log too, so a long first start is explained there and not only in the passing progress line.
        std::string lastLoading;
        auto answer = st.speak(req->text, [&](int p, const std::string& message) {
            int progress = serviceProgressToJob(p);
            st.publish(progress, message);
            st.store(progress);
            if (message.starts_with("qwen service loading") && message != lastLoading) {
                lastLoading = message;
                st.log(message);
            }
        });
        if (!answer) {
            if (ctx.done()) return st.cancelledAt(ctx, "Job cancelled");
            return fail(answer.error());
        }
        audio = std::move(*answer);
    } else {
        chunkFiles = TRY(speakInChunks(ctx, st, *req, plan, scratch));
    }

    if (!jc.Workspace) return fail("workspace not configured");
    auto folder = projectFolder(*jc.Workspace, job);
    if (!folder) return fail(folder.error());
    auto projectDir = jc.Workspace->EnsureProjectStructure(*folder);
    if (!projectDir) return fail(projectDir.error());
    std::string outDir = joinPath(*projectDir, "generated", variant_.folder);
    if (auto s = makeDirs(outDir); !s) return s;

    st.publish(90, "Saving generated audio");
    st.store(90);
    if (ctx.done()) return st.cancelledAt(ctx, "Job cancelled before saving audio");
    std::string outPath = joinPath(outDir, job.ID + ".wav");
    if (audio && speed == 1.0) {
        // Synced before the record points to it: after a power cut the record never names a file
        // that is empty or half there.
        if (auto s = files::writeFileAtomic(outPath, *audio, 0644); !s) return s;
    } else {
        // Whatever stops the join or the stretch (a full disk, a cancellation, a chunk that no
        // longer reads) leaves no file behind: the output appears only once it is complete.
        auto out = TRY(files::PendingFile::create(outPath, 0644, ".wav"));
        std::string source;  // the audio to stretch
        WavFormat format;
        if (audio) {
            auto wav = parseWav(*audio);
            if (!wav) return failf("change speed: {}", wav.error().message());
            format = wav->format;
            TRY(makeDirs(scratch));
            source = joinPath(scratch, "answer.wav");
            TRY(files::writeFileAtomic(source, *audio, 0644));
        } else {
            // Stretched afterwards: joined in the scratch folder first.
            std::optional<files::PendingFile> joined;
            if (speed != 1.0)
                joined.emplace(TRY(files::PendingFile::create(joinPath(scratch, "joined.wav"), 0644, ".wav")));
            int fd = joined ? joined->fd() : out.fd();
            WavJoiner joiner(fd, joined ? joined->tempPath() : out.tempPath(), kChunkCrossfade);
            std::size_t next = 0;
            for (const auto& piece : plan.pieces) {
                if (ctx.done()) return st.cancelledAt(ctx, "Job cancelled before saving audio");
                if (piece.isPause()) {
                    TRY(joiner.addSilence(piece.pause));
                    continue;
                }
                auto bytes = TRY(files::readFile(chunkFiles.at(next++)));
                auto wav = parseWav(bytes);
                if (!wav) return failf("chunk {}/{}: {}", next, chunkFiles.size(), wav.error().message());
                format = wav->format;
                TRY(joiner.addSpeech(*wav));
            }
            TRY(joiner.finish());
            if (joined) {
                TRY(joined->commit());
                source = joined->path();
            }
        }
        if (!source.empty()) TRY(stretch(ctx, ffmpegProgram(jc), source, out.tempPath(), speed, format));
        if (ctx.done()) return st.cancelledAt(ctx, "Job cancelled before saving audio");
        TRY(out.commit());
    }
    st.log("Audio saved " + outPath);

    if (job.ProjectID) {
        // A file without its record is invisible to the user and is never cleaned up: whatever
        // keeps the record from being written takes the file away too.
        auto dropFile = [&] {
            std::error_code ec;
            fs::remove(outPath, ec);
        };
        if (ctx.done()) {
            dropFile();
            return st.cancelledAt(ctx, "Job cancelled before database write");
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
        st.log("Generated audio registered in database");
    }

    // The chunks were kept for a retry; a completed job needs none.
    std::error_code ec;
    fs::remove_all(scratch, ec);
    st.publish(100, variant_.completed);
    st.store(100);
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

Result<std::string> Qwen::generate(const Context& ctx, const SpeechRequest& r, const std::string& text,
                                   const client::ProgressFunc& progress) const {
    return client().Clone(ctx, text, r.speakerWavs, r.settings, r.refText, progress);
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

Result<std::string> QwenDesign::generate(const Context& ctx, const SpeechRequest& r, const std::string& text,
                                         const client::ProgressFunc& progress) const {
    return client().Design(ctx, text, r.instruct, r.settings, progress);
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

Result<std::string> QwenCustom::generate(const Context& ctx, const SpeechRequest& r, const std::string& text,
                                         const client::ProgressFunc& progress) const {
    return client().Custom(ctx, text, r.timbre, r.instruct, r.settings, progress);
}

}  // namespace orvane::jobs::handlers
