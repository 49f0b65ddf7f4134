/*
 * Sends speech and transcription work to the servers named in the settings, and keeps the slot
 * pool and the local services in step with that choice. Apply turns the settings into config_,
 * lays out the pool, and stops or starts local services. Speak takes its server from the job's
 * lease and Transcribe picks one in turn; both then go through send, which handles busy answers
 * and the move to another server. config_, applied_ and nextSTT_ are used under mu_, and the
 * methods copy what they need so that the lock is not held during a request.
 */
#include "service/remote_engine.h"

#include <cctype>

#include "core/log.h"
#include "system/files.h"

namespace orvane::service {

namespace {

// A recording sent for transcription is read whole; the same bound as the local service's.
constexpr std::size_t kMaxUpload = 512u << 20;

// Uses the steady clock, so a change of the system time does not distort the measured seconds.
double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How a kind's requests are named in errors; the job's log lines begin with it capitalised.
std::string_view requestLabel(ServiceKind kind) {
    return kind == ServiceKind::tts ? "remote TTS" : "remote transcription";
}

std::string capitalised(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for the negative values that a plain
    // char can have. "remote TTS" becomes "Remote TTS".
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

void to_json(nlohmann::json& j, const RemoteTestRow& r) {
    j = nlohmann::json{{"url", r.url}, {"ok", r.ok}, {"models", r.models}, {"error", r.error}, {"millis", r.millis}};
}

// Gives the engine a hook that tells whether a plugin's work is done on remote servers; a plugin
// that belongs to no service kind counts as local. The hook takes mu_, so the methods here call
// engine_ without holding that lock.
RemoteEngine::RemoteEngine(repository::Settings& settings, AIEngine& engine, jobs::SlotPool& slots,
                           RemoteKeyStore& keys, RemoteTimings timings)
    : settings_(settings), engine_(engine), slots_(slots), keys_(keys), timings_(timings) {
    engine_.SetServedElsewhere([this](const std::string& plugin) {
        auto kind = kindOfPlugin(plugin);
        std::lock_guard lk(mu_);
        return kind && config_.remote(*kind);
    });
}

// The order matters: the tasks use engine_ through this object and must end first. The hook also
// captures this object, so it is taken out before the members go.
RemoteEngine::~RemoteEngine() {
    tasks_.joinAll();
    engine_.SetServedElsewhere(nullptr);
}

bool RemoteEngine::IsRemote(ServiceKind kind) {
    std::lock_guard lk(mu_);
    return config_.remote(kind);
}

// Transcription has one list, speech has three, one per model. The speech lists are merged in
// order without repeats: custom {A, B}, design {B} and clone {C} give A, B, C, so a shared server
// is asked about its health once.
std::vector<std::string> RemoteEngine::serversOf(ServiceKind kind, const RemoteConfig& c) {
    if (kind == ServiceKind::stt) return c.stt;
    std::vector<std::string> all;
    for (const auto* list : {&c.custom, &c.design, &c.clone})
        for (const auto& u : *list)
            if (std::ranges::find(all, u) == all.end()) all.push_back(u);
    return all;
}

// Reads the settings and acts on the difference from the configuration in force. The pool is laid
// out on each call, while a local service is touched only when its kind changes sides, or on the
// first call.
void RemoteEngine::Apply() {
    RemoteConfig next = readRemoteConfig(settings_);
    RemoteConfig before;
    bool first = false;
    {
        std::lock_guard lk(mu_);
        // The old configuration is taken under the same lock that puts in the new one, so two
        // calls at once each see a proper before and after.
        before = config_;
        first = !applied_;
        config_ = next;
        applied_ = true;
    }
    jobs::SlotPool::Layout layout;
    layout.remote = next.ttsRemote;
    layout.slotsPerServer = next.slotsPerServer;
    if (next.ttsRemote) {
        // A model without servers is entered as missing, with a message that names the setting to
        // fill in. An empty design list, for example, gives "no server for the VoiceDesign model".
        auto put = [&](const char* mode, const std::vector<std::string>& urls, const char* key, const char* model) {
            if (!urls.empty())
                layout.servers[mode] = urls;
            else
                layout.missing[mode] = fmt::format("remote TTS: no server for the {} model (setting {})", model, key);
        };
        put("custom", next.custom, kTTSCustomURL, "CustomVoice");
        put("design", next.design, kTTSDesignURL, "VoiceDesign");
        put("clone", next.clone, kTTSCloneURL, "Base");
    }
    slots_.Configure(std::move(layout));

    // The local service of a remote engine is not kept running; the one given back work is
    // started again. The switch waits for the running job as a model change does: that job ends
    // on the service it started with, while the pool above already sends the next one away.
    for (ServiceKind kind : kServiceKinds) {
        const bool remoteNow = next.remote(kind);
        const bool remoteBefore = before.remote(kind);
        std::string name(localPlugin(kind));
        // On the first call there is no earlier configuration to compare with, so a remote kind
        // counts as just switched and a local service that already runs is stopped.
        if (remoteNow && (first || !remoteBefore)) {
            auto running = engine_.RunningServices();
            if (std::ranges::find(running, name) != running.end()) {
                log::outf("{} work goes to remote servers: the local {} service stops once no job uses it",
                          kind == ServiceKind::tts ? "speech" : "transcription", name);
                engine_.StopOnceIdle(name);
            }
        } else if (!remoteNow && remoteBefore && !first && engine_.Serving()) {
            // Started in a task, so that Apply does not wait for the service to come up. The name
            // is captured by value because the loop variable is gone by then; the destructor joins
            // the task.
            tasks_.spawn([this, name] {
                // Not installed or disabled: nothing to start, and nothing to report.
                (void)engine_.EnsurePluginReady(Context::background(), name);
            });
        }
    }
}

// Put together anew for each operation, so a key or CA file changed since the last one is picked
// up.
client::RemoteAccess RemoteEngine::access(ServiceKind kind) {
    client::RemoteAccess a;
    a.apiKey = keys_.Get(kind);
    {
        std::lock_guard lk(mu_);
        a.caFile = config_.caFile;
    }
    a.timeout = timings_.requestTimeout;
    return a;
}

// Repeats the request until an outcome settles it. A busy server is asked again after a wait, an
// unreachable one is replaced by what route.failover gives, and the other outcomes return at once.
// route is a copy, and route.server is changed as the request moves on.
Result<RemoteEngine::Answer> RemoteEngine::send(const Context& ctx, Route route) {
    const std::string what(requestLabel(route.kind));
    const std::string line = capitalised(what);
    auto say = [&](const std::string& text) {
        if (route.log) route.log(text);
    };
    // Counts busy answers over the whole call and is not reset when the server changes, so moving
    // on does not buy more waiting.
    int busy = 0;
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        auto reply = route.request(route.server);
        // Measured per attempt: the seconds in the Answer leave out waits and servers that failed
        // before.
        double took = secondsSince(started);
        switch (reply.outcome) {
            case client::RemoteOutcome::ok:
                return Answer{.body = std::move(reply.body), .server = route.server, .seconds = took};
            case client::RemoteOutcome::cancelled:
                return fail(reply.cause.value_or(errors::cancelled()));
            case client::RemoteOutcome::keyRefused:
                // Another server would refuse the same key.
                say(fmt::format("{} {} refused the API key (HTTP {})", line, route.server, reply.status));
                return fail(Error(fmt::format("{} refused the API key (HTTP {})", what, reply.status), Errc::refused));
            case client::RemoteOutcome::busy: {
                // With busyRounds at 3, the first three busy answers lead to a wait and the fourth
                // ends the request.
                if (++busy > timings_.busyRounds)
                    return failf("{} {} stayed busy (HTTP {}): {}", what, route.server, reply.status, reply.error);
                // The server's own wish is capped: if it asks for 120 s and maxRetryAfter is 30 s,
                // the wait is 30 s.
                auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(*reply.retryAfterSeconds),
                                                           timings_.maxRetryAfter);
                say(fmt::format("{} {} is busy (HTTP {}); trying again in {} s", line, route.server, reply.status,
                                wait.count()));
                // A wait cut short means the context has ended, so its error is returned and no
                // further request is sent.
                if (!ctx.sleepFor(wait)) return fail(ctx.err().value_or(errors::cancelled()));
                continue;
            }
            case client::RemoteOutcome::unreachable: {
                std::string why = reply.status ? fmt::format("HTTP {}: {}", reply.status, reply.error) : reply.error;
                say(fmt::format("{} {} failed after {:.2f} s ({}); set aside for {} s", line, route.server, took, why,
                                std::chrono::duration_cast<std::chrono::seconds>(timings_.setAside).count()));
                // The callback also sets the failed server aside, so it is called even when no
                // move is left. Without a next server, the error names the last one tried.
                auto next = route.failover(route.server);
                if (!next) return failf("{} {}: {}", what, route.server, why);
                route.server = std::move(*next);
                say(fmt::format("Trying {} {}", what, route.server));
                continue;
            }
            case client::RemoteOutcome::failed:
                // A 200 that is not what was asked for (or too much of it) says itself what went wrong.
                if (reply.status == 200) return fail(reply.error);
                return failf("{} error: {} - {}", what, reply.status, reply.error);
        }
    }
}

// Speaks through the server that the pool leased to the job, so the lease must exist before the
// call. Without one, or with a local one, it fails before any request is made.
Result<std::string> RemoteEngine::Speak(const Context& ctx, const std::string& jobID, const client::RemoteSpeech& s,
                                        const std::function<void(const std::string&)>& log) {
    auto lease = slots_.LeaseOf(jobID);
    if (!lease || !lease->remote()) return fail("remote TTS: the job holds no server");
    auto acc = access(ServiceKind::tts);
    bool moved = false;
    // The job moves once, to a server the pool gives it; a second failure ends it.
    auto failover = [this, &jobID, &moved](const std::string& failed) -> std::optional<std::string> {
        // If A fails, MoveAway gives the job a new server, say B, and its lease moves along. If B
        // fails too, B is only set aside and the empty result makes send report B's error.
        if (moved) {
            slots_.SetAside(failed, timings_.setAside);
            return std::nullopt;
        }
        moved = true;
        auto next = slots_.MoveAway(jobID, timings_.setAside);
        if (!next) return std::nullopt;
        return next->server;
    };
    auto answer =
        TRY(send(ctx, {.kind = ServiceKind::tts,
                       .server = lease->server,
                       .request = [&](const std::string& server) { return client::remoteSpeech(ctx, server, s, acc); },
                       .failover = failover,
                       .log = log}));
    log(fmt::format("Remote TTS {} answered in {:.2f} s ({} bytes)", answer.server, answer.seconds,
                    answer.body.size()));
    return std::move(answer.body);
}

Result<std::string> RemoteEngine::Transcribe(const Context& ctx, const std::string& audioPath,
                                             const std::string& language) {
    std::vector<std::string> servers;
    std::string model;
    std::size_t first = 0;
    {
        std::lock_guard lk(mu_);
        servers = config_.stt;
        model = config_.sttModel;
        // Taken under the lock, so that calls running at the same time start at different servers.
        first = nextSTT_++;
    }
    if (servers.empty()) return fail("remote transcription: no server (setting stt_remote_url)");
    // Read once, before the first request, and used again if the recording has to go to a second
    // server.
    auto audio = TRY(files::readFile(audioPath, kMaxUpload));
    auto acc = access(ServiceKind::stt);
    // Round robin over the servers that are not set aside; one other server after a failure.
    std::vector<std::string> order;
    // With servers A, B, C and first at 4, the walk starts at index 1 and gives B, C, A; if C is
    // set aside, the order is B, A.
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[(first + i) % servers.size()];
        if (!slots_.SetAsideNow(s)) order.push_back(s);
    }
    // When every server is set aside, the one whose turn it is gets tried anyway. This also keeps
    // order.front() below valid.
    if (order.empty()) order.push_back(servers[first % servers.size()]);
    std::size_t at = 0;
    auto failover = [this, &order, &at](const std::string& failed) -> std::optional<std::string> {
        slots_.SetAside(failed, timings_.setAside);
        // With three servers in order, the first failure gives order[1] and the second ends the
        // request. With one server, the first failure ends it.
        if (++at >= std::min<std::size_t>(order.size(), 2)) return std::nullopt;
        return order[at];
    };
    auto answer = TRY(send(ctx, {.kind = ServiceKind::stt,
                                 .server = order.front(),
                                 .request =
                                     [&](const std::string& server) {
                                         return client::remoteTranscription(ctx, server, audio, model, language, acc);
                                     },
                                 .failover = failover,
                                 .log = nullptr}));
    // There is no job here to log to, so the time goes to the program's log; the route's log is
    // null for the same reason.
    log::outf("remote transcription by {} in {:.2f} s", answer.server, answer.seconds);
    return std::move(answer.body);
}

