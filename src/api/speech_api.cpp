/*
 * Runs the HTTP server of the speech API: each request is checked by a guard, turned into a queued
 * job or a transcription, and answered with audio, text or JSON. QueueSpeech takes one of a
 * limited number of places and starts watching the job before it is enqueued; JobWaiter then tells
 * when the job ends and ChunkFeeds hands over its audio while it runs. Whoever queued a job must
 * give its place back once, through release or Detach. Configuration has a lock of its own, apart
 * from the one for starting and stopping, because handlers read it while a stop waits for them.
 */
#include "api/speech_api.h"

#include <unistd.h>

#include <filesystem>

#include <httplib.h>

#include "api/mcp.h"
#include "client/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "jobs/job.h"
#include "media/ffmpeg.h"
#include "media/probe.h"
#include "media/speech_output.h"
#include "speech/speech_text.h"
#include "system/files.h"

namespace orvane::api {

using text::isSpace;
using text::lower;
using text::trim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 64 MiB for a speech request's JSON, which may hold reference audio as Base64. The server itself
// admits up to kMaxUpload, 512 MiB, because recordings to transcribe come as uploads, so the
// speech route checks the smaller limit on its own.
constexpr std::size_t kMaxBody = 64u << 20;
constexpr std::size_t kMaxUpload = 512u << 20;

bool isFinalEvent(const std::string& type) {
    return type == "job_completed" || type == "job_failed" || type == "job_cancelled";
}
// Expects a type that isFinalEvent accepts: whatever is neither completed nor failed counts as
// cancelled.
std::string finalState(const std::string& type) {
    return type == "job_completed" ? jobs::kStatusCompleted
           : type == "job_failed"  ? jobs::kStatusFailed
                                   : jobs::kStatusCancelled;
}

APIError serverError(const std::string& message, std::string code = "") {
    return APIError{.status = 500, .message = message, .type = "server_error", .code = std::move(code)};
}

// The folder has to belong to the same mode as the type from jobType, because AwaitSpeech builds
// the finished file's path from it. A mode that is neither custom nor design counts as clone in
// both.
const char* generatedFolder(const std::string& mode) {
    return mode == "custom" ? "qwen_custom" : mode == "design" ? "qwen_design" : "qwen";
}

const char* jobType(const std::string& mode) {
    return mode == "custom"   ? jobs::kTypeQwenCustom
           : mode == "design" ? jobs::kTypeQwenDesign
                              : jobs::kTypeQwenGenerate;
}

// A short title for the queue view, from the text's start.
std::string titleOf(const std::string& input) {
    // Counts bytes but cuts between UTF-8 characters: a byte of the form 10xxxxxx continues a
    // character and is still taken after 48. With 47 ASCII letters and then "é", both of its bytes
    // go in, 49 in all, before the dots. A text of exactly 48 bytes gets no dots, and line breaks
    // become spaces.
    std::string t;
    for (char c : input) {
        if (t.size() >= 48 && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            t += "...";
            break;
        }
        t.push_back(isSpace(c) ? ' ' : c);
    }
    return "API: " + std::string(trim(t));
}

// Goes by the first bytes of the data, not by the media type the data: URL claims. Anything not
// recognised is named .mp3.
std::string audioExtension(const std::string& bytes) {
    if (bytes.starts_with("RIFF")) return ".wav";
    if (bytes.starts_with("OggS")) return ".ogg";
    if (bytes.starts_with("fLaC")) return ".flac";
    return ".mp3";
}

}  // namespace

void sendError(httplib::Response& res, const APIError& e) {
    res.status = e.status;
    // With retryAfter at 0 the header is left out, so clients are told to retry just where a delay
    // was set.
    if (e.retryAfter > 0) res.set_header("Retry-After", std::to_string(e.retryAfter));
    res.set_content(errorBody(e).dump(), "application/json");
}

// --- JobWaiter

JobWaiter::JobWaiter(jobs::JobEventFanout& events, repository::Job& jobs) : events_(events), jobs_(jobs) {
    // Runs for events of all jobs in the application, so ids that nobody watches are dropped. A
    // detached job's end goes to its callback and leaves no trace; the end of any other watched
    // job is kept in ended_ until it is forgotten, so a waiter that comes late still finds it.
    handle_ = events_.Subscribe([this](const nlohmann::json& e) {
        const std::string type = e.value("type", "");
        if (!isFinalEvent(type)) return;
        const std::string id = e.value("job_id", "");
        std::function<void()> onEnd;
        {
            std::lock_guard lk(mu_);
            if (!watched_.contains(id)) return;
            if (auto it = detached_.find(id); it != detached_.end()) {
                onEnd = std::move(it->second);
                detached_.erase(it);
                watched_.erase(id);
            } else {
                ended_[id] = finalState(type);
                cv_.notify_all();
            }
        }
        // Called after mu_ is released, so a callback may use the waiter again without locking
        // itself out.
        if (onEnd) onEnd();
    });
}

