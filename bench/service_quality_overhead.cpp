// What the quality check costs in wall time: one long text spoken by the real TTS service with its
// offline engines and heard back by the real transcription service (pocketsphinx), both on
// loopback, as a job with "qc_mode" off, flag and retry. The text is clean, so "flag" shows the
// hearing alone (pipelined with the speaking of the next chunk), and "retry" adds the chunks that
// the offline transcriber mishears and that are spoken again.
//
//   bench_service_quality_overhead [characters]      (default 20000)
//   BENCH_ROUNDS=N: N turns of the three modes, their order rotated each turn (default 1); medians

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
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
#include "client/whisper_client.h"
#include "db/migrations.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_handlers.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "jobs/scheduler.h"
#include "jobs/transcriber.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_log_repository.h"
#include "repository/project_repository.h"
#include "repository/quality_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"
#include "speech/speech_text.h"

namespace {

using namespace orvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers ready without looking at anything: main itself waits for both services to come up before
// any job is queued.
class Ready : public jobs::PluginReadiness {
public:
    Status EnsurePluginReady(const Context&, const std::string&) override { return {}; }
};

// The transcription client, adding up the time of its requests: the hearing's own time.
class Ear : public jobs::Transcriber {
public:
    explicit Ear(std::string url) : client_(std::move(url)) {}
    // Needs no probe, since main has already seen this service's /health answer 200 before the
    // first job.
    bool Available(std::string&) override { return true; }
    // The lock is taken after the request, so it is not held while the service works and
    // overlapping requests do not wait on each other. A failed request counts as well, since the
    // result is not looked at. Two requests of 2 s and 3 s add 5 s even if they overlap.
    Result<std::string> Transcribe(const Context& ctx, const std::string& path, const std::string& language) override {
        auto t0 = Clock::now();
        auto text = client_.Transcribe(ctx, path, language);
        std::lock_guard lk(mu_);
        seconds_ += std::chrono::duration<double>(Clock::now() - t0).count();
        return text;
    }
    // Reads and clears the sum in one step under the lock. main calls it just before a job, to
    // drop what is left over, and again after it, so the second value belongs to that job.
    double take() {
        std::lock_guard lk(mu_);
        return std::exchange(seconds_, 0.0);
    }

private:
    client::WhisperClient client_;
    std::mutex mu_;
    double seconds_ = 0;
};

// Hands a job's ending from the thread that emits it to main. Endings are kept in a map by job id,
// so one that comes before main starts to wait is still found.
class CompletionEmitter : public EventEmitter {
public:
    void Emit(const std::string&, const json& payload) override {
        std::string type = payload.value("type", "");
        // Other events, and payloads without a type, are dropped before the lock is touched.
        if (type != "job_completed" && type != "job_failed" && type != "job_cancelled") return;
        std::lock_guard lk(mu);
        finished[payload.value("job_id", "")] = type;
        cv.notify_all();
    }
    std::string waitFor(const std::string& id) {
        std::unique_lock lk(mu);
        // The condition is tested before the first sleep, so a job that has already ended returns
        // at once. There is no time limit: one of the three final events for this id has to come.
        cv.wait(lk, [&] { return finished.count(id) > 0; });
        return finished[id];
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> finished;
};

// Plain sentences, numbered so that no two chunks are alike (a chunk met twice is spoken once).
std::string chapter(std::size_t chars) {
    const char* sentences[] = {
        "The ferry waited at the pier while the last cars rolled slowly on board.",
        "Her uncle mended the fence before the first snow of the winter came down.",
        "A row of small boats rocked gently against the wall of the old harbour.",
        "They counted the money twice and still could not agree on the total.",
        "The garden behind the school was full of roses and tall green grass.",
        "He carried the heavy box up the stairs and set it down by the door.",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < chars; ++i)
        text += fmt::format("{}Line {}: {}", text.empty() ? "" : " ", i + 1, sentences[i % 6]);
    return text.substr(0, chars);
}

int freePort() {
    // The port field stays zero, so bind lets the kernel choose a free port and getsockname reads
    // back which one. The socket is closed before returning so that the service can bind the
    // number itself.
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

// One of ai/services/ in its own process group.
pid_t startService(const char* script, int port) {
    pid_t pid = ::fork();
    // The child leads a group whose id is its own pid, which is what lets stopServices reach it
    // and its children with one kill.
    if (pid == 0) {
        ::setpgid(0, 0);
        std::string path = std::string(ORVANE_TEST_FIXTURES) + "/../../ai/services/" + script;
        std::string portArg = std::to_string(port);
        // The service's output goes to /dev/null, so it does not mix with the figures printed
        // here.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/python3.11", "python3.11", path.c_str(), "--port", portArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Returns at once, before the service listens. If the exec failed, the child has ended with
    // 127 and the failure shows up as a service that never becomes ready.
    return pid;
}

// GET /health answers 200 once the model is loaded.
bool waitHealthy(const std::string& url) {
    // The pauses alone add up to 600 × 0.2 s = 120 s; each request can add up to its 2 s timeout.
    for (int i = 0; i < 600; ++i) {
        client::http::Request req{
            .method = "GET", .url = url + "/health", .form = {}, .timeout = std::chrono::seconds(2)};
        auto st =
            client::http::exchange(Context::background(), req, [](long, std::string_view) -> Status { return {}; });
        // While the service is starting, a refused connection and any other status are treated
        // alike: pause and try again.
        if (st && *st == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Sorts its own copy, so the caller's values keep their order. {5, 1, 3} gives 3, {1, 3, 4, 10}
// gives 3.5, and a mode without a finished run gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t chars = argc > 1 ? std::stoul(argv[1]) : 20000;
    const char* roundsEnv = std::getenv("BENCH_ROUNDS");
    // Text that is not a number reads as 0 and, like a negative value, becomes one round.
    const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 1);
    std::string dir =
        (std::filesystem::temp_directory_path() / ("orvane-bench-qc-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);

    const int ttsPort = freePort();
    const pid_t tts = startService("tts_service.py", ttsPort);
    const int sttPort = freePort();
    const pid_t stt = startService("whisper_service.py", sttPort);
    // The negative pid addresses the whole process group made in startService; waitpid then
    // collects the killed child.
    auto stopServices = [&] {
        for (pid_t p : {tts, stt}) {
            ::kill(-p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    };
    const std::string ttsURL = "http://127.0.0.1:" + std::to_string(ttsPort);
    const std::string sttURL = "http://127.0.0.1:" + std::to_string(sttPort);
    client::QwenClient qwen(ttsURL, std::chrono::seconds(600),
                            client::ReadinessWait{.attempts = 1200, .requestTimeout = std::chrono::milliseconds(2000)});
    if (!qwen.waitForQwen(Context::background()) || !waitHealthy(sttURL)) {
        std::fprintf(stderr, "the offline services did not become ready\n");
        stopServices();
        return 1;
    }

    auto db = std::move(*db::Database::Open(dir + "/voice_cloner.db"));
    (void)db::Migrate(*db);
    repository::Job jobRepo(*db);
    repository::JobLog jobLogRepo(*db);
    repository::GeneratedAudio generated(*db);
    repository::Project projects(*db);
    repository::Settings settingsRepo(*db);
    repository::QualityRepository quality(*db);
    (void)projects.Create("p1", "Bench", "p1", "");
    Workspace ws = Workspace::NewWorkspace(dir + "/workspace");
    (void)ws.EnsureProjectStructure("p1");
    jobs::JobControl controls;
    jobs::GPULock gpu;
    CompletionEmitter emitter;
    jobs::FrontendPublisher publisher(&emitter);
    jobs::SlotPool slots(gpu);
    jobs::NoRemoteSpeaker noRemote;
    Ear ear(sttURL);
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
    // The jobs hear through the timing wrapper. These are plain pointers to locals of main, so the
    // loop thread has to be joined before they go.
    jc.Hearing = &ear;
    jc.QualityRepo = &quality;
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
    // The thread holds its own copy of the context; cancelling it through stopLoop is what lets
    // the join below return.
    std::thread loop([&scheduler, c = loopCtx] { scheduler.Start(c); });

    const std::string text = chapter(chars);
    const json settings = {{"language", "en"}, {"sample_rate", 24000}};
    // Serves just the chunk count in the report; the queue is given the plain text.
    const auto plan = speech::planSpeech(text, speech::kChunkCharsDefault);
    const std::vector<std::string> modes = {"off", "flag", "retry"};
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::pair<int, int>> checked;  // mode: chunks flagged, chunks spoken again
    // The two anchors, in the same runs: the speech requests' own time (the job's log, "Chunk i/n:
    // A s of audio in R s") and the hearing's. Pipelined, a job takes about the larger of the two;
    // one after the other, their sum.
    std::map<std::string, std::vector<double>> speaking, hearing;
    // Captures the second number, the time of the request: "Chunk 3/12: 9.8 s of audio in 1.4 s"
    // gives 1.4. The whole message must have this form, so other log lines add nothing.
    const std::regex chunkLine(R"(Chunk \d+/\d+: [0-9.]+ s of audio in ([0-9.]+) s)");
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        for (std::size_t k = 0; k < modes.size() && ok; ++k) {
            // Round 0 runs off, flag, retry; round 1 flag, retry, off; round 2 retry, off, flag.
            // No mode keeps the first place, where warming up would count against it.
            const std::string& mode = modes[(k + round) % modes.size()];
            (void)settingsRepo.Set("qc_mode", mode);
            (void)ear.take();
            // The clock starts after the mode is stored and the hearing's sum is cleared, so
            // neither is part of the job's time.
            auto t0 = Clock::now();
            auto id = queue.QwenDesign("p1", "bench " + mode, text, settings);
            // A failed enqueue becomes an ending of its own and leaves through the failure branch,
            // so the id is not dereferenced below.
            const std::string end = id ? emitter.waitFor(*id) : "enqueue failed";
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (end != "job_completed") {
                std::fprintf(stderr, "the %s job ended %s\n", mode.c_str(), end.c_str());
                // Ends both loops. Rounds finished so far are still printed, and the exit code
                // becomes 1.
                ok = false;
                break;
            }
            times[mode].push_back(seconds);
            hearing[mode].push_back(ear.take());
            double spoke = 0;
            if (auto lines = jobLogRepo.List(*id, 100000); lines && *lines)
                for (const auto& l : **lines) {
                    std::smatch m;
                    if (std::regex_match(l.Message, m, chunkLine)) spoke += std::stod(m[1]);
                }
            speaking[mode].push_back(spoke);
            int flagged = 0, again = 0;
            if (auto rows = quality.ListByJob(*id))
                for (const auto& r : *rows) {
                    flagged += r.state == repository::kChunkFlagged;
                    // The first speaking counts as an attempt, so a chunk spoken again has at
                    // least two.
                    again += r.attempts > 1;
                }
            // Overwritten in each round: the counts printed at the end are the last round's, while
            // the times are medians over the rounds.
            checked[mode] = {flagged, again};
            std::fprintf(stderr,
                         "round %d, %-5s %.1f s (speaking %.1f s, hearing %.1f s), %d flagged, %d spoken again\n",
                         round + 1, mode.c_str(), seconds, spoke, hearing[mode].back(), flagged, again);
        }
    }
    // Cancel first, then join: the thread uses the scheduler and the repositories, and a thread
    // still joinable when destroyed would end the program.
    stopLoop();
    loop.join();

    const double off = median(times["off"]);
    std::printf("characters                  %zu\n", chars);
    std::printf("chunks                      %zu\n", plan.speechChunks);
    // Counts finished "off" runs, which can be fewer than the rounds asked for if a job failed.
    std::printf("rounds                      %zu\n", times["off"].size());
    for (const auto& mode : modes) {
        const double t = median(times[mode]);
        std::printf("%-5s job time (s)          %.2f", mode.c_str(), t);
        // With 40 s for "off" and 50 s for "flag" this prints 25.0 %. Without a finished "off" run
        // there is no base to divide by, and the figure is left out.
        if (mode != "off" && off > 0) std::printf("   overhead %.1f %%", (t - off) / off * 100);
        if (mode != "off") std::printf("   flagged %d, spoken again %d", checked[mode].first, checked[mode].second);
        std::printf("\n");
        std::printf("%-5s speaking's own time (s) %.2f   hearing's own time (s) %.2f\n", mode.c_str(),
                    median(speaking[mode]), median(hearing[mode]));
    }

    // The loop thread has ended, so nothing uses the database any more, and it is closed before
    // its directory is removed.
    db.reset();
    stopServices();
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
