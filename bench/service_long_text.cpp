// A long text through the whole job path against the real TTS service with its offline engines
// (ai/services/tts_service.py on loopback): the job's time against the sum of the service's own
// times for its chunks, the real-time factor, and this process's peak memory against the size of
// the WAV it wrote.
//
//   bench_service_long_text [characters]      (default 20000)
//   BENCH_ROUNDS=N: N turns of anchor and job (default 1); medians are printed
//
// Two anchors: each chunk's request time as the job saw it, from the job's log ("Chunk i/n: A s of
// audio in R s"), and the same chunks sent straight to the service by a bare client before each
// job (the service alone). Both are measured in the same run. BENCH_NO_ANCHOR=1 skips the second.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/http.h"
#include "client/qwen_client.h"
#include "db/migrations.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_handlers.h"
#include "speech/speech_text.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "jobs/scheduler.h"
#include "media/wav_join.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_log_repository.h"
#include "repository/project_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"
#include "system/files.h"

namespace {

using namespace orvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// VmHWM or VmRSS of this process, in MiB.
double memoryMiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024;
    return 0;
}

class Ready : public jobs::PluginReadiness {
public:
    Status EnsurePluginReady(const Context&, const std::string&) override { return {}; }
};

class CompletionEmitter : public EventEmitter {
public:
    void Emit(const std::string&, const json& payload) override {
        std::string type = payload.value("type", "");
        if (type != "job_completed" && type != "job_failed" && type != "job_cancelled") return;
        std::lock_guard lk(mu);
        finished[payload.value("job_id", "")] = type;
        cv.notify_all();
    }
    std::string waitFor(const std::string& id) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return finished.count(id) > 0; });
        return finished[id];
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> finished;
};

// Sentences of a plain English chapter, to the length asked for.
std::string chapter(std::size_t chars) {
    const char* sentences[] = {
        "The quick brown fox jumps over the lazy dog.",
        "Please call Stella and ask her to bring these things with her from the store.",
        "We will meet at the station at seven tomorrow morning.",
        "A large bowl of soup was waiting for them on the kitchen table.",
        "The committee decided to postpone the meeting until next week.",
        "She opened the window to let the fresh air into the room.",
    };
    std::string text;
    // Numbered, so that no two chunks are alike: a chunk met twice is made once.
    for (std::size_t i = 0; text.size() < chars; ++i)
        text += fmt::format("{}Line {}: {}", text.empty() ? "" : " ", i + 1, sentences[i % 6]);
    return text.substr(0, chars);
}

