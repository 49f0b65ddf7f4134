#pragma once
// Runs one of the scripted stand-ins for the AI services (tests/fixtures/fake_tts.py,
// fake_whisper.py) on an ephemeral loopback port for the lifetime of the object.

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace orvane::testing {

class ScriptedService {
public:
    // fixture: "fake_tts.py" or "fake_whisper.py". The script starts as given (null: the fixture's
    // own default answers) and may be changed with setScript at any time; each request reads it anew.
    // extraArgs go to the fixture after its own (a certificate for TLS, say).
    explicit ScriptedService(const std::string& fixture, const nlohmann::json& script = nullptr,
                             const std::vector<std::string>& extraArgs = {})
        : scriptPath_(dir_.file("script.json")), recordPath_(dir_.file("record.jsonl")) {
        if (!script.is_null()) setScript(script);
        writeFile(recordPath_, "");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string program = std::string(ORVANE_TEST_FIXTURES) + "/" + fixture;
        // Built before the fork: the child must not allocate.
        std::vector<std::string> args = {"python3.11", program, "--script", scriptPath_, "--record", recordPath_};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv("/usr/bin/python3.11", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the fake service did not start: " + program);
        port_ = std::stoi(line);
    }
    ~ScriptedService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    void setScript(const nlohmann::json& script) {
        // Through a rename, so that a request never reads half a script.
        writeFile(scriptPath_ + ".new", script.dump());
        std::rename((scriptPath_ + ".new").c_str(), scriptPath_.c_str());
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A file path the script may wait for ("wait_file"); release() creates it.
    std::string gate() const { return dir_.file("gate"); }
    void release() const { writeFile(gate(), ""); }

    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(readFile(recordPath_));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The POST requests only.
    std::vector<nlohmann::json> posts() const {
        std::vector<nlohmann::json> out;
        for (auto& r : requests())
            if (r["method"] == "POST") out.push_back(r);
        return out;
    }

private:
    TempDir dir_;
    std::string scriptPath_;
    std::string recordPath_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace orvane::testing
