#pragma once
// The real executable in browser mode over a data folder of the test's own, reached the way the
// page reaches it: bound calls over loopback with the launch token.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "osexec/osexec.h"

namespace orvane::testing {

struct AppProcessOptions {
    std::vector<std::string> env;  // NAME=value, added to this process's environment
    // Shell commands run just before the executable replaces the shell ("ulimit -f 1024").
    std::string prelude;
    // Development mode inside this folder (ai/ and workspace/ in it) instead of the user's
    // configuration folder.
    std::string devFolder;
};

class AppProcess {
public:
    // home becomes XDG_CONFIG_HOME, so the data folder lies inside it unless options.devFolder is set.
    AppProcess(const std::string& home, AppProcessOptions options = {}) {
        osexec::Command cmd;
        if (options.prelude.empty()) {
            cmd.program = ORVANE_BINARY;
            cmd.args = {"--browser", "--no-open"};
        } else {
            cmd.program = "/bin/bash";
            cmd.args = {"-c", options.prelude + "\nexec \"$0\" --browser --no-open", ORVANE_BINARY};
        }
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home,
                                        "VS_DEV=" + std::string(options.devFolder.empty() ? "" : "1"),
                                        "DISPLAY=", "WAYLAND_DISPLAY="};
        if (!options.devFolder.empty()) cmd.dir = options.devFolder;
        env.insert(env.end(), options.env.begin(), options.env.end());
        cmd.env = osexec::mergeEnvironment(osexec::currentEnvironment(), env);
        cmd.out = osexec::Stdio::pipe;
        cmd.err = osexec::Stdio::pipe;
        auto started = osexec::start(cmd);
        if (!started) throw std::runtime_error(started.error().message());
        child_ = std::move(*started);
        errReader_ = std::thread([this] { drain(child_->stderrPipe().get(), err_); });
        std::string out;
        std::smatch m;
        std::regex line(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
        char buf[4096];
        while (!std::regex_search(out, m, line)) {
            ssize_t n = ::read(child_->stdoutPipe().get(), buf, sizeof buf);
            if (n <= 0) {
                child_->wait();
                if (errReader_.joinable()) errReader_.join();
                throw std::runtime_error("no launch line in: " + out + "\nstderr:\n" + err());
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        port_ = std::stoi(m[1]);
        token_ = m[2];
        out_ = out;
        outReader_ = std::thread([this] { drain(child_->stdoutPipe().get(), out_); });
    }
    ~AppProcess() {
        if (!child_->exited()) {
            ::kill(child_->pid(), SIGKILL);
            child_->wait();
        }
        joinReaders();
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    int pid() const { return child_->pid(); }

    // One bound call: {"result": ...} or {"error": "..."}, or {"transport": "..."} when no
    // answer came within the time limit.
    nlohmann::json call(const std::string& op, const nlohmann::json& args = nlohmann::json::array(),
                        std::chrono::seconds limit = std::chrono::seconds(60)) const {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_connection_timeout(limit);
        cli.set_read_timeout(limit);
        std::string origin = "http://127.0.0.1:" + std::to_string(port_);
        auto res = cli.Post("/bridge/call/" + op, {{"X-Orvane-Token", token_}, {"Origin", origin}}, args.dump(),
                            "application/json");
        if (!res) return {{"transport", httplib::to_string(res.error())}};
        auto body = nlohmann::json::parse(res->body, nullptr, false);
        if (body.is_discarded()) return {{"transport", "status " + std::to_string(res->status) + ": " + res->body}};
        return body;
    }
    // The result of a call that must succeed; throws with the error otherwise.
    nlohmann::json result(const std::string& op, const nlohmann::json& args = nlohmann::json::array()) const {
        auto answer = call(op, args);
        if (!answer.contains("result")) throw std::runtime_error(op + ": " + answer.dump());
        return answer["result"];
    }

    // The resident and proportional set sizes in KiB, from /proc.
    long residentKiB() const { return procField("/proc/" + std::to_string(pid()) + "/status", "VmRSS:"); }
    long proportionalKiB() const { return procField("/proc/" + std::to_string(pid()) + "/smaps_rollup", "Pss:"); }

    // kill -9: no shutdown hook runs.
    void kill9() {
        ::kill(child_->pid(), SIGKILL);
        child_->wait();
        joinReaders();
    }
    osexec::ExitStatus terminate() {
        ::kill(child_->pid(), SIGTERM);
        auto status = child_->wait();
        joinReaders();
        return status;
    }

    std::string err() const {
        std::lock_guard lk(mu_);
        return err_;
    }
    std::string out() const {
        std::lock_guard lk(mu_);
        return out_;
    }
    // The data folder, as the process announced it.
    std::string dataRoot() const {
        std::smatch m;
        std::string e = err();
        static const std::regex line(R"(Data root: (.*)\n)");
        return std::regex_search(e, m, line) ? m[1].str() : std::string();
    }

private:
    static long procField(const std::string& file, const std::string& key) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key)) return std::stol(line.substr(key.size()));
        return -1;
    }
    void drain(int fd, std::string& into) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard lk(mu_);
            into.append(buf, static_cast<std::size_t>(n));
        }
    }
    void joinReaders() {
        for (auto* t : {&errReader_, &outReader_})
            if (t->joinable()) t->join();
    }

    std::unique_ptr<osexec::Child> child_;
    mutable std::mutex mu_;
    std::string err_, out_;
    std::thread errReader_, outReader_;
    int port_ = 0;
    std::string token_;
};

}  // namespace orvane::testing
