#pragma once
// A folder laid out for the executable in development mode (ai/ beside workspace/), with a small
// runtime recipe whose Python hands over to Debian's python3.11, and the scripted stand-in TTS
// service (tests/fixtures/fake_tts.py) as the "qwen" plugin's service on a free port.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/archive_maker.h"
#include "service_engine/engine_rig.h"
#include "support/app_process.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::testing {

class FaultRig {
public:
    TempDir dir;
    int ttsPort = freePort();

    std::string at(const std::string& rel) const { return dir.file(rel); }
    std::string installRoot() const { return at("workspace/runtime"); }
    std::string ttsURL() const { return "http://127.0.0.1:" + std::to_string(ttsPort); }
    // While this file exists, creating a venv blocks (and then fails): an installation that hangs.
    std::string venvGate() const { return at("venv-gate"); }
    std::string venvEntered() const { return at("venv-entered"); }
    // The TTS stand-in's answers (see tests/fixtures/scripted_service.py) and its gate file.
    std::string ttsScript() const { return at("tts-script.json"); }
    std::string ttsGate() const { return at("tts-gate"); }

    FaultRig() {
        std::filesystem::create_directories(at("ai/installer/manifest"));
        std::filesystem::create_directories(at("ai/runtime/bundles"));
        std::filesystem::create_directories(at("ai/services/qwen"));
        std::filesystem::create_directories(at("workspace"));
        makeArchive(at("ai/runtime/bundles/python311.tar.gz"), {{"bin/", "", ArchiveItem::dir, 0755},
                                                                {"bin/python3",
                                                                 "#!/bin/sh\n"
                                                                 "if [ \"$1\" = -m ] && [ \"$2\" = venv ] && [ -e '" +
                                                                     venvGate() +
                                                                     "' ]; then\n"
                                                                     "  touch '" +
                                                                     venvEntered() +
                                                                     "'\n"
                                                                     "  while [ -e '" +
                                                                     venvGate() +
                                                                     "' ]; do sleep 0.1; done\n"
                                                                     "  exit 1\n"
                                                                     "fi\n"
                                                                     "exec /usr/bin/python3.11 \"$@\"\n",
                                                                 ArchiveItem::file, 0755}});
        makeArchive(at("ai/runtime/bundles/ffmpeg.zip"), {{"ffmpeg", "#!/bin/sh\n", ArchiveItem::file, 0755}});
        makeArchive(at("ai/runtime/bundles/sox.tar.gz"), {{"sox", "#!/bin/sh\n", ArchiveItem::file, 0755}});
        writeFile(at("ai/services/qwen/server.py"), serviceScript());
        setTTSScript(defaultTTSScript());
        nlohmann::json qwen = {{"python", "3.11"},
                               {"venv_path", "venv_qwen"},
                               {"requirements", {{"cpu", nlohmann::json::array()}, {"gpu", nlohmann::json::array()}}},
                               {"service", {{"entry", "qwen/server.py"}, {"port", ttsPort}}}};
        nlohmann::json manifest = {
            {"runtime_version", "1.0.0"},
            {"ffmpeg_required", true},
            {"platforms", {{"linux-amd64", {{"ffmpeg_bundle", "ffmpeg.zip"}, {"sox_bundle", "sox.tar.gz"}}}}},
            {"python_bundles", {{"3.11", {{"linux-amd64", "python311.tar.gz"}}}}},
            {"plugins", {{"qwen", qwen}}},
            {"pip", {{"upgrade", false}, {"flags", nlohmann::json::array()}}},
            {"base_install_steps",
             {"detect_platform", "prepare_directories", "install_python", "install_ffmpeg", "install_sox",
              "install_services", "write_runtime_manifest"}},
            {"plugin_install_steps", {"create_venv", "install_services", "write_runtime_manifest"}},
        };
        writeFile(at("ai/installer/manifest/runtime.json"), manifest.dump(2));
    }
    ~FaultRig() {
        // Whatever the application left running: the installer's hanging Python, the service.
        std::filesystem::remove(venvGate());
        killServices();
    }