Result<std::vector<RemoteTestRow>> RemoteEngine::TestRemoteEngine(const Context& ctx, const std::string& service) {
    auto kind = TRY(parseServiceKind(service));
    // The settings as stored now: the button tests what the user just entered.
    RemoteConfig c = readRemoteConfig(settings_);
    {
        std::lock_guard lk(mu_);
        // access reads the CA file from config_, so the stored one has to be put there first. The
        // rest of the configuration stays in force until Apply.
        config_.caFile = c.caFile;
    }
    auto acc = access(kind);
    std::vector<RemoteTestRow> rows;
    // A server that fails its check still gets a row, with its error. No servers give an empty
    // list.
    for (const auto& url : serversOf(kind, c)) {
        auto h = client::remoteHealth(ctx, url, acc, timings_.healthTimeout);
        rows.push_back(RemoteTestRow{.url = url, .ok = h.ok, .models = h.models, .error = h.error, .millis = h.millis});
    }
    return rows;
}

// Reports on the configuration in force, not on the settings as stored now. A kind that runs
// locally has no entry, so the map is empty when nothing is remote.
std::map<std::string, std::string> RemoteEngine::RemoteStatus(const Context& ctx) {
    std::map<std::string, std::string> out;
    RemoteConfig c;
    {
        std::lock_guard lk(mu_);
        c = config_;
    }
    for (ServiceKind kind : kServiceKinds) {
        if (!c.remote(kind)) continue;
        const std::string service(serviceName(kind));
        auto servers = serversOf(kind, c);
        if (servers.empty()) {
            out[service] = "remote: unreachable (no server set)";
            continue;
        }
        auto acc = access(kind);
        std::string reason;
        bool any = false;
        // One server that answers is enough, and the rest are then skipped. The servers are asked
        // in turn with 3 s each, so two dead ones can take about 6 s.
        for (const auto& url : servers) {
            auto h = client::remoteHealth(ctx, url, acc, std::chrono::milliseconds(3000));
            if (h.ok) {
                any = true;
                break;
            }
            // Keeps the first reason given: if one server reports "timeout" and the next
            // "refused", the status reads "remote: unreachable (timeout)".
            if (reason.empty()) reason = h.error;
        }
        out[service] = any ? "remote: reachable" : "remote: unreachable (" + reason + ")";
    }
    return out;
}

}  // namespace orvane::service
