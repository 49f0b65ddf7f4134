/*
 * Builds a throwaway installed runtime in a temporary folder and puts an AIEngine over it, so that
 * tests drive actual child processes. The constructor gives each named plugin a port, writes it
 * into both the plugin's script and the manifest, marks the row installed and enabled, and creates
 * the engine last. From then on test and fake service talk through files: the rig reads the state
 * and starts files and writes a control file. Processes come up in their own time, so tests poll
 * with waitFor instead of looking once.
 */
#pragma once
// Real service processes for the engine tests: an installed runtime written by the test whose
// service scripts run the fake service of tests/fixtures under Debian's python3.11, on free
// ports, with a real database.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/ai_engine.h"
#include "support/migrated_db.h"
#include "support/testing.h"

// Until the shared helpers carry them: the error text is printed on failure.
#ifndef ASSERT_OK
#define ASSERT_OK(expr)                                                         \
    do {                                                                        \
        auto&& orvane_r_ = (expr);                                              \
        ASSERT_TRUE(orvane_r_) << #expr << ": " << orvane_r_.error().message(); \
    } while (0)
#endif
#ifndef EXPECT_OK
// The expression is evaluated once and its result kept, so a call with side effects does not run
// again for the message.
#define EXPECT_OK(expr)                                                         \
    do {                                                                        \
        auto&& orvane_r_ = (expr);                                              \
        EXPECT_TRUE(orvane_r_) << #expr << ": " << orvane_r_.error().message(); \
    } while (0)
#endif
#ifndef EXPECT_ERROR
// Compares the whole message, not a part of it; an unexpected success is reported without ending
// the test.
#define EXPECT_ERROR(expr, text)                                          \
    do {                                                                  \
        auto&& orvane_r_ = (expr);                                        \
        if (orvane_r_) {                                                  \
            ADD_FAILURE() << #expr << " succeeded; expected: " << (text); \
        } else {                                                          \
            EXPECT_EQ(orvane_r_.error().message(), (text));               \
        }                                                                 \
    } while (0)
#endif

namespace orvane::testing {

inline constexpr const char* kPython = "/usr/bin/python3.11";

// A port nothing listens on right now.
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, which has the kernel pick an unused port at bind; getsockname then
    // reads back which one. The socket is closed again because the service has to bind the number
    // itself.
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

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the deadline, so a condition met during the last sleep still counts and
    // a limit of zero still checks once.
    return f();
}

