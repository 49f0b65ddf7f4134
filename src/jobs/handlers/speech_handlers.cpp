#include "jobs/handlers/speech_handlers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/uuid.h"
#include "jobs/handlers/book_chunks.h"
#include "jobs/handlers/quality_check.h"
#include "jobs/handlers/speech_scratch.h"
#include "media/encoders.h"
#include "media/ffmpeg.h"
#include "media/reference.h"
#include "media/tempo.h"
#include "media/wav.h"
#include "media/wav_join.h"
#include "speech/lexicon.h"
#include "repository/generated_audio_repository.h"
#include "repository/lexicon_repository.h"
#include "repository/settings_repository.h"
#include "system/environment.h"
#include "system/files.h"
#include "system/workspace.h"

namespace orvane::jobs::handlers {

namespace fs = std::filesystem;
using media::parseWav;
using media::WavAudio;
using media::WavFormat;
using media::WavJoiner;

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
    if (auto it = r.settings.find("seed"); it != r.settings.end() && it->is_number_integer())
        s.seed = it->get<std::int64_t>();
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
    auto value = jc.SettingsRepo.Get("tts_chunk_chars");
    if (!value) return kChunkCharsDefault;
    auto n = parseChunkChars(*value);
    return n ? std::size_t(*n) : std::size_t(kChunkCharsDefault);
}

std::string settingOr(JobContext& jc, const std::string& key) {
    auto v = jc.SettingsRepo.Get(key);
    return v ? *v : std::string();
}

// The setting that names the model of a generation mode, locally and on remote servers.
struct ModeSettings {
    const char* localModel;
    const char* remoteURLs;
};
ModeSettings modeSettings(const std::string& type) {
    if (type == kTypeQwenDesign) return {"qwen_voice_design_model", "tts_remote_design_url"};
    if (type == kTypeQwenCustom) return {"qwen_voice_custom_model", "tts_remote_custom_url"};
    return {"qwen_voice_clone_model", "tts_remote_clone_url"};
}

// The file of a piece spoken by this job. The engine is part of it (the local model, or the remote
// servers' pool), so that a retry after a change of model never joins two voices. A local
// service's chunks are stretched once joined; a remote server applies the speed itself, so there
// the speed is part of the chunk.
std::string chunkFile(const char* type, const SpeechRequest& req, const SpeechPiece& piece, const std::string& engine,
                      bool remote) {
    ChunkVoice voice{type, req.settings, (remote ? "remote\n" : "local\n") + engine, {}};
    if (!remote) voice.settings.erase("speed");
    for (const auto& wav : req.speakerWavs) voice.references.push_back(Digest().add(wav).hex());
    return chunkKey(voice, piece) + ".wav";
}

// The attempt the quality check kept takes the place of the first under the chunk's name (in the
// book's store or the job's scratch), so that the next rendering or a retried job reuses it and
// never the attempt that failed.
Status keepSettled(const std::vector<std::string>& chunkFiles,
                   const std::optional<std::pair<std::size_t, std::string>>& kept) {
    if (!kept || kept->second == chunkFiles.at(kept->first - 1)) return {};
    auto bytes = TRY(files::readFile(kept->second));
    return files::writeFileAtomic(chunkFiles.at(kept->first - 1), bytes, 0644);
}

bool isLoadingReport(const std::string& message) { return message.starts_with("qwen service loading"); }

// A stretch in a style ("[style: whispering]"), as the service is asked for it.
SpeechRequest styledRequest(const SpeechRequest& req, const std::string& style) {
    SpeechRequest r = req;
    r.instruct = styledInstruction(req.instruct, style);
    r.settings["instruct"] = r.instruct;
    return r;
}

