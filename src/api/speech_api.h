#pragma once
// The HTTP API that other programs call: OpenAI's speech, voice, model and transcription routes
// and MCP, on its own port, off unless the user turns it on. Every speech request is a job in the
// queue (its payload says it came from the API), so it shares the scheduler, the GPU lock, the
// remote servers and the checks with the user's own work.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/guard.h"
#include "api/openai.h"
#include "api/voices.h"
#include "client/whisper_client.h"
#include "jobs/events/publisher.h"
#include "jobs/job_context.h"
#include "jobs/scheduler.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_repository.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/api_settings.h"
#include "service/book_export.h"
#include "service/book_render.h"
#include "service/book_service.h"
#include "service/generated_audio_service.h"
#include "service/project_service.h"
#include "service/queue.h"
#include "service/remote_engine.h"
#include "service/remote_settings.h"
#include "service/script_service.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace httplib {
class Server;
class DataSink;
struct Response;
}  // namespace httplib

namespace orvane::api {

class MCPServer;

// An answer that is not a success, as OpenAI's clients read it (with Retry-After when it has one).
void sendError(httplib::Response& res, const APIError& e);

// The file a serving instance writes into its data folder: {"port": N, "pid": P}. The command
// line finds the running instance's API there; the key comes from the key store.
inline constexpr const char* kAPIStateFile = "api.json";
// Speech requests waiting or running at once; more are answered 429. A request that answered
// before its job ended (MCP's long texts) counts until the job ends.
inline constexpr int kMaxPendingSpeech = 32;
// Threads that answer requests: every pending speech request may hold one while it waits, and the
// rest answer the others (voices, health, the 429 itself).
inline constexpr int kAPIThreads = kMaxPendingSpeech + 8;

struct Deps {
    const Environment& env;
    const Workspace& workspace;
    repository::Settings& settingsRepo;
    repository::Job& jobRepo;
    repository::Plugin& pluginRepo;
    service::Queue& queue;
    jobs::JobEventFanout& jobEvents;
    jobs::JobContext& jobContext;
    jobs::Scheduler& scheduler;
    service::RemoteEngine& remoteEngine;
    client::WhisperClient& whisper;
    service::Project& projects;
    service::GeneratedAudioService& generated;
    service::ScriptService& scripts;
    service::RemoteKeyStore& keyStore;
    service::BookService& books;
    service::BookRenderService& bookRender;
    service::BookExportService& bookExport;
};

// What every job the API queues carries in its payload as "client": the queue view shows it.
inline constexpr const char* kAPIClient = "API";

// Queues a job speaking text with a library voice under the id given, marked as the API's:
// (job id, project id, voice id, title, text, settings) -> job id.
using GenerateWithVoice =
    std::function<Result<std::string>(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const nlohmann::json&)>;

// Waits for jobs to end, from the worker's events (and the job's row, in case one was missed).
class JobWaiter {
public:
    JobWaiter(jobs::JobEventFanout& events, repository::Job& jobs);
    ~JobWaiter();
    void Watch(const std::string& jobID);
    void Forget(const std::string& jobID);
    // The job's final state ("completed", "failed", "cancelled") once it has one, or nothing
    // after d.
    std::optional<std::string> WaitFor(const std::string& jobID, std::chrono::milliseconds d);
    // Whether any event of the job came since Watch (a running job's progress, say).
    std::optional<std::string> Ended(const std::string& jobID);
    // Nobody waits for the watched job any more: onEnd runs once it ends (at once when it has).
    void Detach(const std::string& jobID, std::function<void()> onEnd);
    // Reads the rows of detached jobs: a job that ends without an event (cancelled while queued)
    // runs its onEnd here.
    void Sweep();

private:
    jobs::JobEventFanout& events_;
    repository::Job& jobs_;
    int handle_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> watched_;
    std::map<std::string, std::string> ended_;
    std::map<std::string, std::function<void()>> detached_;
};

// The chunk files of watched jobs, read as they are finished.
class ChunkFeeds {
public:
    struct Piece {
        std::string wav;
        double pauseBefore = 0;
        double stretch = 1;
        std::size_t index = 0, total = 0;
    };
    void Watch(const std::string& jobID);
    void Forget(const std::string& jobID);
    void OnChunk(const jobs::JobContext::Chunk& c);
    // The next piece, or nothing after d.
    std::optional<Piece> Next(const std::string& jobID, std::chrono::milliseconds d);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Piece>> feeds_;
};

// A speech request in the queue.
struct QueuedSpeech {
    std::string jobID{};
    std::string projectID{};
    std::string mode{};
};

class SpeechAPI {
public:
    explicit SpeechAPI(Deps deps);
    ~SpeechAPI();
    SpeechAPI(const SpeechAPI&) = delete;
    SpeechAPI& operator=(const SpeechAPI&) = delete;

