// Remote engines: how many generation jobs a minute the whole job machinery gets through against
// one, two and four stand-in GPU servers of fixed latency, and the client's own time per speech
// request that brings back 1 MiB of audio. All servers run on loopback.
//
//   build/bench/bench_app_remote [--benchmark_filter=...]
//
// Counters: jobs_per_min, and target_jobs_per_min = 0.9 x servers x slots x (60 / latency), the
// figure the pool should reach at the stand-in's nominal rate (the measured one-slot row is the
// anchor to hold them to). ClientPerMiB: own_ms is the client's wall time per request beyond a
// bare exchange of the same bytes with the same server; client_cpu_ms the calling thread's CPU
// time per request (the JSON, the reference's Base64, the transfer and reading the answer), and
// bare_cpu_ms the bare exchange's, whose transfer is the same.

#include <time.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/components.h"
#include "client/http.h"
#include "client/remote_client.h"
#include "db/database.h"
#include "db/migrations.h"

using namespace orvane;
using namespace std::chrono_literals;

namespace {

constexpr double kLatency = 0.5;  // seconds per request at the stand-in
constexpr int kSlots = 2;

class Standin {
public:
    explicit Standin(const nlohmann::json& script) {
        dir_ = std::filesystem::temp_directory_path() /
               ("orvane-bench-remote-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        std::string scriptPath = (dir_ / "script.json").string();
        std::string recordPath = (dir_ / "record.jsonl").string();
        FILE* f = std::fopen(scriptPath.c_str(), "w");
        std::fputs(script.dump().c_str(), f);
        std::fclose(f);
        std::string program = std::string(ORVANE_TEST_FIXTURES) + "/remote_standin.py";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3.11", "python3.11", program.c_str(), "--script", scriptPath.c_str(), "--record",
                    recordPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        port_ = std::stoi(line);
    }
    ~Standin() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

double threadCPUms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Jobs per minute through the scheduler, the slot pool and the handlers.
void JobsPerMinute(benchmark::State& state) {
    const int servers = static_cast<int>(state.range(0));
    const int slots = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<Standin>> standins;
    std::string urls;
    for (int i = 0; i < servers; ++i) {
        standins.push_back(std::make_unique<Standin>(nlohmann::json{{"latency", kLatency}}));
        urls += standins.back()->url() + " ";
    }
    auto dir = std::filesystem::temp_directory_path() / ("orvane-bench-jobs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "workspace");
    ::setenv("ORVANE_NO_SECRET_SERVICE", "1", 1);
    Environment env;
    env.DataRoot = dir.string();
    env.InstallRoot = (dir / "runtime").string();
    env.WorkspaceRoot = (dir / "workspace").string();
    env.RepoAIRoot = (dir / "ai").string();
    auto db = db::Database::Open((dir / "voice_cloner.db").string());
    if (!db || !db::Migrate(**db)) {
        state.SkipWithError("database");
        return;
    }
    Workspace ws = Workspace::NewWorkspace(env.WorkspaceRoot);
    double perMinute = 0;
    {
        Components c(env, **db, ws);
        c.prepare();
        auto& settings = c.services.settingsService;
        (void)settings.SetSetting("remote_slots_per_server", std::to_string(slots));
        for (auto key : {"tts_remote_custom_url", "tts_remote_design_url", "tts_remote_clone_url"})
            (void)settings.SetSetting(key, urls);
        (void)settings.SetSetting("tts_engine", "remote");
        auto [ctx, stop] = Context::withCancel(Context::background());
        std::jthread loop([&, ctx = ctx] { c.machinery.scheduler.Start(ctx); });
        int n = 0;
        for (auto _ : state) {
            const int jobs = servers * slots * 4;
            std::vector<std::string> ids;
            auto started = std::chrono::steady_clock::now();
            for (int i = 0; i < jobs; ++i) {
                std::string id = "job-" + std::to_string(n++);
                (void)c.stores.jobRepo.Create(
                    id, std::nullopt, "qwen_design",
                    {{"text", "line " + std::to_string(i)}, {"settings", {{"instruct", "calm"}}}});
                ids.push_back(id);
            }
            c.machinery.scheduler.Wake();
            for (const auto& id : ids) {
                while (true) {
                    auto row = c.stores.jobRepo.GetByID(id);
                    if (row && (row->State == "completed" || row->State == "failed")) break;
                    std::this_thread::sleep_for(5ms);
                }
            }
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            perMinute = jobs / secs * 60;
            state.SetIterationTime(secs);
        }
        stop();
    }
    std::filesystem::remove_all(dir);
    state.counters["jobs_per_min"] = perMinute;
    state.counters["nominal_target_jobs_per_min"] = 0.9 * servers * slots * 60 / kLatency;
}
// {1, 1} is the one-slot rate that the others are held to: 0.9 x servers x slots x that rate.
BENCHMARK(JobsPerMinute)
    ->Args({1, 1})
    ->Args({1, kSlots})
    ->Args({2, kSlots})
    ->Args({4, kSlots})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The client's own CPU time for one speech request answered with 1 MiB of audio, with a 10 s
// clone reference to encode.
void ClientPerMiB(benchmark::State& state) {
    Standin standin(nlohmann::json{{"latency", 0}, {"audio_bytes", 1 << 20}});
    client::RemoteSpeech s;
    s.taskType = "Base";
    s.input = "A sentence of ordinary length for one request.";
    std::string ref = "RIFF";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) ref.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    le(36 + 480000, 4);
    ref += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(24000, 4), le(48000, 4), le(2, 2), le(16, 2);
    ref += "data";
    le(480000, 4);
    ref += std::string(480000, '\x01');
    s.references = {ref};
    client::RemoteAccess access;
    // The anchor: the same exchange by the bare HTTP layer with the body made beforehand, so
    // that what is left is the client's own work (the JSON, the reference's Base64, the checks).
    const std::string body = client::speechBody(s);
    double cpu = 0, wall = 0, bare = 0, bareCPU = 0;
    int n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const double bareBefore = threadCPUms();
        client::http::Extras x;
        x.body = body;
        x.contentType = "application/json";
        std::string answer;  // held, as any client holds the audio it asked for
        auto st = client::http::exchange(
            Context::background(), {.method = "POST", .url = standin.url() + "/v1/audio/speech", .form = {}},
            [&](long, std::string_view b) -> Status {
                answer.append(b);
                return {};
            },
            x);
        const std::size_t got = answer.size();
        bareCPU += threadCPUms() - bareBefore;
        auto t1 = std::chrono::steady_clock::now();
        double before = threadCPUms();
        auto reply = client::remoteSpeech(Context::background(), standin.url(), s, access);
        cpu += threadCPUms() - before;
        auto t2 = std::chrono::steady_clock::now();
        bare += std::chrono::duration<double, std::milli>(t1 - t0).count();
        wall += std::chrono::duration<double, std::milli>(t2 - t1).count();
        ++n;
        if (!st || *st != 200 || got < (1u << 20) || reply.outcome != client::RemoteOutcome::ok ||
            reply.body.size() < (1u << 20)) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["client_cpu_ms"] = cpu / n;
    // The bare exchange's CPU too: sending and receiving the bytes costs the same in both.
    state.counters["bare_cpu_ms"] = bareCPU / n;
    state.counters["client_wall_ms"] = wall / n;
    state.counters["bare_wall_ms"] = bare / n;
    state.counters["own_ms"] = (wall - bare) / n;
}
BENCHMARK(ClientPerMiB)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
