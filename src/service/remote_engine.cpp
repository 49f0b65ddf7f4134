#include "service/remote_engine.h"

#include "core/log.h"
#include "system/files.h"

namespace orvane::service {

namespace {

constexpr const char* kTTSPlugin = "qwen";
constexpr const char* kSTTPlugin = "whisper";
// A recording sent for transcription is read whole; the same bound as the local service's.
constexpr std::size_t kMaxUpload = 512u << 20;

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void to_json(nlohmann::json& j, const RemoteTestRow& r) {
    j = nlohmann::json{{"url", r.url}, {"ok", r.ok}, {"models", r.models}, {"error", r.error}, {"millis", r.millis}};
}

RemoteEngine::RemoteEngine(repository::Settings& settings, AIEngine& engine, jobs::SlotPool& slots,
                           RemoteKeyStore& keys, RemoteTimings timings)
    : settings_(settings), engine_(engine), slots_(slots), keys_(keys), timings_(timings) {
    engine_.SetServedElsewhere([this](const std::string& plugin) {
        std::lock_guard lk(mu_);
        if (plugin == kTTSPlugin) return config_.ttsRemote;
        if (plugin == kSTTPlugin) return config_.sttRemote;
        return false;
    });
}

RemoteEngine::~RemoteEngine() {
    tasks_.joinAll();
    engine_.SetServedElsewhere(nullptr);
}

bool RemoteEngine::IsRemote(const std::string& service) {
    std::lock_guard lk(mu_);
    return service == "tts" ? config_.ttsRemote : service == "stt" ? config_.sttRemote : false;
}

std::vector<std::string> RemoteEngine::serversOf(const std::string& service, const RemoteConfig& c) {
    if (service == "stt") return c.stt;
    std::vector<std::string> all;
    for (const auto* list : {&c.custom, &c.design, &c.clone})
        for (const auto& u : *list)
            if (std::ranges::find(all, u) == all.end()) all.push_back(u);
    return all;
}

void RemoteEngine::Apply() {
    RemoteConfig next = readRemoteConfig(settings_);
    RemoteConfig before;
    bool first = false;
    {
        std::lock_guard lk(mu_);
        before = config_;
        first = !applied_;
        config_ = next;
        applied_ = true;
    }
    jobs::SlotPool::Layout layout;
    layout.remote = next.ttsRemote;
    layout.slotsPerServer = next.slotsPerServer;
    if (next.ttsRemote) {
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
    for (auto [plugin, remoteNow, remoteBefore] :
         {std::tuple{kTTSPlugin, next.ttsRemote, before.ttsRemote}, {kSTTPlugin, next.sttRemote, before.sttRemote}}) {
        std::string name = plugin;
        if (remoteNow && (first || !remoteBefore)) {
            auto running = engine_.RunningServices();
            if (std::ranges::find(running, name) != running.end()) {
                log::outf("{} work goes to remote servers: the local {} service stops once no job uses it",
                          name == kTTSPlugin ? "speech" : "transcription", name);
                engine_.StopOnceIdle(name);
            }
        } else if (!remoteNow && remoteBefore && !first && engine_.Serving()) {
            tasks_.spawn([this, name] {
                // Not installed or disabled: nothing to start, and nothing to report.
                (void)engine_.EnsurePluginReady(Context::background(), name);
            });
        }
    }
}

client::RemoteAccess RemoteEngine::access(const std::string& service) {
    client::RemoteAccess a;
    a.apiKey = keys_.Get(service);
    {
        std::lock_guard lk(mu_);
        a.caFile = config_.caFile;
    }
    a.timeout = timings_.requestTimeout;
    return a;
}

Result<std::string> RemoteEngine::Speak(const Context& ctx, const std::string& jobID, const client::RemoteSpeech& s,
                                        const std::function<void(const std::string&)>& log) {
    auto lease = slots_.LeaseOf(jobID);
    if (!lease || !lease->remote()) return fail("remote TTS: the job holds no server");
    auto acc = access("tts");
    bool moved = false;
    int busy = 0;
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        auto reply = client::remoteSpeech(ctx, lease->server, s, acc);
        double took = secondsSince(started);
        switch (reply.outcome) {
            case client::RemoteOutcome::ok:
                log(fmt::format("Remote TTS {} answered in {:.2f} s ({} bytes)", lease->server, took,
                                reply.body.size()));
                return std::move(reply.body);
            case client::RemoteOutcome::cancelled:
                return fail(reply.cause.value_or(errors::cancelled()));
            case client::RemoteOutcome::keyRefused:
                log(fmt::format("Remote TTS {} refused the API key (HTTP {})", lease->server, reply.status));
                return fail(
                    Error(fmt::format("remote TTS refused the API key (HTTP {})", reply.status), Errc::refused));
            case client::RemoteOutcome::busy: {
                if (++busy > timings_.busyRounds)
                    return failf("remote TTS {} stayed busy (HTTP {}): {}", lease->server, reply.status, reply.error);
                auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(*reply.retryAfterSeconds),
                                                           timings_.maxRetryAfter);
                log(fmt::format("Remote TTS {} is busy (HTTP {}); trying again in {} s", lease->server, reply.status,
                                wait.count()));
                if (!ctx.sleepFor(wait)) return fail(ctx.err().value_or(errors::cancelled()));
                continue;
            }
            case client::RemoteOutcome::unreachable: {
                std::string why = reply.status ? fmt::format("HTTP {}: {}", reply.status, reply.error) : reply.error;
                log(fmt::format("Remote TTS {} failed after {:.2f} s ({}); set aside for {} s", lease->server, took,
                                why, std::chrono::duration_cast<std::chrono::seconds>(timings_.setAside).count()));
                if (!moved) {
                    moved = true;
                    if (auto next = slots_.MoveAway(jobID, timings_.setAside)) {
                        lease = next;
                        log("Trying remote TTS " + lease->server);
                        continue;
                    }
                } else {
                    slots_.SetAside(lease->server, timings_.setAside);
                }
                return failf("remote TTS {}: {}", lease->server, why);
            }
            case client::RemoteOutcome::failed:
                // A 200 that is not audio (or too much of it) says itself what went wrong.
                if (reply.status == 200) return fail(reply.error);
                return failf("remote TTS error: {} - {}", reply.status, reply.error);
        }
    }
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
        first = nextSTT_++;
    }
    if (servers.empty()) return fail("remote transcription: no server (setting stt_remote_url)");
    auto audio = TRY(files::readFile(audioPath, kMaxUpload));
    auto acc = access("stt");
    // Round robin over the servers that are not set aside; one other server after a failure.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[(first + i) % servers.size()];
        if (!slots_.SetAsideNow(s)) order.push_back(s);
    }
    if (order.empty()) order.push_back(servers[first % servers.size()]);
    std::string lastError;
    int busy = 0;
    for (std::size_t i = 0; i < order.size() && i < 2;) {
        const auto& server = order[i];
        auto started = std::chrono::steady_clock::now();
        auto reply = client::remoteTranscription(ctx, server, audio, model, language, acc);
        switch (reply.outcome) {
            case client::RemoteOutcome::ok:
                log::outf("remote transcription by {} in {:.2f} s", server, secondsSince(started));
                return std::move(reply.body);
            case client::RemoteOutcome::cancelled:
                return fail(reply.cause.value_or(errors::cancelled()));
            case client::RemoteOutcome::keyRefused:
                return fail(Error(fmt::format("remote transcription refused the API key (HTTP {})", reply.status),
                                  Errc::refused));
            case client::RemoteOutcome::busy:
                if (++busy > timings_.busyRounds) return failf("remote transcription {} stayed busy", server);
                if (!ctx.sleepFor(std::min<std::chrono::seconds>(std::chrono::seconds(*reply.retryAfterSeconds),
                                                                 timings_.maxRetryAfter)))
                    return fail(ctx.err().value_or(errors::cancelled()));
                continue;
            case client::RemoteOutcome::unreachable:
                slots_.SetAside(server, timings_.setAside);
                lastError =
                    fmt::format("remote transcription {}: {}", server,
                                reply.status ? fmt::format("HTTP {}: {}", reply.status, reply.error) : reply.error);
                ++i;
                continue;
            case client::RemoteOutcome::failed:
                if (reply.status == 200) return fail(reply.error);
                return failf("remote transcription error: {} - {}", reply.status, reply.error);
        }
    }
    return fail(lastError);
}

