#pragma once
// Small helpers shared by the test suites.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace orvane::testing {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// An event emitter that keeps everything emitted, in order.
class RecordingEmitter : public EventEmitter {
public:
    void Emit(const std::string& channel, const nlohmann::json& payload) override;
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace orvane::testing