// The text as the service should hear it: the project's lexicon applied. A lexicon that cannot be
// read leaves the text as written; the log says so. A book's chapter comes with the lexicon
// applied already, since its chunk keys are made from the spoken text when it is queued.
std::string spokenText(JobContext& jc, const Job& job, const std::string& text,
                       const std::function<void(const std::string&)>& log) {
    if (!jc.LexiconRepo || !job.ProjectID || job.Payload.contains("book")) return text;
    auto rows = jc.LexiconRepo->List(*job.ProjectID);
    if (!rows) {
        log("Pronunciation lexicon not applied: " + rows.error().message());
        return text;
    }
    if (rows->empty()) return text;
    std::vector<speech::LexiconEntry> entries;
    for (const auto& r : *rows) entries.push_back({r.Match, r.Say, r.WholeWord, r.CaseSensitive});
    std::string spoken = speech::applyLexicon(text, entries);
    if (spoken != text) log(fmt::format("Pronunciation lexicon applied ({} entries)", entries.size()));
    return spoken;
}

}  // namespace

Result<media::WavAudio> ChunkCheck::accept(std::string_view bytes) {
    mismatch = false;
    auto wav = TRY(media::parseSpeechAnswer(bytes));
    if (!first) return wav;
    mismatch = wav.format.sampleRate != first->sampleRate || !wav.format.sameEncoding(*first);
    if (mismatch && wav.format.sampleRate != first->sampleRate)
        return failf("sample rate {} Hz differs from the first chunk's {} Hz", wav.format.sampleRate,
                     first->sampleRate);
    if (mismatch) return fail("audio encoding differs from the first chunk's");
    return wav;
}

// The handler's reporting steps, shared by its parts.
struct SpeechHandler::Steps {
    const Job& job;
    JobContext& jc;
    const Variant& variant;
    std::string lastLoading;
    // The job's quality check, when it runs.
    QualityRun* quality = nullptr;
    mutable int lastProgress = 0;

    void publish(int progress, const std::string& message) const {
        lastProgress = progress;
        jc.PublishProgress(job.ID, progress, message);
    }
    void store(int progress) const { (void)jc.JobRepo.UpdateProgress(job.ID, progress); }
    void log(const std::string& line) const { (void)jc.JobLogRepo.Append(job.ID, line); }
    void step(int progress, const std::string& message) const {
        publish(progress, message);
        store(progress);
    }
    // The one progress reporter of a request: the job's progress, and a model that is still
    // downloading or loading reported once per new report in the job's log as well, so that a
    // long first start is explained there and not only in the passing progress line.
    void progress(int jobProgress, const std::string& message) {
        step(jobProgress, message);
        if (isLoadingReport(message) && message != lastLoading) {
            lastLoading = message;
            log(message);
        }
    }
    Status cancelledAt(const Context& ctx, const char* line) const {
        log(line);
        return ctx.check();
    }
};

// Where the job's requests go, chosen once.
struct SpeechHandler::Speaker {
    bool remote = false;
    std::string engine;  // what shapes the audio besides the request: the model, or the remote pool
    std::function<Result<std::string>(const SpeechRequest&, const std::string& text, const client::ProgressFunc&)>
        speak;
};

// What the requests gave: the one answer of a text that fits one request, or the chunk files.
struct SpeechHandler::Spoken {
    std::optional<std::string> answer;
    std::vector<std::string> chunkFiles;
};

Result<SpeechHandler::Speaker> SpeechHandler::chooseSpeaker(const Context& ctx, Steps& st) const {
    JobContext& jc = st.jc;
    const Job& job = st.job;
    // A job that holds a remote server's slot is sent there; the local service is not asked.
    auto lease = jc.Slots.LeaseOf(job.ID);
    Speaker speaker;
    speaker.remote = lease && lease->remote();

    st.publish(10, variant_.preparing);
    if (!speaker.remote) TRY(engine_.EnsurePluginReady(ctx, kPlugin));
    st.store(10);
    st.publish(20, "AI Engine ready");
    st.log(speaker.remote ? "Remote TTS " + lease->server : std::string("AI Engine running"));
    st.store(20);

    const auto names = modeSettings(variant_.type);
    if (speaker.remote) {
        speaker.engine = settingOr(jc, names.remoteURLs);
        speaker.speak = [&ctx, &st, type = variant_.type](const SpeechRequest& req, const std::string& text,
                                                          const client::ProgressFunc&) {
            return st.jc.Remote.Speak(ctx, st.job.ID, remoteRequest(type, req, text),
                                      [&st](const std::string& line) { st.log(line); });
        };
    } else {
        speaker.engine = settingOr(jc, names.localModel);
        speaker.speak = [this, &ctx](const SpeechRequest& req, const std::string& text,
                                     const client::ProgressFunc& progress) {
            return generate(ctx, req, text, progress);
        };
    }
    return speaker;
}