Result<std::vector<RemoteTestRow>> RemoteEngine::TestRemoteEngine(const Context& ctx, const std::string& service) {
    if (service != "tts" && service != "stt") return failf("unknown service {:?}: \"tts\" or \"stt\"", service);
    // The settings as stored now: the button tests what the user just entered.
    RemoteConfig c = readRemoteConfig(settings_);
    {
        std::lock_guard lk(mu_);
        config_.caFile = c.caFile;
    }
    auto acc = access(service);
    std::vector<RemoteTestRow> rows;
    for (const auto& url : serversOf(service, c)) {
        auto h = client::remoteHealth(ctx, url, acc, timings_.healthTimeout);
        rows.push_back(RemoteTestRow{.url = url, .ok = h.ok, .models = h.models, .error = h.error, .millis = h.millis});
    }
    return rows;
}

std::map<std::string, std::string> RemoteEngine::RemoteStatus(const Context& ctx) {
    std::map<std::string, std::string> out;
    RemoteConfig c;
    {
        std::lock_guard lk(mu_);
        c = config_;
    }
    for (const char* service : {"tts", "stt"}) {
        if (!(std::string(service) == "tts" ? c.ttsRemote : c.sttRemote)) continue;
        auto servers = serversOf(service, c);
        if (servers.empty()) {
            out[service] = "remote: unreachable (no server set)";
            continue;
        }
        auto acc = access(service);
        std::string reason;
        bool any = false;
        for (const auto& url : servers) {
            auto h = client::remoteHealth(ctx, url, acc, std::chrono::milliseconds(3000));
            if (h.ok) {
                any = true;
                break;
            }
            if (reason.empty()) reason = h.error;
        }
        out[service] = any ? "remote: reachable" : "remote: unreachable (" + reason + ")";
    }
    return out;
}

}  // namespace orvane::service