    struct StartOptions {
        // Serve whatever the settings say, on loopback (an instance started for the command line).
        bool force = false;
        int port = 0;  // with force: 0 picks a free port
    };
    // Listens when the API is on (or forced); logs why it does not.
    void Start(StartOptions options);
    void Start();
    void Stop();
    // A setting changed: an API setting restarts the listener.
    void SettingChanged(const std::string& key);
    // The port served on, 0 while not serving.
    int Port() const { return port_.load(); }

    Result<std::string> Key() { return key_.Get(); }
    Result<std::string> RenewKey() { return key_.Renew(); }
    VoiceDirectory& voices() { return voices_; }
    void SetGenerateWithVoice(GenerateWithVoice fn) { generateWithVoice_ = std::move(fn); }

    // The work behind the routes, shared with MCP.
    APIResult<QueuedSpeech> QueueSpeech(const SpeechCall& call);
    // The job's WAV once it has completed; abandon() is asked every second and ends the wait.
    APIResult<std::string> AwaitSpeech(const QueuedSpeech& q, const std::function<bool()>& abandon = {});
    // Encodes the job's WAV into format and removes the take when outputs are not kept.
    APIResult<std::string> EncodeOutput(const QueuedSpeech& q, const std::string& wavPath, const std::string& format);
    APIResult<std::string> Transcribe(const std::string& path, const std::string& language);
    // The job's state and progress, as MCP's job_status reports them.
    APIResult<nlohmann::json> JobStatus(const std::string& jobID);
    std::optional<APIError> NotReady();
    // The request is done with its job: no more waiting or chunks for it.
    void Forget(const QueuedSpeech& q) { release(q); }
    // The request answered before its job ended: no chunks are kept for it, and the job counts
    // among the pending ones until it ends.
    void Detach(const QueuedSpeech& q);
    // The project API outputs go to, made on first use.
    Result<std::string> APIProject();
    const Deps& deps() const { return deps_; }
    std::string ScratchRoot() const;

private:
    void startLocked();
    void stopLocked();
    void routes(httplib::Server& s);
    // Books from a manuscript: imported, rendered and exported (book_api.cpp).
    void bookRoutes(httplib::Server& s);
    GuardPolicy policy();
    void streamSpeech(const QueuedSpeech& q, const std::string& format, bool sse, httplib::DataSink& sink);
    void release(const QueuedSpeech& q);

    Deps deps_;
    service::APIKey key_;
    VoiceDirectory voices_;
    GenerateWithVoice generateWithVoice_;
    JobWaiter waiter_;
    ChunkFeeds feeds_;
    std::unique_ptr<MCPServer> mcp_;

    std::mutex lifeMu_;
    StartOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<int> port_{0};
    std::atomic<bool> stopping_{false};

    std::mutex configMu_;
    service::APIConfig config_;
    std::string bind_;

    std::mutex projectMu_;
    std::atomic<int> pending_{0};
};

}  // namespace orvane::api
