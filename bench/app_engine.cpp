// The AI engine with two real (fake) services under python3.11: the round trip of the status and
// plugin-list calls through the bridge, the cost of one watcher cycle, and the time from killing
// a service to seeing it running again with the product's timings.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/components.h"
#include "db/migrations.h"
#include "shell/bridge_server.h"

using namespace orvane;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each benchmark builds a Rig: a temporary install whose two plugins are small scripts that run
// the fixture, with a migrated database, the components, a shell and the app wired over it. The
// benchmark then starts the AI engine itself. The round trips and the kill test go on only once
// the status map reads both plugins as running. Samples are collected by hand in vectors and
// reported as counters, because the library's own figure is a mean over whole iterations,
// including the checks and bookkeeping around the timed call.
const std::string kFixture = std::string(ORVANE_TEST_FIXTURES) + "/fake_service.py";

// The port field is left at zero, which makes the kernel pick an unused loopback port, and
// getsockname reads the choice back. The socket is closed so that the fake service can bind the
// same number later.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Parsing runs with exceptions off, so a state file that is absent or half written gives a
// discarded value, which is no object, and the result is 0 instead of a throw.
int pidOf(const std::string& state) {
    std::ifstream in(state);
    auto j = json::parse(in, nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
}

// Counts CPU time of the calling thread alone, so work done by other threads and time spent asleep
// don't show. A reading of 1 s and 500 ns gives 1000000.5.
double threadCpuMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The components over a temp folder with both plugins installed, enabled and started.
struct Rig {
    std::string root;
    Environment env;
    // Members are destroyed in reverse order, so the database and workspace outlive the components
    // built on them, and the shell outlives the publisher that holds its raw pointer. Keep this
    // order when adding members.
    std::unique_ptr<db::Database> db;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<Components> c;
    std::unique_ptr<shell::Shell> sh;
    std::unique_ptr<jobs::FrontendPublisher> publisher;
    std::unique_ptr<App> app;

    // Prepares everything but doesn't start the engine; each benchmark calls Start itself and
    // handles its failure.
    explicit Rig(service::EngineTimings timings) {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orvane-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        env.DataRoot = root;
        env.InstallRoot = root + "/runtime";
        env.WorkspaceRoot = root + "/workspace";
        env.RepoAIRoot = root + "/ai";
        json manifest = {{"install_root", env.InstallRoot}, {"plugins", json::object()}};
        for (const char* name : {"qwen", "whisper"}) {
            int port = freePort();
            std::string entry = std::string(name) + "/server.py";
            // The entry script sets sys.argv and runs the fixture as __main__, so the fixture sees
            // a normal command line with this plugin's own port and state file. For qwen the
            // script is runtime/services/qwen/server.py and the state file state-qwen.json, both
            // under root, which must therefore be set already.
            write(env.InstallRoot + "/services/" + entry,
                  "import runpy, sys\nsys.argv = ['fake', '--port', '" + std::to_string(port) + "', '--state', '" +
                      state(name) + "']\nrunpy.run_path('" + kFixture + "', run_name='__main__')\n");
            // The port here has to be the one written into the script above, and the entry is
            // relative to the services folder.
            manifest["plugins"][name] = {{"python", "/usr/bin/python3.11"}, {"entry", entry}, {"port", port}};
        }
        write(env.InstallRoot + "/runtime_manifest.json", manifest.dump());
        db = std::move(*db::Database::Open(root + "/voice_cloner.db"));
        (void)db::Migrate(*db);
        workspace = std::make_unique<Workspace>(Workspace::NewWorkspace(env.WorkspaceRoot));
        (void)workspace->EnsureWorkspace();
        ComponentOptions options;
        options.engineTimings = timings;
        c = std::make_unique<Components>(env, *db, *workspace, options);
        for (const char* name : {"qwen", "whisper"}) {
            (void)c->stores.pluginRepo.UpdateInstallStatus(name, true, "installed", "");
            (void)c->stores.pluginRepo.SetEnabled(name, true);
        }
        sh = shell::makeShell(shell::ShellMode::browser);
        publisher = std::make_unique<jobs::FrontendPublisher>(sh.get());
        app = std::make_unique<App>(makeApp(*c, *sh, *publisher));
        // Fills the shell's bindings, the same object that roundTrip later hands to its bridge
        // server.
        bindOperations(*app, sh->bindings());
        c->machinery.aiEngine.SetContext(Context::background(), sh.get());
    }
    ~Rig() {
        // The engine is shut down while the app and components still exist. The app was made from
        // the components, so it goes before them, and the folder goes last.
        c->machinery.aiEngine.Shutdown();
        app.reset();
        c.reset();
        // With an error code remove_all reports a failure there instead of throwing, which would
        // end the process from a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string state(const std::string& name) const { return root + "/state-" + name + ".json"; }
    bool waitRunning(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto s = c->machinery.aiEngine.ServiceStatuses();
            if (s["qwen"] == "running" && s["whisper"] == "running") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

void roundTrip(benchmark::State& state, const char* operation) {
    Rig rig(service::EngineTimings{});
    if (!rig.c->machinery.aiEngine.Start(Context::background()) || !rig.waitRunning(std::chrono::seconds(60))) {
        state.SkipWithError("services did not start");
        return;
    }
    shell::EventHub hub;
    shell::BridgeServer server(shell::BridgeConfig{}, rig.sh->bindings(), hub);
    if (!server.start()) {
        state.SkipWithError("cannot start the bridge server");
        return;
    }
    server.markReady();
    httplib::Client cli("127.0.0.1", server.port());
    // One kept connection serves all the calls, so connection setup stays out of the samples after
    // the first, and without Nagle's delay small requests leave at once.
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    httplib::Headers h{{"X-Orvane-Token", server.token()}, {"Origin", server.origin()}};
    std::string path = std::string("/bridge/call/") + operation;
    std::vector<double> micros;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto res = cli.Post(path, h, "[]", "application/json");
        auto t1 = std::chrono::steady_clock::now();
        // An answer with status 200 but no result key counts as failed too. The check comes before
        // the push, so a failed call never enters the samples.
        if (!res || res->status != 200 || res->body.find("\"result\"") == std::string::npos) {
            state.SkipWithError("call failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // With 3000 sorted samples the median is index 1500 and the 99th percentile index 2970,
        // which leaves 29 slower calls above it.
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    server.stop();
}

void BM_GetAIServicesStatusRoundTrip(benchmark::State& state) { roundTrip(state, "GetAIServicesStatus"); }
void BM_ListPluginsRoundTrip(benchmark::State& state) { roundTrip(state, "ListPlugins"); }

// One cycle with two healthy services, run by hand so that the measured thread does all its work.
void BM_WatcherCycle(benchmark::State& state) {
    service::EngineTimings timings;
    timings.tick = std::chrono::hours(1);  // the engine's own watcher stays asleep
    Rig rig(timings);
    if (!rig.c->machinery.aiEngine.Start(Context::background())) {
        state.SkipWithError("services did not start");
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end &&
           !(rig.c->machinery.aiEngine.watchCycle(), rig.waitRunning(std::chrono::seconds(0)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> cpu, wall;
    for (auto _ : state) {
        // The CPU clock is read first and last, so cpu also covers the steady_clock reads and the
        // push into wall, while wall covers just the cycle.
        double c0 = threadCpuMicros();
        auto t0 = std::chrono::steady_clock::now();
        rig.c->machinery.aiEngine.watchCycle();
        wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(threadCpuMicros() - c0);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    if (!cpu.empty()) {
        // Each vector is sorted by itself, so the two medians may come from different cycles. Both
        // have the same length, which is why one check for empty is enough.
        state.counters["cpu_median_us"] = cpu[cpu.size() / 2];
        state.counters["wall_median_us"] = wall[wall.size() / 2];
    }
}

// With the product's timings: SIGKILL one service and wait until the status map reads it as
// running again.
void BM_KillToRunning(benchmark::State& state) {
    Rig rig(service::EngineTimings{});
    if (!rig.c->machinery.aiEngine.Start(Context::background()) || !rig.waitRunning(std::chrono::seconds(60))) {
        state.SkipWithError("services did not start");
        return;
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        // Read again in every iteration, because the process that replaced a killed one has a pid
        // of its own.
        int pid = pidOf(rig.state("qwen"));
        auto t0 = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
        // The map can still read running from before the kill. Without first waiting for stopped,
        // waitRunning could return at once and the sample would be close to zero.
        while (rig.c->machinery.aiEngine.ServiceStatuses()["qwen"] != "stopped")
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!rig.waitRunning(std::chrono::seconds(60))) {
            state.SkipWithError("service did not come back");
            break;
        }
        // The sample spans the engine noticing the death, the restart and the return to running,
        // plus the polling steps of 5 and 10 ms.
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty()) state.counters["median_s"] = seconds[seconds.size() / 2];
}

}  // namespace

BENCHMARK(BM_GetAIServicesStatusRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPluginsRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatcherCycle)->Iterations(200)->Unit(benchmark::kMicrosecond);
// Each iteration is a full kill and restart, so the count is small; the median of three is the
// middle one, index 1.
BENCHMARK(BM_KillToRunning)->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