// The subscription's lambda holds this, so it has to be withdrawn before the members go.
JobWaiter::~JobWaiter() { events_.Unsubscribe(handle_); }

void JobWaiter::Watch(const std::string& jobID) {
    // Has to come before the job is enqueued: the end event of a job not yet watched is dropped,
    // and its end could then be learned just from its row.
    std::lock_guard lk(mu_);
    watched_.insert(jobID);
}

void JobWaiter::Forget(const std::string& jobID) {
    std::lock_guard lk(mu_);
    watched_.erase(jobID);
    ended_.erase(jobID);
}

void JobWaiter::Detach(const std::string& jobID, std::function<void()> onEnd) {
    {
        std::lock_guard lk(mu_);
        // The callback is stored and ended_ looked at under one lock. An event before this point
        // has left its mark in ended_, and Sweep runs the callback for it; a later one finds the
        // callback in detached_. Either way the callback runs once.
        detached_[jobID] = std::move(onEnd);
        if (!ended_.contains(jobID)) return;
    }
    Sweep();
}

void JobWaiter::Sweep() {
    // Works on a copy of the ids so that the job rows are read without holding mu_, which would
    // block the event handler and other waiters meanwhile. The row covers jobs that ended without
    // an event.
    std::vector<std::string> ids;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, fn] : detached_) ids.push_back(id);
    }
    std::vector<std::function<void()>> ended;
    for (const auto& id : ids) {
        bool over = false;
        {
            std::lock_guard lk(mu_);
            over = ended_.contains(id);
        }
        if (!over) {
            auto job = jobs_.GetByID(id);
            over = job && (job->State == jobs::kStatusCompleted || job->State == jobs::kStatusFailed ||
                           job->State == jobs::kStatusCancelled);
        }
        if (!over) continue;
        // Whoever takes the callback out of detached_ under the lock is the one to run it, so an
        // event that arrives during the row's reading cannot cause a second call. The callbacks
        // themselves run after the loop, with mu_ free.
        std::lock_guard lk(mu_);
        // The event may have taken it meanwhile.
        if (auto it = detached_.find(id); it != detached_.end()) {
            ended.push_back(std::move(it->second));
            detached_.erase(it);
            watched_.erase(id);
            ended_.erase(id);
        }
    }
    for (auto& fn : ended) fn();
}

