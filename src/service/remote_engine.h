#pragma once
// Generation and transcription on GPU servers that run an existing serving engine. The remote
// engine reads the remote settings, lays out the slot pool (one set of slots per server), keeps
// the local service stopped while its work goes elsewhere, sends each job's requests to the
// server of its slot and moves them when a server fails.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/remote_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "repository/settings_repository.h"
#include "service/ai_engine.h"
#include "service/remote_settings.h"

namespace orvane::service {

struct RemoteTimings {
    std::chrono::milliseconds requestTimeout{600'000};
    // How long a server that failed is left out.
    std::chrono::milliseconds setAside{30'000};
    // The longest pause a Retry-After may ask for.
    std::chrono::seconds maxRetryAfter{60};
    // How many busy answers one request waits out before it fails.
    int busyRounds = 5;
    std::chrono::milliseconds healthTimeout{5000};
};

// One row of TestRemoteEngine.
struct RemoteTestRow {
    std::string url;
    bool ok = false;
    std::vector<std::string> models;
    std::string error;
    long long millis = 0;
};
void to_json(nlohmann::json& j, const RemoteTestRow& r);

class RemoteEngine : public jobs::RemoteSpeaker {
public:
    RemoteEngine(repository::Settings& settings, AIEngine& engine, jobs::SlotPool& slots, RemoteKeyStore& keys,
                 RemoteTimings timings = {});
    ~RemoteEngine() override;
    RemoteEngine(const RemoteEngine&) = delete;
    RemoteEngine& operator=(const RemoteEngine&) = delete;

    // Reads the settings and applies them: the pool's layout, and the local services stopped
    // (remote chosen) or started again (local chosen after remote), in the background.
    void Apply();
    // The kind's work goes to remote servers.
    bool IsRemote(ServiceKind kind);

    Result<std::string> Speak(const Context& ctx, const std::string& jobID, const client::RemoteSpeech& s,
                              const std::function<void(const std::string&)>& log) override;
    // The recording's text from a transcription server.
    Result<std::string> Transcribe(const Context& ctx, const std::string& audioPath, const std::string& language);

    // Every server of the service ("tts" or "stt", as the page names it), tried now.
    Result<std::vector<RemoteTestRow>> TestRemoteEngine(const Context& ctx, const std::string& service);
    // "remote: reachable" or "remote: unreachable (reason)" per remote service ("tts", "stt").
    std::map<std::string, std::string> RemoteStatus(const Context& ctx);

    RemoteKeyStore& keys() { return keys_; }

private:
    // One request's way through the servers: the server it goes to first, and where it goes
    // when that one fails (none: the request fails).
    struct Route {
        ServiceKind kind;
        std::string server;
        std::function<client::RemoteReply(const std::string& server)> request;
        std::function<std::optional<std::string>(const std::string& failed)> failover;
        // Lines for the job's log; empty where there is no job.
        std::function<void(const std::string&)> log;
    };
    struct Answer {
        std::string body;
        std::string server;
        double seconds = 0;
    };
    // Sends until a server answers: a busy server is asked again after its Retry-After, an
    // unreachable one hands the request on along the route, a refused key or a bad request ends it.
    Result<Answer> send(const Context& ctx, Route route);

    client::RemoteAccess access(ServiceKind kind);
    std::vector<std::string> serversOf(ServiceKind kind, const RemoteConfig& c);

    repository::Settings& settings_;
    AIEngine& engine_;
    jobs::SlotPool& slots_;
    RemoteKeyStore& keys_;
    RemoteTimings timings_;

    std::mutex mu_;
    RemoteConfig config_;
    bool applied_ = false;
    std::size_t nextSTT_ = 0;
    TaskGroup tasks_;
};

}  // namespace orvane::service
