/*
 * Builds what is needed to start a local service: interpreter, script, port and environment. Plan
 * reads the installed manifest, lets planLaunch pick the plugin's entry, then takes the
 * environment from ServiceEnv, which merges the runtime's variables into those of this process.
 * The mutex guards only the install root, which can be replaced while plans are being made.
 */
#include "service/launch_planner.h"

#include <cstdlib>
#include <filesystem>

#include "osexec/osexec.h"
#include "system/environment.h"

namespace orvane::service {

std::vector<std::string> serviceVariables(const std::string& installRoot, const std::string& workingDir,
                                          const std::string& inheritedPath, const ModelChoice& models) {
    namespace fs = std::filesystem;
    std::string ffmpeg = joinPath(installRoot, "ffmpeg", std::string("ffmpeg") + kExeSuffix);
    // With root "runtime" and working folder "/app" this gives "/app/runtime/ffmpeg/ffmpeg", plus
    // the platform's executable suffix. An absolute root replaces workingDir, because that is how
    // the path operator / joins; an empty workingDir leaves the path as it was.
    if (!workingDir.empty()) ffmpeg = (fs::path(workingDir) / ffmpeg).lexically_normal().string();
    std::string path = fs::path(ffmpeg).parent_path().string() + kPathListSeparator + joinPath(installRoot, "sox") +
                       kPathListSeparator + inheritedPath;
    return {
        "FFMPEG_PATH=" + ffmpeg,           "FFMPEG_BINARY=" + ffmpeg,        "PATH=" + path,
        "WHISPER_MODEL=" + models.whisper, "QWEN_MODEL=" + models.qwenClone, "QWEN_CUSTOM_MODEL=" + models.qwenCustom};
}

Result<LaunchPlan> planLaunch(const installer::InstalledManifest& runtime, const std::string& name,
                              std::vector<std::string> env) {
    auto it = runtime.Plugins.find(name);
    if (it == runtime.Plugins.end()) return failf("plugin not found in runtime: {}", name);
    LaunchPlan plan;
    plan.python = it->second.Python;
    plan.servicesDir = joinPath(runtime.InstallRoot, "services");
    plan.script = joinPath(plan.servicesDir, it->second.Entry);
    plan.port = it->second.Port;
    plan.env = std::move(env);
    return plan;
}

LaunchPlanner::LaunchPlanner(const RuntimeInstallation& runtime, repository::Settings& settings,
                             std::string installRoot)
    : runtime_(runtime), settings_(settings), installRoot_(std::move(installRoot)) {}

void LaunchPlanner::SetInstallRoot(const std::string& root) {
    std::lock_guard lk(mu_);
    installRoot_ = root;
}

Result<LaunchPlan> LaunchPlanner::Plan(const std::string& name) {
    auto rt = TRY(runtime_.LoadInstalled());
    // The environment is left empty here and built afterwards, so an unknown plugin fails before
    // any model setting is read.
    auto plan = TRY(planLaunch(rt, name, {}));
    plan.env = ServiceEnv();
    return plan;
}

std::string LaunchPlanner::modelSetting(const char* key, const char* fallback) {
    auto v = settings_.Get(key);
    // A read error is treated like an empty setting: the service gets the default model.
    if (!v || v->empty()) return fallback;
    return *v;
}

ModelChoice LaunchPlanner::Models() {
    return {.whisper = modelSetting("whisper_model", kDefaultWhisperModel),
            .qwenClone = modelSetting("qwen_voice_clone_model", kDefaultQwenCloneModel),
            .qwenCustom = modelSetting("qwen_voice_custom_model", kDefaultQwenCustomModel)};
}

std::vector<std::string> LaunchPlanner::ServiceEnv() {
    std::string root;
    {
        // The root is copied so that the lock is not held while the settings and the process
        // environment are read.
        std::lock_guard lk(mu_);
        root = installRoot_;
    }
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    const char* inherited = std::getenv("PATH");
    return osexec::mergeEnvironment(
        osexec::currentEnvironment(),
        serviceVariables(root, ec ? std::string() : here.string(), inherited ? inherited : "", Models()));
}

}  // namespace orvane::service
