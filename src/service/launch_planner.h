#pragma once
// How a local service is started: its launch plan, read from the installed runtime for every
// start so that a reinstalled plugin or a changed model setting takes effect, and the environment
// every service gets (the runtime's tools first on PATH, the models chosen in the settings). The
// parts that only combine values are free functions, so that a table tests them directly.

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "installer/manifest.h"
#include "repository/settings_repository.h"
#include "service/runtime_installation.h"
#include "service/service_supervisor.h"

namespace orvane::service {

// Model names the services get when their setting is missing or empty.
inline constexpr const char* kDefaultWhisperModel = "tiny";
inline constexpr const char* kDefaultQwenCloneModel = "Qwen3-TTS-12Hz-0.6B-Base";
inline constexpr const char* kDefaultQwenCustomModel = "Qwen3-TTS-12Hz-0.6B-CustomVoice";

// The models the services load.
struct ModelChoice {
    std::string whisper;
    std::string qwenClone;
    std::string qwenCustom;
};

// What a service's environment adds to the inherited one. The runtime's ffmpeg is named by an
// absolute path (relative roots are taken from workingDir), since a service may change folder;
// its folder and the runtime's sox folder come before inheritedPath.
std::vector<std::string> serviceVariables(const std::string& installRoot, const std::string& workingDir,
                                          const std::string& inheritedPath, const ModelChoice& models);

// The plan for the plugin as the installed runtime records it, started with env.
Result<LaunchPlan> planLaunch(const installer::InstalledManifest& runtime, const std::string& name,
                              std::vector<std::string> env);

class LaunchPlanner {
public:
    // installRoot: the services' install root until the installed runtime's own is known.
    LaunchPlanner(const RuntimeInstallation& runtime, repository::Settings& settings, std::string installRoot);
    LaunchPlanner(const LaunchPlanner&) = delete;
    LaunchPlanner& operator=(const LaunchPlanner&) = delete;

    Result<LaunchPlan> Plan(const std::string& name);
    // The whole environment a service is started with.
    std::vector<std::string> ServiceEnv();
    ModelChoice Models();
    // The install root the installed runtime records, which the services' tools are under.
    void SetInstallRoot(const std::string& root);

private:
    std::string modelSetting(const char* key, const char* fallback);

    const RuntimeInstallation& runtime_;
    repository::Settings& settings_;
    std::mutex mu_;
    std::string installRoot_;
};

}  // namespace orvane::service