std::optional<std::string> JobWaiter::Ended(const std::string& jobID) {
    std::lock_guard lk(mu_);
    auto it = ended_.find(jobID);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> JobWaiter::WaitFor(const std::string& jobID, std::chrono::milliseconds d) {
    {
        std::unique_lock lk(mu_);
        // The result stays in ended_, so asking again gives the same answer until Forget. A job
        // that ended without an event is noticed after the full wait d, when its row is read; with
        // d at 0 this is a plain check of both places.
        if (cv_.wait_for(lk, d, [&] { return ended_.contains(jobID); })) return ended_[jobID];
    }
    // An event published before the watch began (or through another path) is read from the row.
    if (auto job = jobs_.GetByID(jobID)) {
        if (job->State == jobs::kStatusCompleted || job->State == jobs::kStatusFailed ||
            job->State == jobs::kStatusCancelled)
            return job->State;
    }
    return std::nullopt;
}

// --- ChunkFeeds

void ChunkFeeds::Watch(const std::string& jobID) {
    std::lock_guard lk(mu_);
    // Indexing creates the empty queue, and its presence is what makes OnChunk keep this job's
    // chunks.
    feeds_[jobID];
}

void ChunkFeeds::Forget(const std::string& jobID) {
    std::lock_guard lk(mu_);
    feeds_.erase(jobID);
}

void ChunkFeeds::OnChunk(const jobs::JobContext::Chunk& c) {
    {
        std::lock_guard lk(mu_);
        // Jobs that did not come from this API, or whose listener has gone, cost no file read.
        if (!feeds_.contains(c.jobID)) return;
    }
    // Read now: the job removes its chunk files once it completes. A chunk is a few hundred
    // kilobytes, read from the page cache.
    auto bytes = files::readFile(c.path, 64u << 20);
    if (!bytes) return;
    // The lock was free during the read, so the feed may have been forgotten in the meantime and
    // is looked up again. Using plain indexing here would bring it back with nobody left to empty
    // or remove it.
    std::lock_guard lk(mu_);
    auto it = feeds_.find(c.jobID);
    if (it == feeds_.end()) return;
    it->second.push_back({std::move(*bytes), c.pauseBefore, c.stretch, c.index, c.total});
    cv_.notify_all();
}

std::optional<ChunkFeeds::Piece> ChunkFeeds::Next(const std::string& jobID, std::chrono::milliseconds d) {
    // Gives nothing when d passes without a chunk, and also for a job that is not watched, whose
    // wait simply runs out. Pieces leave in the order they arrived, and each is handed over once.
    std::unique_lock lk(mu_);
    auto ready = [&] {
        auto it = feeds_.find(jobID);
        return it != feeds_.end() && !it->second.empty();
    };
    if (!cv_.wait_for(lk, d, ready)) return std::nullopt;
    auto& q = feeds_[jobID];
    Piece p = std::move(q.front());
    q.pop_front();
    return p;
}

// --- SpeechAPI

SpeechAPI::SpeechAPI(Deps deps) : deps_(deps), key_(deps.keyStore), waiter_(deps.jobEvents, deps.jobRepo) {
    // The job context has a single slot for this callback, and the lambda holds this, so the
    // destructor empties it again after the server has stopped.
    deps_.jobContext.OnChunk = [this](const jobs::JobContext::Chunk& c) { feeds_.OnChunk(c); };
    mcp_ = std::make_unique<MCPServer>(*this);
}

SpeechAPI::~SpeechAPI() {
    Stop();
    deps_.jobContext.OnChunk = nullptr;
}

std::string SpeechAPI::ScratchRoot() const { return joinPath(deps_.env.DataRoot, "scratch", "api"); }

void SpeechAPI::Start() { Start(StartOptions{}); }

void SpeechAPI::Start(StartOptions options) {
    std::lock_guard lk(lifeMu_);
    options_ = options;
    startLocked();
}

void SpeechAPI::Stop() {
    std::lock_guard lk(lifeMu_);
    stopLocked();
}

void SpeechAPI::SettingChanged(const std::string& key) {
    if (!service::isAPISetting(key)) return;
    // These four are read from config_ when needed, so a fresh copy is enough and running requests
    // go on undisturbed. Any other API setting, such as the port, needs the server to be stopped
    // and started.
    if (key == service::kAPIAllowedOrigins || key == service::kAPIAllowedHosts || key == service::kAPIKeepOutputs ||
        key == service::kAPIProject) {
        std::lock_guard lk(configMu_);
        config_ = service::readAPIConfig(deps_.settingsRepo);
        return;
    }
    std::lock_guard lk(lifeMu_);
    stopLocked();
    startLocked();
}

void SpeechAPI::startLocked() {
    // The caller holds lifeMu_. configMu_ is taken just for the moment of each assignment.
    auto config = service::readAPIConfig(deps_.settingsRepo);
    {
        std::lock_guard lk(configMu_);
        config_ = config;
    }
    // A forced start ignores the enabled setting and listens on the loopback address with the port
    // from the options, whatever the settings say about either.
    if (!config.enabled && !options_.force) return;
    const std::string bind = options_.force ? "127.0.0.1" : config.bind;
    const int port = options_.force ? options_.port : config.port;
    // Without a key the server does not start at all, and the reason goes to the log.
    if (auto k = key_.Get(); !k) {
        log::printf("speech API: no key: {}", k.error().message());
        return;
    }
    auto server = std::make_unique<httplib::Server>();
    // A handler that waits for speech or streams it holds its thread the whole time, so the pool's
    // size also bounds how many such requests run side by side.
    server->new_task_queue = [] { return new httplib::ThreadPool(kAPIThreads); };
    server->set_payload_max_length(kMaxUpload);
    routes(*server);
    bookRoutes(*server);
    int bound = port;
    // Port 0 lets the system choose. Both ways of binding end with a number that is not positive
    // when they fail, so one check serves for the two.
    if (port == 0) {
        bound = server->bind_to_any_port(bind);
    } else if (!server->bind_to_port(bind, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        log::printf("speech API: cannot listen on {}:{}", bind, port);
        return;
    }
    {
        // The guard compares requests with the address and port in use, so bind_ and port_ are set
        // before the thread begins to accept.
        std::lock_guard lk(configMu_);
        bind_ = bind;
    }
    stopping_ = false;
    port_ = bound;
    server_ = std::move(server);
    // The port is already bound, so a conflict has been reported above and not on this thread. The
    // lambda keeps a bare pointer, which is why stopLocked joins the thread before it destroys the
    // server.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    // Holds the port really bound, which differs from the configured one when that is 0, so that
    // other processes can find the server. Failing to write it is logged and does not stop the
    // API.
    const std::string state = nlohmann::json{{"port", bound}, {"pid", static_cast<long>(::getpid())}}.dump();
    if (auto s = files::writeFileAtomic(joinPath(deps_.env.DataRoot, kAPIStateFile), state, 0600); !s)
        log::printf("speech API: {}", s.error().message());
    log::printf("Speech API listening on http://{}:{}", bind, bound);
}

void SpeechAPI::stopLocked() {
    if (!server_) return;
    // Set before the server is told to stop: requests waiting for speech look at this flag about
    // once a second and give up, and the join below cannot finish while they run. For the same
    // reason handlers must not take lifeMu_, which is held here.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    port_ = 0;
    std::error_code ec;
    fs::remove(joinPath(deps_.env.DataRoot, kAPIStateFile), ec);
}

GuardPolicy SpeechAPI::policy() {
    GuardPolicy p;
    // Built anew for each request, so changes to the allowed hosts and origins take effect without
    // a restart.
    p.key = key_.Get().value_or("");
    p.port = port_.load();
    std::lock_guard lk(configMu_);
    p.bind = bind_;
    p.allowedHosts = config_.allowedHosts;
    p.allowedOrigins = config_.allowedOrigins;
    return p;
}

std::optional<APIError> SpeechAPI::NotReady() {
    APIError e{.status = 503, .type = "server_error", .code = "engine_not_ready", .retryAfter = 10};
    // A hold on the scheduler counts even when speech is made remotely. After that a remote engine
    // needs no local plugin, so the plugin's row is checked last. The caller gets a 503 that asks
    // it to come back in 10 seconds.
    if (auto hold = deps_.scheduler.HoldReason()) {
        e.message = "the speech engine is not ready: " + *hold;
        return e;
    }
    if (deps_.remoteEngine.IsRemote(service::ServiceKind::tts)) return std::nullopt;
    auto row = deps_.pluginRepo.GetByName("qwen");
    if (!row || !row->Installed || !row->Enabled) {
        e.message = "the speech engine is not ready: the qwen plugin is not installed and enabled";
        return e;
    }
    return std::nullopt;
}

Result<std::string> SpeechAPI::APIProject() {
    std::string name;
    {
        std::lock_guard lk(configMu_);
        name = config_.project;
    }
    // Held from the search through the creation, so two first requests at once cannot each make a
    // project. The project is known by its name alone: once it is renamed, the next request
    // creates a new one.
    std::lock_guard lk(projectMu_);
    for (const auto& p : TRY(deps_.projects.ListProjects()))
        if (p.Name == name) return p.ID;
    auto made = TRY(deps_.projects.CreateProject(name, "Speech made by other programs through Orvane's API"));
    return made.ID;
}

APIResult<QueuedSpeech> SpeechAPI::QueueSpeech(const SpeechCall& call) {
    // Everything that can refuse the request without side effects comes first: readiness, voice,
    // plan and text. From the moment a place is taken, each way out with an error has to give it
    // back.
    if (auto e = NotReady()) return std::unexpected(*e);
    std::optional<VoiceInfo> voice;
    if (!call.voiceID.empty()) voice = voices_.FindByID(call.voiceID);
    if (!call.voiceName.empty()) {
        // Clients that can send just a string may put an id there, so the name is tried first and
        // the id after it.
        voice = voices_.FindByName(call.voiceName);
        if (!voice) voice = voices_.FindByID(call.voiceName);
    }
    auto plan = planJob(call, voice);
    if (!plan) return std::unexpected(plan.error());
    if (auto s = speech::checkSpeechRequest(call.input, plan->settings); !s)
        return std::unexpected(APIError{.message = s.error().message(), .param = "input"});
    // Detached jobs cancelled while queued end without an event: their places are given back first.
    waiter_.Sweep();
    // fetch_add gives the count before the addition, so the check and the taking are one step.
    // Were the limit 4, a fifth caller would read 4, undo its addition and get a 429.
    if (pending_.fetch_add(1) >= kMaxPendingSpeech) {
        pending_.fetch_sub(1);
        return std::unexpected(APIError{.status = 429,
                                        .message = "too many speech requests are waiting; try again shortly",
                                        .type = "rate_limit_error",
                                        .code = "rate_limit_exceeded",
                                        .retryAfter = 5});
    }
    // The id is made here and not by the queue, so the job can be watched before it exists; a
    // quick job could otherwise end, or finish a chunk, unnoticed.
    QueuedSpeech q{.jobID = newUUID(), .mode = plan->mode};
    // Gives back the count alone, for failures before the job is watched. After the two Watch
    // calls below, release has to be used, or the watch entries would stay behind.
    auto fail500 = [&](const Error& e) {
        pending_.fetch_sub(1);
        return std::unexpected(serverError(e.message()));
    };
    auto project = APIProject();
    if (!project) return fail500(project.error());
    q.projectID = *project;
    waiter_.Watch(q.jobID);
    feeds_.Watch(q.jobID);
    const std::string title = titleOf(call.input);
    Result<std::string> queued;
    // A library voice goes through the function set for it, which may be unset. Presets and voices
    // described by the request become a job payload here.
    if (!plan->voiceID.empty()) {
        if (!generateWithVoice_) {
            queued = fail("the voice library is not available");
        } else {
            queued = generateWithVoice_(q.jobID, q.projectID, plan->voiceID, title, call.input, plan->settings);
        }
    } else {
        nlohmann::json payload{
            {"title", title}, {"text", call.input}, {"settings", plan->settings}, {"client", kAPIClient}};
        if (plan->mode == "clone") {
            auto bytes = decodeDataURL(plan->refAudio, "ref_audio");
            if (!bytes) {
                release(q);
                return std::unexpected(bytes.error());
            }
            // The clone handler reads references from the job's own project only.
            auto dir = deps_.workspace.ProjectDir(q.projectID);
            std::string path;
            // dir also carries the first failure: a step that goes wrong replaces the path with
            // its error, the later steps are passed over, and one check at the end releases the
            // place and reports it.
            if (dir) {
                path = joinPath(*dir, "api_references", q.jobID + audioExtension(*bytes));
                if (auto s = makeDirs(joinPath(*dir, "api_references")); !s) dir = fail(s.error());
            }
            if (dir) {
                if (auto s = files::writeFileAtomic(path, *bytes, 0644); !s) dir = fail(s.error());
            }
            if (!dir) {
                release(q);
                return std::unexpected(serverError(dir.error().message()));
            }
            payload["speaker_wavs"] = nlohmann::json::array({path});
        }
        queued = deps_.queue.EnqueueAs(q.jobID, q.projectID, jobType(plan->mode), payload);
    }
    if (!queued) {
        release(q);
        return std::unexpected(serverError(queued.error().message()));
    }
    return q;
}

void SpeechAPI::Detach(const QueuedSpeech& q) {
    // Nobody will read the audio chunks, so they stop piling up in memory. The place stays taken
    // until the job ends, because the job still occupies the queue.
    feeds_.Forget(q.jobID);
    waiter_.Detach(q.jobID, [this] { pending_.fetch_sub(1); });
}

void SpeechAPI::release(const QueuedSpeech& q) {
    // For a caller that is done with the job, whether it ended well or not. It lowers the count
    // without looking at whether the job was still held, so a second call, or a call after Detach,
    // would free a place that was never taken.
    waiter_.Forget(q.jobID);
    feeds_.Forget(q.jobID);
    pending_.fetch_sub(1);
}

APIResult<std::string> SpeechAPI::AwaitSpeech(const QueuedSpeech& q, const std::function<bool()>& abandon) {
    std::optional<std::string> state;
    // Waits in steps of a second so that a stop of the server or the caller's wish to abandon is
    // noticed soon. Neither cancels the job, and the place is not given back here on any path.
    while (!(state = waiter_.WaitFor(q.jobID, 1000ms))) {
        if (stopping_)
            return std::unexpected(APIError{.status = 503,
                                            .message = "the API is restarting; the job stays queued",
                                            .type = "server_error",
                                            .retryAfter = 5});
        if (abandon && abandon()) return std::unexpected(APIError{.status = 499, .message = "abandoned"});
    }
    if (*state != jobs::kStatusCompleted) {
        // The state stands in for the reason when the job's row has no error text.
        std::string why = *state;
        if (auto job = deps_.jobRepo.GetByID(q.jobID); job && job->ErrorText.Valid) why = job->ErrorText.String;
        return std::unexpected(serverError(fmt::format("speech job {} {}: {}", q.jobID, *state, why), "job_failed"));
    }
    auto dir = deps_.workspace.ProjectDir(q.projectID);
    if (!dir) return std::unexpected(serverError(dir.error().message()));
    // Built from the mode and the job's id, not read from a record.
    return joinPath(*dir, "generated", generatedFolder(q.mode), q.jobID + ".wav");
}

APIResult<std::string> SpeechAPI::EncodeOutput(const QueuedSpeech& q, const std::string& wavPath,
                                               const std::string& format) {
    if (auto s = makeDirs(ScratchRoot()); !s) return std::unexpected(serverError(s.error().message()));
    auto scratch = media::ScratchDir::create(ScratchRoot());
    if (!scratch) return std::unexpected(serverError(scratch.error().message()));
    const std::string out = joinPath(scratch->path(), "speech." + format);
    const auto tools = media::Tools::from(deps_.env.InstallRoot);
    if (auto s = media::encodeSpeech(Context::background(), tools, wavPath, format, "", 0, out); !s)
        return std::unexpected(serverError(s.error().message()));
    auto bytes = files::readFile(out);
    if (!bytes) return std::unexpected(serverError(bytes.error().message()));
    bool keep;
    {
        std::lock_guard lk(configMu_);
        keep = config_.keepOutputs;
    }
    // The encoded bytes are in memory by now, so the take is no longer needed for the answer. A
    // failed encoding has returned earlier and leaves the take in place.
    if (!keep) {
        // The take goes with its record; the job stays in the queue's history.
        if (auto list = deps_.generated.ListByProject(q.projectID); list && *list)
            for (const auto& r : **list)
                if (r.JobID.Valid && r.JobID.String == q.jobID) (void)deps_.generated.Delete(r.ID);
    }
    return std::move(*bytes);
}

APIResult<std::string> SpeechAPI::Transcribe(const std::string& path, const std::string& language) {
    auto ctx = Context::background();
    // Both engines get a file path, so an upload has to be written to disk first. Any failure is
    // answered as 503, which tells the client that the service and not its request is at fault.
    Result<std::string> text = deps_.remoteEngine.IsRemote(service::ServiceKind::stt)
                                   ? deps_.remoteEngine.Transcribe(ctx, path, language)
                                   : deps_.whisper.Transcribe(ctx, path, language);
    if (!text)
        return std::unexpected(APIError{.status = 503,
                                        .message = "transcription failed: " + text.error().message(),
                                        .type = "server_error",
                                        .code = "engine_not_ready"});
    return std::move(*text);
}

APIResult<nlohmann::json> SpeechAPI::JobStatus(const std::string& jobID) {
    auto job = deps_.jobRepo.GetByID(jobID);
    if (!job) return std::unexpected(APIError{.status = 404, .message = "job not found: " + jobID, .param = "job_id"});
    nlohmann::json j{{"job_id", job->ID}, {"type", job->JobType}, {"status", job->State}, {"progress", job->Progress}};
    if (job->ErrorText.Valid) j["error"] = job->ErrorText.String;
    return j;
}

// --- routes

namespace {

// Writes all of data, or false when the client went away.
bool writeAll(httplib::DataSink& sink, std::string_view data) {
    return sink.is_writable() && sink.write(data.data(), data.size());
}

}  // namespace

void SpeechAPI::routes(httplib::Server& s) {
    // Runs before any route is chosen, so health, MCP and unknown paths pass the same guard.
    // Returning Handled ends the request with the error already written.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                          auth = req.get_header_value("Authorization");
        GuardRequest g{.host = host, .origin = origin, .authorization = auth};
        auto verdict = guard(g, policy());
        if (verdict.allowed()) return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, APIError{.status = verdict.status,
                                .message = verdict.message,
                                .type = verdict.status == 401 ? "invalid_request_error" : "forbidden",
                                .code = verdict.code});
        return httplib::Server::HandlerResponse::Handled;
    });

    s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        // Answers 200 even when the engine is not ready; the body tells the difference. Ended
        // detached jobs are swept out first, so the pending count does not include places that are
        // free again.
        auto notReady = NotReady();
        // How full the API's share of the queue is: past the limit, speech is answered 429.
        waiter_.Sweep();
        nlohmann::json j{{"status", notReady ? "starting" : "ok"},
                         {"speech_ready", !notReady},
                         {"pending_speech", pending_.load()},
                         {"max_pending_speech", kMaxPendingSpeech}};
        if (notReady) j["reason"] = notReady->message;
        res.set_content(j.dump(), "application/json");
    });

    s.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
        // Model settings that are unset or empty are left out. The fixed names are listed whatever
        // is configured.
        std::vector<std::string> models{"tts-1", "tts-1-hd"};
        for (const char* key : {"qwen_voice_custom_model", "qwen_voice_design_model", "qwen_voice_clone_model"})
            if (auto v = deps_.settingsRepo.Get(key); v && !v->empty()) models.push_back(*v);
        models.push_back("whisper-1");
        res.set_content(modelsList(models).dump(), "application/json");
    });

    s.Get("/v1/audio/voices", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(voicesList(voices_.List()).dump(), "application/json");
    });

    s.Post("/v1/audio/speech", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.body.size() > kMaxBody)
            return sendError(res, APIError{.status = 413, .message = "the request body is too large"});
        auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        // A body that does not parse becomes null, which parseSpeechCall refuses as not being an
        // object, so broken JSON gets the usual 400.
        auto call = parseSpeechCall(body.is_discarded() ? nlohmann::json() : body);
        if (!call) return sendError(res, call.error());
        auto queued = QueueSpeech(*call);
        if (!queued) return sendError(res, queued.error());
        if (call->clampedFrom)
            res.set_header("X-Orvane-Speed-Clamped", fmt::format("{} -> {}", *call->clampedFrom, call->speed));
        res.set_header("X-Orvane-Job", queued->jobID);
        const FormatInfo* format = formatInfo(call->format);
        const bool sse = call->streamFormat == "sse";
        // Decides between one whole answer and a stream. No stream_format gives the whole file;
        // "audio" streams mp3 but sends wav whole; "sse" streams in each case, with wav, aac and
        // flac replaced by pcm.
        if (call->streamFormat.empty() || (!sse && !format->streams)) {
            auto wav = AwaitSpeech(*queued);
            APIResult<std::string> bytes =
                wav ? EncodeOutput(*queued, *wav, call->format) : APIResult<std::string>(std::unexpected(wav.error()));
            // Comes before the error check so that success and failure both give the place back.
            release(*queued);
            if (!bytes) return sendError(res, bytes.error());
            res.set_content(*bytes, format->contentType);
            return;
        }
        // Chunk by chunk, as the job finishes them.
        auto q = *queued;
        std::string fmtName = call->format;
        if (sse && !format->streams) fmtName = "pcm";
        // The second function is called when the response is over, whether it finished or broke
        // off, which makes it the one place that releases a streamed job. By then the status line
        // has long been sent, so failures while streaming cannot change it.
        res.set_chunked_content_provider(
            sse ? "text/event-stream" : format->contentType,
            [this, q, fmtName, sse](size_t, httplib::DataSink& sink) {
                // One call produces the entire stream; done then closes the chunked body, and the
                // provider is not asked for more.
                streamSpeech(q, fmtName, sse, sink);
                sink.done();
                return true;
            },
            [this, q](bool) { release(q); });
    });

    s.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_file("file"))
            return sendError(res, APIError{.message = "file is required (multipart/form-data)", .param = "file"});
        auto file = req.get_file_value("file");
        // In a multipart form the text fields are found the same way as the file, and an absent
        // one reads as "".
        auto field = [&](const char* name) { return req.has_file(name) ? req.get_file_value(name).content : ""; };
        const std::string format = field("response_format");
        // Checked before the upload is written, so a wrong format does not cost a whole
        // transcription before renderTranscript would refuse it.
        if (!format.empty() && format != "json" && format != "text" && format != "srt" && format != "vtt")
            return sendError(
                res, APIError{.message = "response_format is json, text, srt or vtt", .param = "response_format"});
        // Kept in the application's scratch, the one place outside projects the engines read.
        auto scratch = makeDirs(ScratchRoot());
        auto dir =
            scratch ? media::ScratchDir::create(ScratchRoot()) : Result<media::ScratchDir>(fail(scratch.error()));
        if (!dir) return sendError(res, serverError(dir.error().message()));
        // The ending comes from the client's file name and becomes part of a path, so it is kept
        // just when short and made of dots, small letters and digits. ".m4a" stays, "." followed
        // by a space becomes ".audio", and no ending at all is accepted as it is.
        std::string ext = media::fileExtension(file.filename);
        if (ext.size() > 8 || ext.find_first_not_of(".abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
            ext = ".audio";
        const std::string path = joinPath(dir->path(), "upload" + ext);
        if (auto w = files::writeFileAtomic(path, file.content, 0600); !w)
            return sendError(res, serverError(w.error().message()));
        // Refuses what is not audio before an engine is started, and supplies the duration that
        // closes the single cue in srt and vtt.
        auto info = media::probe(path);
        if (!info) return sendError(res, APIError{.message = "file is not audio that can be read", .param = "file"});
        auto text = Transcribe(path, field("language"));
        if (!text) return sendError(res, text.error());
        auto rendered = renderTranscript(std::string(trim(*text)), info->duration, format);
        if (!rendered) return sendError(res, rendered.error());
        res.set_content(rendered->body, rendered->contentType);
    });

    // A library voice's sample, which its preview_url names.
    s.Get(R"(/v1/audio/voices/([^/]+)/preview)", [this](const httplib::Request& req, httplib::Response& res) {
        // Looks by id alone; a name in the path is not tried as it is for speech.
        auto voice = voices_.FindByID(req.matches[1]);
        if (!voice || voice->samplePath.empty())
            return sendError(res, APIError{.status = 404, .message = "no preview for this voice", .code = "not_found"});
        auto bytes = files::readFile(voice->samplePath, 256u << 20);
        if (!bytes) return sendError(res, serverError(bytes.error().message()));
        res.set_content(*bytes, "audio/wav");
    });

    // A job's state and progress (the command line's progress bar, MCP's job_status).
    s.Get(R"(/v1/orvane/jobs/([0-9a-f-]{36}))", [this](const httplib::Request& req, httplib::Response& res) {
        // The pattern admits exactly 36 characters of small hexadecimal digits and dashes, so
        // other ids get the answer for an unknown route and not "job not found".
        auto status = JobStatus(req.matches[1]);
        if (!status) return sendError(res, status.error());
        res.set_content(status->dump(), "application/json");
    });

    s.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { mcp_->ServeHTTP(req, res); });
    s.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
        // No stream of messages from the server: every answer goes with its request.
        res.status = 405;
        res.set_header("Allow", "POST");
    });

    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // This also runs for errors that handlers have answered themselves, and their bodies must
        // not be replaced. An empty 404 is one no route has answered; the 405 of /mcp stays
        // without a body.
        if (!res.body.empty()) return;
        if (res.status == 404) sendError(res, APIError{.status = 404, .message = "no such route", .code = "not_found"});
    });
}