// Running, and not a zombie waiting for whoever adopted it to reap it.
inline bool alive(int pid) {
    // Signal 0 delivers nothing and just tests for the process. Zero and negative pids are turned
    // away first, as kill would take them for process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself contain a closing one, so the last one
    // is searched for. In "71 (python3.11) Z 1" the state letter is two characters after it.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Timings short enough for a test, in the same proportions as the product's.
inline service::EngineTimings fastTimings() {
    service::EngineTimings t;
    t.tick = std::chrono::milliseconds(100);
    t.startGrace = std::chrono::seconds(20);
    t.stableAfter = std::chrono::milliseconds(500);
    t.restartPause = std::chrono::milliseconds(20);
    t.startPause = std::chrono::milliseconds(20);
    return t;
}

// Member order matters: the database file lies in dir, the repositories refer to the database, and
// the engine is handed the repositories and the gate, so each is declared after what it needs.
struct EngineRig {
    TempDir dir;
    std::unique_ptr<db::Database> db = openMigratedDatabase(dir.file("voice_cloner.db"));
    repository::Plugin plugins{*db};
    repository::Settings settings{*db};
    RecordingEmitter events;
    std::map<std::string, int> ports;
    // What a running job holds; a restart for a changed model waits for it.
    jobs::GPULock gate;
    std::unique_ptr<service::AIEngine> engine;

    std::string ai(const std::string& rel = "") const { return rel.empty() ? dir.file("ai") : dir.file("ai/" + rel); }
    std::string install(const std::string& rel = "") const {
        return rel.empty() ? dir.file("install") : dir.file("install/" + rel);
    }
    std::string statePath(const std::string& name) const { return dir.file("state-" + name + ".json"); }

    // names: plugins that are installed, enabled and listed in the installed runtime.
    explicit EngineRig(std::vector<std::string> names = {"qwen"}, service::EngineTimings timings = fastTimings()) {
        std::filesystem::create_directories(install("services"));
        nlohmann::json manifest = {{"runtime_version", "1.0.0"},
                                   {"platform", "linux-amd64"},
                                   {"torch_profile", "cpu"},
                                   {"install_root", install()},
                                   {"plugins", nlohmann::json::object()}};
        for (const auto& name : names) {
            // The port has to be in the map before writeService, which looks it up there for the
            // script.
            ports[name] = freePort();
            writeService(name);
            manifest["plugins"][name] = {{"python", kPython}, {"entry", name + "/server.py"}, {"port", ports[name]}};
            // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
            // cannot be used in a constructor.
            EXPECT_TRUE(plugins.UpdateInstallStatus(name, true, "installed", install("venv_" + name)));
            EXPECT_TRUE(plugins.SetEnabled(name, true));
        }
        writeFile(install("runtime_manifest.json"), manifest.dump(2));
        Environment env;
        env.DataRoot = dir.path();
        // Differs from the install root handed to the engine below, and the rig writes nothing
        // there, so code that took the root from the environment would find no runtime.
        env.InstallRoot = dir.file("elsewhere");
        env.RepoAIRoot = ai();
        env.WorkspaceRoot = dir.file("workspace");
        engine = std::make_unique<service::AIEngine>(env, ai(), install(), plugins, settings, timings, &gate);
        engine->SetContext(Context::background(), &events);
    }
    ~EngineRig() { engine.reset(); }

    // The service script: the fake service under the entry's own command line.
    void writeService(const std::string& name, std::string servicesRoot = "") {
        if (servicesRoot.empty()) servicesRoot = install("services");
        std::filesystem::create_directories(servicesRoot + "/" + name);
        // sys.argv is replaced before the fake service runs, so it sees the port and state path
        // fixed here and not the arguments the script was started with.
        writeFile(servicesRoot + "/" + name + "/server.py",
                  "import runpy, sys\n"
                  "sys.argv = ['fake_service.py', '--port', '" +
                      std::to_string(ports[name]) + "', '--state', '" + statePath(name) +
                      "']\n"
                      "runpy.run_path('" ORVANE_TEST_FIXTURES "/fake_service.py', run_name='__main__')\n");
    }

    void control(const std::string& name, const nlohmann::json& c) {
        std::string tmp = statePath(name) + ".control.tmp";
        writeFile(tmp, c.dump());
        // Renaming within one folder is atomic, so a reader finds either no new control file or a
        // complete one, never half-written JSON.
        std::filesystem::rename(tmp, statePath(name) + ".control");
    }
    std::optional<nlohmann::json> state(const std::string& name) const {
        std::ifstream in(statePath(name));
        if (!in) return std::nullopt;
        // Parsing without exceptions turns a half-written state file into "no state yet", the same
        // answer as a missing one, and a polling caller simply tries again.
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }
    int pid(const std::string& name) const {
        auto s = state(name);
        // Zero means no readable state yet; alive() rejects it too.
        return s ? s->at("pid").get<int>() : 0;
    }
    // Number of times the service has started.
    int starts(const std::string& name) const {
        std::ifstream in(statePath(name) + ".starts");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    std::string env(const std::string& name, const std::string& key) const {
        auto s = state(name);
        // A marker instead of an empty string, so that a variable set to nothing can be told from
        // one that is not set.
        if (!s || !s->at("env").contains(key)) return "<unset>";
        return s->at("env").at(key).get<std::string>();
    }
    std::string phase(const std::string& name) { return engine->ServiceStatuses()[name]; }
    std::string row(const std::string& name) {
        // A failed lookup comes back as its error text in angle brackets, so the comparison in a
        // test fails and prints the cause.
        auto r = plugins.GetByName(name);
        return r ? r->ServiceStatus : "<" + r.error().message() + ">";
    }
    // Running as the engine and the row see it, answering on its port.
    bool running(const std::string& name) { return phase(name) == "running" && row(name) == "running"; }
};

}  // namespace orvane::testing