    // The state after a completed installation of the runtime and the qwen plugin, written
    // directly: the database row, the installed-runtime manifest, the service script.
    void installQwen() {
        std::filesystem::create_directories(installRoot() + "/services/qwen");
        writeFile(installRoot() + "/services/qwen/server.py", serviceScript());
        nlohmann::json installed = {
            {"runtime_version", "1.0.0"},
            {"platform", "linux-amd64"},
            {"torch_profile", "cpu"},
            {"install_root", installRoot()},
            {"plugins", {{"qwen", {{"python", kPython}, {"entry", "qwen/server.py"}, {"port", ttsPort}}}}}};
        writeFile(installRoot() + "/runtime_manifest.json", installed.dump(2));
        auto db = openMigratedDatabase(at("workspace/voice_cloner.db"));
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->exec("UPDATE plugins SET installed = 1, enabled = 1, install_status = 'installed', "
                     "venv_path = ? WHERE name = 'qwen'",
                     {installRoot() + "/venv_qwen"}));
    }

    AppProcess start(std::vector<std::string> env = {}, std::string prelude = "") const {
        env.push_back("ORVANE_QWEN_URL=" + ttsURL());
        return AppProcess(dir.path(), AppProcessOptions{.env = env, .prelude = prelude, .devFolder = dir.path()});
    }

    void setTTSScript(const nlohmann::json& script) const {
        writeFile(ttsScript() + ".new", script.dump());
        std::filesystem::rename(ttsScript() + ".new", ttsScript());
    }
    // Every route answers a small WAV made of the given number of bytes after a progress report.
    static nlohmann::json ttsAnswer(nlohmann::json steps) {
        nlohmann::json route = {{"status", 200}, {"steps", std::move(steps)}};
        return {{"health", {200}}, {"routes", {{"/clone", route}, {"/design", route}, {"/custom", route}}}};
    }
    static nlohmann::json defaultTTSScript() {
        return ttsAnswer({{{"json", {{"type", "progress"}, {"progress", 50}, {"message", "Generating"}}}},
                          {{"result_wav_text", "RIFF fake audio"}}});
    }
    // A generation that waits for ttsGate() before it answers.
    nlohmann::json heldTTSScript() const {
        return ttsAnswer({{{"json", {{"type", "progress"}, {"progress", 10}, {"message", "Generating"}}}},
                          {{"wait_file", ttsGate()}, {"timeout", 120}},
                          {{"result_wav_text", "RIFF fake audio"}}});
    }

    // Process ids of the running service stand-ins started from this folder (the engine runs
    // them with the services folder as their working directory).
    std::vector<int> servicePids() const {
        std::vector<int> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (readFile(e.path().string() + "/cmdline").find("qwen/server.py") == std::string::npos) continue;
            std::error_code cwdErr;
            auto cwd = std::filesystem::read_symlink(e.path() / "cwd", cwdErr).string();
            if (!cwdErr && cwd.starts_with(dir.path()) && alive(std::stoi(name))) out.push_back(std::stoi(name));
        }
        return out;
    }
    void killServices() const {
        for (int pid : servicePids()) ::kill(pid, SIGKILL);
    }

private:
    std::string serviceScript() const {
        return "import runpy, sys\n"
               "sys.argv = ['fake_tts.py', '--port', '" +
               std::to_string(ttsPort) + "', '--script', '" + ttsScript() + "', '--record', '" +
               at("tts-record.jsonl") +
               "']\n"
               "runpy.run_path('" ORVANE_TEST_FIXTURES "/fake_tts.py', run_name='__main__')\n";
    }
};

// The job's record as the page lists it, or null.
inline nlohmann::json findJob(const AppProcess& app, const std::string& id) {
    auto answer = app.call("ListJobs", {""});
    if (!answer.contains("result") || !answer["result"].is_array()) return nullptr;
    for (const auto& j : answer["result"])
        if (j.value("ID", "") == id) return j;
    return nullptr;
}

// The job's status as the page lists it, or "<missing>".
inline std::string jobStatus(const AppProcess& app, const std::string& id) {
    auto j = findJob(app, id);
    return j.is_null() ? "<missing>" : j.value("Status", "");
}

inline nlohmann::json findPlugin(const AppProcess& app, const std::string& name) {
    auto answer = app.call("ListPlugins");
    if (!answer.contains("result") || !answer["result"].is_array()) return nullptr;
    for (const auto& p : answer["result"])
        if (p.value("Name", "") == name) return p;
    return nullptr;
}

}  // namespace orvane::testing