void SpeechAPI::streamSpeech(const QueuedSpeech& q, const std::string& format, bool sse, httplib::DataSink& sink) {
    const auto tools = media::Tools::from(deps_.env.InstallRoot);
    (void)makeDirs(ScratchRoot());
    auto scratch = media::ScratchDir::create(ScratchRoot());
    // Returns false once the client has gone. Plain audio leaves as it is; for server-sent events
    // it is wrapped as Base64 in one data line, and the blank line after it ends the event.
    auto send = [&](std::string_view audio) {
        if (!sse) return writeAll(sink, audio);
        std::string event = R"(data: {"type":"speech.audio.delta","audio":")";
        client::appendBase64(event, audio);
        event += "\"}\n\n";
        return writeAll(sink, event);
    };
    // In a plain audio stream there is no room for a message, so the stream just ends; an event
    // stream can still carry the error.
    auto fail = [&](const std::string& message) {
        if (sse)
            (void)writeAll(
                sink, "data: " + nlohmann::json{{"type", "error"}, {"error", {{"message", message}}}}.dump() + "\n\n");
    };
    if (!scratch) return fail(scratch.error().message());
    std::size_t sent = 0, bytesOut = 0;
    int n = 0;
    // Each piece is encoded as a complete file of its own, which is why just the formats marked as
    // streaming come here. n is raised once per call, so chunk-0.wav becomes piece-0 and no name
    // is used twice.
    auto encodeAndSend = [&](const std::string& wavPath, const std::string& tempo, double lead) {
        const std::string out = joinPath(scratch->path(), fmt::format("piece-{}.{}", n++, format));
        if (auto s = media::encodeSpeech(Context::background(), tools, wavPath, format, tempo, lead, out); !s) {
            fail(s.error().message());
            return false;
        }
        auto bytes = files::readFile(out);
        if (!bytes) return false;
        bytesOut += bytes->size();
        return send(*bytes);
    };
    for (;;) {
        // Waiting audio goes out before anything else is looked at. The checks below are reached
        // after a second without a new chunk.
        if (auto piece = feeds_.Next(q.jobID, 1000ms)) {
            const std::string in = joinPath(scratch->path(), fmt::format("chunk-{}.wav", n));
            if (!files::writeFileAtomic(in, piece->wav, 0600)) return fail("scratch write failed");
            // Either the encoder failed or the client left; in both cases nobody will hear the
            // rest, so the job is cancelled.
            if (!encodeAndSend(in, speech::atempoChain(piece->stretch), piece->pauseBefore)) {
                (void)deps_.queue.Cancel(q.jobID);
                return;
            }
            ++sent;
            continue;
        }
        if (stopping_ || !sink.is_writable()) {
            (void)deps_.queue.Cancel(q.jobID);
            return;
        }
        // The first test is a look in memory; the second also reads the job's row, for an end that
        // came without an event. If neither says so, the job is still running.
        if (!waiter_.Ended(q.jobID) && !waiter_.WaitFor(q.jobID, 0ms)) continue;
        // Ended: the chunks that came since the last look, then (for a text spoken in one
        // request) the whole answer.
        while (auto piece = feeds_.Next(q.jobID, 0ms)) {
            const std::string in = joinPath(scratch->path(), fmt::format("chunk-{}.wav", n));
            if (!files::writeFileAtomic(in, piece->wav, 0600)) return fail("scratch write failed");
            if (!encodeAndSend(in, speech::atempoChain(piece->stretch), piece->pauseBefore)) return;
            ++sent;
        }
        // The job is over, so this turns its state into the path of the finished file or the
        // reason it failed.
        auto wav = AwaitSpeech(q);
        if (!wav) return fail(wav.error().message);
        // Without any chunks the finished file is the whole speech and goes out as one piece, with
        // no change of tempo and no pause before it. When chunks were sent, sending it too would
        // repeat the speech.
        if (sent == 0 && !encodeAndSend(*wav, "", 0)) return;
        bool keep;
        {
            std::lock_guard lk(configMu_);
            keep = config_.keepOutputs;
        }
        // The same rule as in EncodeOutput, which a streamed answer does not pass through.
        if (!keep)
            if (auto list = deps_.generated.ListByProject(q.projectID); list && *list)
                for (const auto& r : **list)
                    if (r.JobID.Valid && r.JobID.String == q.jobID) (void)deps_.generated.Delete(r.ID);
        // Tells the client that the speech is complete, as opposed to a connection that broke.
        // Tokens are not counted, so the usage is zero.
        if (sse)
            (void)writeAll(sink, "data: " +
                                     nlohmann::json{{"type", "speech.audio.done"},
                                                    {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}
                                         .dump() +
                                     "\n\n");
        return;
    }
}

}  // namespace orvane::api