Status SpeechHandler::referencesForRemote(Steps& st, SpeechRequest& req) const {
    // The references are mono WAV at the service's rate already (prepare); the request carries at
    // most client::kMaxReferenceSeconds of them, joined.
    std::vector<std::string> wavs;
    double total = 0;
    for (std::size_t i = 0; i < req.speakerWavs.size(); ++i) {
        if (total >= client::kMaxReferenceSeconds) break;
        auto wav = media::parseWav(req.speakerWavs[i]);
        if (!wav || wav->frames() == 0) return failf("reference {} holds no audio", req.speakerPaths[i]);
        total += std::min(wav->seconds(), client::kMaxReferenceSeconds - total);
        wavs.push_back(std::move(req.speakerWavs[i]));
    }
    const std::size_t leftOut = req.speakerWavs.size() - wavs.size();
    const bool full = total >= client::kMaxReferenceSeconds - 0.01;
    st.log(fmt::format("Reference for the remote server: {} recording(s), {:.1f} s, mono {} Hz WAV", wavs.size(), total,
                       media::kReferenceRate));
    if (full)
        st.log(
            fmt::format("The remote server takes at most {:.0f} s of reference: the recordings were cut there, {} "
                        "left out",
                        client::kMaxReferenceSeconds, leftOut));
    req.speakerWavs = std::move(wavs);
    return {};
}

Result<SpeechHandler::Spoken> SpeechHandler::speak(const Context& ctx, Steps& st, const Speaker& speaker,
                                                   const SpeechRequest& req, const SpeechPlan& plan,
                                                   const std::string& scratch) const {
    Spoken spoken;
    // A book's chapter goes through its chunk store even when it fits one request.
    if (!plan.single() || !bookChunkStore(st.jc.BooksRoot, st.job.Payload).empty()) {
        spoken.chunkFiles = TRY(speakInChunks(ctx, st, speaker, req, plan, scratch));
        return spoken;
    }
    // One piece: the text with the lexicon applied and any style markup taken out.
    const std::string& text = plan.pieces.empty() ? req.text : plan.pieces.front().text;
    std::optional<SpeechRequest> styled;
    if (!plan.pieces.empty() && !plan.pieces.front().style.empty() && takesInstruction(variant_.type))
        styled = styledRequest(req, plan.pieces.front().style);
    auto answer = speaker.speak(styled ? *styled : req, text, [&](int p, const std::string& message) {
        st.progress(serviceProgressToJob(p), message);
    });
    if (!answer) {
        if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled").error());
        return fail(answer.error());
    }
    // Nothing that is not audio is ever stored as a take.
    TRY(ChunkCheck{}.accept(*answer));
    if (st.quality) {
        // Heard from a file like any chunk; a better attempt replaces the answer.
        TRY(makeDirs(scratch));
        const std::string first = joinPath(scratch, "take.wav");
        TRY(files::writeFileAtomic(first, *answer, 0644));
        st.quality->hear(1, 1, text, first);
        auto kept = TRY(st.quality->settle());
        if (kept && kept->second != first) *answer = TRY(files::readFile(kept->second));
    }
    spoken.answer = std::move(*answer);
    return spoken;
}