int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), n);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t chars = argc > 1 ? std::stoul(argv[1]) : 20000;
    std::string dir =
        (std::filesystem::temp_directory_path() / ("orvane-bench-long-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);

    int port = freePort();
    pid_t service = ::fork();
    if (service == 0) {
        ::setpgid(0, 0);
        std::string script = std::string(ORVANE_TEST_FIXTURES) + "/../../ai/services/tts_service.py";
        std::string portArg = std::to_string(port);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/python3.11", "python3.11", script.c_str(), "--port", portArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto stopService = [&] {
        ::kill(-service, SIGKILL);
        ::waitpid(service, nullptr, 0);
    };
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    client::QwenClient qwen(url, std::chrono::seconds(600),
                            client::ReadinessWait{.attempts = 1200, .requestTimeout = std::chrono::milliseconds(2000)});
    if (!qwen.waitForQwen(Context::background())) {
        std::fprintf(stderr, "the TTS service did not become ready\n");
        stopService();
        return 1;
    }

    const std::string text = chapter(chars);
    const json settings = {{"language", "en"}, {"sample_rate", 24000}};
    const auto plan = speech::planSpeech(text, speech::kChunkCharsDefault);

    const double rssBefore = memoryMiB("VmRSS:");
    // From here on the peak is the job's own.
    std::ofstream("/proc/self/clear_refs") << "5";

    auto db = std::move(*db::Database::Open(dir + "/voice_cloner.db"));
    (void)db::Migrate(*db);
    repository::Job jobRepo(*db);
    repository::JobLog jobLogRepo(*db);
    repository::GeneratedAudio generated(*db);
    repository::Project projects(*db);
    repository::Settings settingsRepo(*db);
    (void)projects.Create("p1", "Bench", "p1", "");
    Workspace ws = Workspace::NewWorkspace(dir + "/workspace");
    (void)ws.EnsureProjectStructure("p1");
    jobs::JobControl controls;
    jobs::GPULock gpu;
    CompletionEmitter emitter;
    jobs::FrontendPublisher publisher(&emitter);
    jobs::SlotPool slots(gpu);
    jobs::NoRemoteSpeaker noRemote;
    jobs::JobContext jc{.JobRepo = jobRepo,
                        .JobLogRepo = jobLogRepo,
                        .GeneratedRepo = generated,
                        .Slots = slots,
                        .Remote = noRemote,
                        .Controls = controls,
                        .Workspace = ws,
                        .SettingsRepo = settingsRepo,
                        .ScratchRoot = dir + "/scratch",
                        .InstallRoot = {}};
    jc.SetPublisher(&publisher);
    service::Queue queue(jobRepo, jobLogRepo, controls);
    queue.SetPublisher(&publisher);
    Ready ready;
    jobs::handlers::QwenDesign design(ready, qwen);
    jobs::HandlerRegistry registry{{design.Type(), &design}};
    jobs::Worker worker(1, registry, jc);
    jobs::Dispatcher dispatcher(worker);
    jobs::Scheduler scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval);
    queue.SetScheduler(&scheduler);
    auto [loopCtx, stopLoop] = Context::withCancel(Context::background());
    std::thread loop([&scheduler, c = loopCtx] { scheduler.Start(c); });

    // The anchor: the same chunks sent straight to the service, one request after another, by a
    // bare client that keeps nothing but the byte count: the service's own time. One request of
    // the offline engine varies by a tenth between passes, and the first pass after its start is
    // the fastest, so anchor and job take turns and the medians are compared.
    auto serviceAlone = [&]() -> double {
        double seconds = 0;
        for (const auto& piece : plan.pieces) {
            if (piece.isPause()) continue;
            client::http::Request req{.method = "POST",
                                      .url = url + "/design",
                                      .form = {{.name = "text", .data = piece.text, .fileName = std::nullopt},
                                               {.name = "language", .data = "en", .fileName = std::nullopt},
                                               {.name = "sample_rate", .data = "24000", .fileName = std::nullopt}},
                                      .timeout = std::chrono::seconds(600)};
            std::size_t bytes = 0;
            auto asked = Clock::now();
            auto st = client::http::exchange(Context::background(), req, [&](long, std::string_view b) -> Status {
                bytes += b.size();
                return {};
            });
            seconds += std::chrono::duration<double>(Clock::now() - asked).count();
            if (!st || *st != 200 || bytes == 0) {
                std::fprintf(stderr, "anchor request failed\n");
                return 0;
            }
        }
        return seconds;
    };
    struct Run {
        std::string end;
        double jobSeconds = 0, requestSeconds = 0, audioSeconds = 0;
        std::size_t logged = 0;
        std::uintmax_t outBytes = 0;
    };
    auto runJob = [&]() {
        Run r;
        auto t0 = Clock::now();
        auto id = queue.QwenDesign("p1", "bench", text, settings);
        r.end = id ? emitter.waitFor(*id) : "enqueue failed";
        r.jobSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!id) return r;
        // The requests' own times and the audio, from the job's log.
        std::regex chunkLine(R"(Chunk \d+/\d+: ([0-9.]+) s of audio in ([0-9.]+) s)");
        if (auto lines = jobLogRepo.List(*id, 1000); lines && *lines)
            for (const auto& l : **lines) {
                std::smatch m;
                if (std::regex_match(l.Message, m, chunkLine)) {
                    r.audioSeconds += std::stod(m[1]);
                    r.requestSeconds += std::stod(m[2]);
                    ++r.logged;
                } else if (std::getenv("BENCH_LOG")) {
                    std::fprintf(stderr, "%s\n", l.Message.c_str());
                }
            }
        std::error_code ec;
        r.outBytes = std::filesystem::file_size(ws.Root() + "/p1/generated/qwen_design/" + *id + ".wav", ec);
        return r;
    };
    const char* roundsEnv = std::getenv("BENCH_ROUNDS");
    const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 1);
    const bool anchored = !std::getenv("BENCH_NO_ANCHOR");
    std::vector<Run> runs;
    std::vector<double> alone, jobTimes, requestTimes;
    // The order alternates (anchor then job, job then anchor, ...): the service drifts over a
    // run, and whichever always went second would carry the drift.
    for (int i = 0; i < rounds; ++i) {
        const bool anchorFirst = i % 2 == 0;
        if (anchored && anchorFirst) alone.push_back(serviceAlone());
        runs.push_back(runJob());
        if (runs.back().end != "job_completed") break;
        jobTimes.push_back(runs.back().jobSeconds);
        requestTimes.push_back(runs.back().requestSeconds);
        if (anchored && !anchorFirst) alone.push_back(serviceAlone());
    }
    stopLoop();
    loop.join();
    const double peak = memoryMiB("VmHWM:");
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::ranges::sort(v);
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double x : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", x);
        return out;
    };
    const Run& last = runs.back();
    const std::string end = last.end;
    const double jobSeconds = median(jobTimes), requestSeconds = median(requestTimes), aloneSeconds = median(alone);
    std::printf("characters                 %zu\n", chars);
    std::printf("chunks                     %zu (%zu logged)\n", plan.speechChunks, last.logged);
    std::printf("job                        %s\n", end.c_str());
    std::printf("rounds                     %zu\n", jobTimes.size());
    std::printf("audio (s)                  %.1f\n", last.audioSeconds);
    std::printf("requests' own time (s)     %.2f\n", requestSeconds);
    std::printf("job time (s)               %.2f\n", jobSeconds);
    std::printf("overhead (%%)               %.2f\n", (jobSeconds - requestSeconds) / requestSeconds * 100);
    std::printf("job times (s)              %s\n", list(jobTimes).c_str());
    std::printf("service alone times (s)    %s\n", list(alone).c_str());
    std::printf("service alone (s)          %.2f\n", aloneSeconds);
    if (aloneSeconds > 0)
        std::printf("overhead over the service alone (%%) %.2f\n", (jobSeconds - aloneSeconds) / aloneSeconds * 100);
    std::printf("real-time factor (job)     %.3f\n", jobSeconds / last.audioSeconds);
    std::printf("output WAV (MiB)           %.1f\n", last.outBytes / 1048576.0);
    std::printf("RSS before the job (MiB)   %.1f\n", rssBefore);
    std::printf("largest chunk answer held  one chunk's WAV, about %.1f MiB\n",
                plan.speechChunks ? last.outBytes / 1048576.0 / plan.speechChunks : 0.0);
    std::printf("peak RSS during the job (MiB) %.1f\n", peak);

    db.reset();
    stopService();
    std::filesystem::remove_all(dir);
    return end == "job_completed" ? 0 : 1;
}