Result<std::vector<std::string>> SpeechHandler::speakInChunks(const Context& ctx, Steps& st, const Speaker& speaker,
                                                              const SpeechRequest& req, const SpeechPlan& plan,
                                                              const std::string& scratch) const {
    TRY(makeDirs(scratch));
    // A book's chunks outlive the job: the next rendering of the chapter asks only for new ones.
    const std::string chunkStore = bookChunkStore(st.jc.BooksRoot, st.job.Payload);
    const std::size_t n = plan.speechChunks;
    std::vector<std::string> chunkFiles;
    ChunkCheck check;
    std::size_t done = 0, index = 0;
    double pauseBefore = 0;
    // Only local audio is stretched after the join; a remote server spoke at the speed already.
    const double stretch = speaker.remote ? 1.0 : speedSetting(req.settings).value_or(1.0);
    for (const auto& piece : plan.pieces) {
        if (piece.isPause()) {
            pauseBefore += piece.pause;
            continue;
        }
        ++index;
        const std::size_t chars = countChars(piece.text);
        const std::string label = fmt::format("Chunk {}/{}", index, n);
        if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled").error());
        st.log(fmt::format("{}: {} characters", label, chars));
        st.step(chunkProgressToJob(done, chars, plan.speechChars, 0), label);

        std::optional<SpeechRequest> styled;
        if (!piece.style.empty() && takesInstruction(variant_.type)) styled = styledRequest(req, piece.style);
        const SpeechRequest& pieceReq = styled ? *styled : req;
        std::string path = joinPath(chunkStore.empty() ? scratch : chunkStore,
                                    chunkFile(variant_.type, req, piece, speaker.engine, speaker.remote));
        std::optional<double> seconds;
        if (auto kept = files::readFile(path); kept) {
            if (auto wav = check.accept(*kept)) {
                if (!check.first) check.first = wav->format;
                seconds = wav->seconds();
                st.log(fmt::format("{}: {:.2f} s of audio, kept from an earlier run", label, seconds.value()));
            }
        }
        for (int attempt = 1; !seconds; ++attempt) {
            auto asked = std::chrono::steady_clock::now();
            auto audio = speaker.speak(pieceReq, piece.text, [&](int p, const std::string& message) {
                st.progress(chunkProgressToJob(done, chars, plan.speechChars, p), message);
            });
            if (!audio && ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled").error());
            // A refused key is the job's failure, not the chunk's: no second request, and the
            // server's verdict as it stands.
            if (!audio && audio.error().is(Errc::refused)) return fail(audio.error());
            Result<media::WavAudio> wav = audio ? check.accept(*audio) : Result<media::WavAudio>(fail(audio.error()));
            if (wav) {
                if (!check.first) check.first = wav->format;
                // Kept until the job completes, so that a retry does not ask for it again.
                if (auto s = files::writeFileAtomic(path, *audio, 0644); !s)
                    return failf("chunk {}/{}: {}", index, n, s.error().message());
                seconds = wav->seconds();
                // The request's own time too: what the service took, against what the job took.
                st.log(fmt::format("{}: {:.2f} s of audio in {:.2f} s", label, seconds.value(),
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()));
                break;
            }
            if (attempt >= 2 || check.mismatch) return failf("chunk {}/{}: {}", index, n, wav.error().message());
            st.log(fmt::format("{} failed, trying once more: {}", label, wav.error().message()));
        }
        chunkFiles.push_back(path);
        done += chars;
        if (st.jc.OnChunk) st.jc.OnChunk({st.job.ID, index, n, path, std::exchange(pauseBefore, 0.0), stretch});
        if (st.quality) {
            // The chunk before this one was heard while this one was spoken.
            TRY(keepSettled(chunkFiles, TRY(st.quality->settle())));
            st.quality->hear(index, n, piece.text, path);
        }
    }
    if (st.quality) TRY(keepSettled(chunkFiles, TRY(st.quality->settle())));
    return chunkFiles;
}

namespace {

// A chunk file read back for the join: its audio points into its bytes, so it is filled in place.
struct ChunkAudio {
    std::string bytes;
    media::WavAudio wav;
};
Status readChunk(const std::vector<std::string>& files, std::size_t index, ChunkAudio& into) {
    into.bytes = TRY(files::readFile(files.at(index)));
    auto wav = media::parseWav(into.bytes);
    if (!wav) return failf("chunk {}/{}: {}", index + 1, files.size(), wav.error().message());
    into.wav = *wav;
    return {};
}

// Speech between two pauses (or the text's ends), joined and then stretched as one: stretching
// each chunk alone would change the seams, and stretching the pauses would change their length.
// The chunks are read one at a time and the stretched speech is streamed into out in blocks,
// so memory does not grow with the length of the run.
Status addStretchedRun(const Context& ctx, const media::Tools& tools, media::WavJoiner& out,
                       const std::vector<std::string>& chunkFiles, const std::vector<std::size_t>& run, double speed,
                       const std::string& scratch) {
    if (run.empty()) return {};
    const std::string joined = joinPath(scratch, "run.wav"), stretched = joinPath(scratch, "run-stretched.wav");
    media::WavFormat format;
    {
        auto file = TRY(files::openWrite(joined, 0644));
        media::WavJoiner joiner(file.get(), joined, kChunkCrossfade);
        for (std::size_t index : run) {
            ChunkAudio chunk;
            TRY(readChunk(chunkFiles, index, chunk));
            format = chunk.wav.format;
            TRY(joiner.addSpeech(chunk.wav));
        }
        TRY(joiner.finish());
    }
    TRY(media::stretchWav(ctx, tools, joined, stretched, atempoChain(speed), format));
    bool first = true;
    return media::forEachBlock(stretched, [&](const media::WavFormat& f, std::string_view samples) -> Status {
        if (!std::exchange(first, false)) return out.continueSpeech(samples);
        return out.addSpeech(media::WavAudio{f, samples});
    });
}

}  // namespace

Result<std::string> SpeechHandler::assemble(const Context& ctx, Steps& st, const SpeechPlan& plan, Spoken& spoken,
                                            double speed, const std::string& scratch) const {
    JobContext& jc = st.jc;
    auto folder = TRY(projectFolder(jc.Workspace, st.job));
    auto projectDir = TRY(jc.Workspace.EnsureProjectStructure(folder));
    std::string outDir = joinPath(projectDir, "generated", variant_.folder);
    TRY(makeDirs(outDir));

    st.step(90, "Saving generated audio");
    if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled before saving audio").error());
    std::string outPath = joinPath(outDir, st.job.ID + ".wav");
    if (spoken.answer && speed == 1.0) {
        // Synced before the record points to it: after a power cut the record never names a file
        // that is empty or half there.
        TRY(files::writeFileAtomic(outPath, *spoken.answer, 0644));
        return outPath;
    }
    const media::Tools tools = media::Tools::from(jc.InstallRoot);
    // Whatever stops the join or the stretch (a full disk, a cancellation, a chunk that no longer
    // reads) leaves no file behind: the output appears only once it is complete.
    auto out = TRY(files::PendingFile::create(outPath, 0644, ".wav"));
    if (spoken.answer) {
        auto wav = TRY(media::parseWav(*spoken.answer));
        TRY(makeDirs(scratch));
        const std::string source = joinPath(scratch, "answer.wav");
        TRY(files::writeFileAtomic(source, *spoken.answer, 0644));
        TRY(media::stretchWav(ctx, tools, source, out.tempPath(), atempoChain(speed), wav.format));
    } else {
        media::WavJoiner joiner(out.fd(), out.tempPath(), kChunkCrossfade);
        // With a speed, the chunks of one run of speech go in stretched once its pause comes.
        std::vector<std::size_t> run;
        std::size_t next = 0;
        for (const auto& piece : plan.pieces) {
            if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled before saving audio").error());
            if (piece.isPause()) {
                if (speed != 1.0) {
                    TRY(addStretchedRun(ctx, tools, joiner, spoken.chunkFiles, run, speed, scratch));
                    run.clear();
                }
                TRY(joiner.addSilence(piece.pause));
                continue;
            }
            const std::size_t index = next++;
            if (speed != 1.0) {
                run.push_back(index);
                continue;
            }
            ChunkAudio chunk;
            TRY(readChunk(spoken.chunkFiles, index, chunk));
            TRY(joiner.addSpeech(chunk.wav));
        }
        if (speed != 1.0) TRY(addStretchedRun(ctx, tools, joiner, spoken.chunkFiles, run, speed, scratch));
        TRY(joiner.finish());
    }
    if (ctx.done()) return fail(st.cancelledAt(ctx, "Job cancelled before saving audio").error());
    TRY(out.commit());
    return outPath;
}

Status SpeechHandler::registerTake(const Context& ctx, Steps& st, const SpeechRequest& req,
                                   const std::string& outPath) const {
    const Job& job = st.job;
    if (!job.ProjectID) return {};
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
    if (auto s = st.jc.GeneratedRepo.Create(newUUID(), *job.ProjectID, job.ID, req.title, outPath, variant_.folder,
                                            std::nullopt, req.text);
        !s) {
        dropFile();
        return s;
    }
    st.log("Generated audio registered in database");
    return {};
}

namespace {

// The check's verdicts with their places in the take, and one line for the log.
void storeQuality(JobContext& jc, const Job& job, const SpeechPlan& plan, const std::vector<CheckedChunk>& chunks,
                  double stretch) {
    auto log = [&](const std::string& line) { (void)jc.JobLogRepo.Append(job.ID, line); };
    std::vector<double> pauses;
    double pause = 0;
    for (const auto& piece : plan.pieces) {
        if (piece.isPause()) {
            pause += piece.pause;
            continue;
        }
        pauses.push_back(std::exchange(pause, 0.0));
    }
    std::size_t flagged = 0;
    for (const auto& r : qualityRecords(job.ID, chunks, pauses, kChunkCrossfade.count() / 1000.0, stretch)) {
        if (r.state == repository::kChunkFlagged) ++flagged;
        if (auto s = jc.QualityRepo->Put(r); !s) log("Quality check not stored: " + s.error().message());
    }
    log(fmt::format("Quality check: {} chunk{} heard back, {} flagged for review", chunks.size(),
                       chunks.size() == 1 ? "" : "s", flagged));
}

}  // namespace

Status SpeechHandler::Handle(const Context& ctx, JobContext& jc, const Job& job) {
    Steps st{job, jc, variant_, {}};
    const Speaker speaker = TRY(chooseSpeaker(ctx, st));
    SpeechRequest req = TRY(readPayload(job.Payload));
    st.log(settingsLine(req));
    TRY(prepare(ctx, jc, job, req));
    // The queue refuses both before a job exists; a payload stored otherwise is held to them too.
    TRY(checkSpeechText(req.text));
    double speed = TRY(speedSetting(req.settings));
    const double askedSpeed = speed;
    // A remote server is sent the speed with each request; only local audio is stretched here.
    if (speaker.remote) speed = 1.0;
    const SpeechPlan plan =
        planSpeech(spokenText(jc, job, req.text, [&st](const std::string& l) { st.log(l); }), chunkChars(jc));
    for (const auto& w : plan.warnings) st.log(w);
    if (plan.styled && !takesInstruction(variant_.type))
        st.log("Style markup left out: a cloned voice takes no instruction, so its stretches are spoken plainly");
    if (!plan.single() && plan.speechChunks == 0) return fail("nothing to speak: the text holds only pauses");
    const std::string scratch = scratchFolder(
        jc.ScratchRoot.empty() ? (fs::temp_directory_path() / "orvane-speech").string() : jc.ScratchRoot, job.ID);
    if (speaker.remote && !req.speakerPaths.empty()) TRY(referencesForRemote(st, req));

    st.step(30, variant_.starting);
    std::optional<QualityRun> quality;
    if (jc.Hearing && jc.QualityRepo) {
        std::string note;
        const QualitySettings qs = readQualitySettings(jc.SettingsRepo, *jc.Hearing, note);
        if (!note.empty()) st.log(note);
        // Another attempt at a chunk, with a seed of its own; its service progress is not shown,
        // so a job of one request keeps its progress as it is.
        auto respeak = [&](std::size_t index, const std::string& text, std::uint32_t seed) -> Result<std::string> {
            // The chunk's own request (its style, if any), with the seed.
            std::string style;
            for (std::size_t i = 0; const auto& piece : plan.pieces)
                if (!piece.isPause() && ++i == index) style = piece.style;
            SpeechRequest seeded = req;
            seeded.settings["seed"] = seed;
            const SpeechRequest again =
                !style.empty() && takesInstruction(variant_.type) ? styledRequest(seeded, style) : seeded;
            auto audio = speaker.speak(again, text, [](int, const std::string&) {});
            if (!audio) return fail(audio.error());
            TRY(ChunkCheck{}.accept(*audio));
            TRY(makeDirs(scratch));
            const std::string path =
                joinPath(scratch, chunkFile(variant_.type, seeded, {text, 0, style}, speaker.engine, speaker.remote));
            TRY(files::writeFileAtomic(path, *audio, 0644));
            return path;
        };
        auto report = [&st, single = plan.single()](const std::string& line) {
            st.log(line);
            if (!single) st.publish(st.lastProgress, line);
        };
        // Local chunks are heard before any stretch; a remote server spoke at the speed already.
        if (qs.mode != QualityMode::off)
            quality.emplace(ctx, *jc.Hearing, qs, req.language, speaker.remote ? askedSpeed : 1.0, job.ID, respeak,
                            report);
        st.quality = quality ? &*quality : nullptr;
    }
    Spoken spoken = TRY(speak(ctx, st, speaker, req, plan, scratch));
    const std::string outPath = TRY(assemble(ctx, st, plan, spoken, speed, scratch));
    st.log("Audio saved " + outPath);
    TRY(registerTake(ctx, st, req, outPath));
    if (quality) storeQuality(jc, job, plan, quality->chunks(), speed);

    // The chunks were kept for a retry; a completed job needs none.
    std::error_code ec;
    fs::remove_all(scratch, ec);
    st.step(100, variant_.completed);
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
// (its dataset and generated audio) or the saved voices' folders are read, so a job cannot make
// the service read, or send anywhere, an arbitrary file of the user's.
Status Qwen::prepare(const Context& ctx, JobContext& jc, const Job& job, SpeechRequest& req) const {
    auto wavs = job.Payload.find("speaker_wavs");
    if (wavs == job.Payload.end() || !wavs->is_array()) return fail("missing speaker_wavs payload");
    if (wavs->empty()) return {};
    auto folder = projectFolder(jc.Workspace, job);
    if (!folder) return fail(folder.error());
    for (const auto& item : *wavs) {
        if (ctx.done()) {
            (void)jc.JobLogRepo.Append(job.ID, "Job cancelled before loading speaker audio");
            return ctx.check();
        }
        if (!item.is_string()) return fail("invalid speaker_wav path");
        const auto& path = item.get_ref<const std::string&>();
        const bool savedVoice = (!jc.VoicesRoot.empty() && liesInside(path, jc.VoicesRoot)) ||
                                (!jc.BooksRoot.empty() && liesInside(path, jc.BooksRoot));
        if (!savedVoice && !liesInside(path, *folder))
            return failf("speaker_wav {} lies outside the project folder", path);
        req.speakerPaths.push_back(path);
        // The service is sent what it takes (mono 24 kHz WAV), whatever the user recorded in;
        // the conversion is cached beside the recording. Never blocks on a FIFO planted at the
        // path: the job holds the GPU lock.
        auto wav = media::referenceWav(ctx, media::Tools::from(jc.InstallRoot), path);
        if (!wav) return fail(wav.error());
        auto bytes = files::readFile(*wav, kMaxReferenceRecording);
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
