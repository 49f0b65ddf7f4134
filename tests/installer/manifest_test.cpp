/*
 * Follows the runtime manifest from JSON text to parsed structure, to the paths and settings of an
 * install run, and finally to the record of installed plugins. Parsing tests work on text or on
 * files in a temporary folder. StateTest builds an Installer from such a file, asks it for a state
 * and fills in virtual environments by hand, so no real installation takes place. The last test
 * lets two installers update one record at the same time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "installer/installer.h"
#include "support/testing.h"
#include "system/environment.h"

using namespace orvane;
using namespace orvane::installer;
namespace ot = orvane::testing;

namespace {

// Held as a std::string so that it can be joined with the raw literals in the manifests below.
const std::string kPlatform = kPlatformKey;

// The literal is cut open around the platform key, so the manifest fits whichever machine runs the
// tests. It also holds a null list and an unknown key, which parsing has to accept.
std::string validManifest() {
    return R"({
  "runtime_version": "1.4.0",
  "ffmpeg_required": true,
  "platforms": {")" +
           kPlatform + R"(": {"ffmpeg_bundle": "ffmpeg.zip", "sox_bundle": "sox.tar.gz", "rvc_bundle": "rvc.zip"}},
  "python_bundles": {"3.11": {")" +
           kPlatform + R"(": "python311.tar.gz"}},
  "plugins": {
    "qwen": {"python": "3.11", "venv_path": "venv_qwen",
             "requirements": {"cpu": ["requirements/qwen_cpu.txt"], "gpu": ["requirements/qwen_gpu.txt"]},
             "service": {"entry": "qwen/server.py", "port": 12804}},
    "whisper": {"python": "3.11", "venv_path": "venv_whisper",
                "requirements": {"cpu": ["requirements/whisper.txt"], "gpu": null},
                "service": {"entry": "whisper/server.py", "port": 12805}}
  },
  "pip": {"upgrade": false, "version": "24.0", "flags": ["--no-index"]},
  "rvc_assets_check": ["a"],
  "base_install_steps": ["detect_platform"],
  "plugin_install_steps": ["create_venv"],
  "some_key_of_our_own": {"anything": [1, 2, 3]}
})";
}

TEST(LoadManifest, ReadsEveryListedKey) {
    auto m = ParseManifest(validManifest());
    ASSERT_OK(m) << m.error().message();
    EXPECT_EQ(m->RuntimeVersion, "1.4.0");
    EXPECT_TRUE(m->FFmpegRequired);
    EXPECT_EQ(m->Platforms.at(kPlatform).SoxBundle, "sox.tar.gz");
    EXPECT_EQ(m->PythonBundles.at("3.11").at(kPlatform), "python311.tar.gz");
    const auto& qwen = m->Plugins.at("qwen");
    EXPECT_EQ(qwen.VenvPath, "venv_qwen");
    EXPECT_EQ(qwen.Requirements.GPU, std::vector<std::string>{"requirements/qwen_gpu.txt"});
    EXPECT_EQ(qwen.Service.Port, 12804);
    // The null in the manifest reads as an empty list and is not an error.
    EXPECT_TRUE(m->Plugins.at("whisper").Requirements.GPU.empty());
    EXPECT_EQ(m->Pip.Flags, std::vector<std::string>{"--no-index"});
    EXPECT_EQ(m->Pip.Version, "24.0");
    EXPECT_EQ(m->BaseInstallSteps, std::vector<std::string>{"detect_platform"});
}

// Fields known to the program match in any case, so "PIP" and "Upgrade" are found, but plugin
// names are data and stay as written. When two spellings of one field are present, the exact one
// supplies the value.
TEST(LoadManifest, FixedKeysIgnoreCaseButMapKeysDoNot) {
    auto m = ParseManifest(R"({"Runtime_Version": "2", "PIP": {"Upgrade": true},
        "plugins": {"Qwen": {"Service": {"Port": 1}}}, "runtime_version": "exact wins", "ffmpeg_required": null})");
    ASSERT_OK(m) << m.error().message();
    EXPECT_EQ(m->RuntimeVersion, "exact wins");
    EXPECT_TRUE(m->Pip.Upgrade);
    // null leaves a field at its default, false here.
    EXPECT_FALSE(m->FFmpegRequired);
    EXPECT_TRUE(m->Plugins.contains("Qwen"));
    EXPECT_FALSE(m->Plugins.contains("qwen"));
    EXPECT_EQ(m->Plugins.at("Qwen").Service.Port, 1);

    // An empty object and a bare null both count as a manifest with nothing set.
    auto empty = ParseManifest("{}");
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->Plugins.empty());
    EXPECT_OK(ParseManifest("null"));
}

// The prefix separates the two stages: "read manifest" for trouble with the file, "parse manifest"
// for its content.
TEST(LoadManifest, FailuresNameTheirCause) {
    ot::TempDir dir;
    auto missing = LoadManifest(dir.file("runtime.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "read manifest: open " + dir.file("runtime.json") + ": No such file or directory");
    auto folder = LoadManifest(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().message().starts_with("read manifest: ")) << folder.error().message();
    // Neither a FIFO nor a huge file is read: the first would hang, the second fill the memory.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_ERROR(LoadManifest(dir.file("fifo.json")),
                 "read manifest: open " + dir.file("fifo.json") + ": not a regular file");
    // One byte over the limit. Spaces alone are no valid JSON either, so the error also shows that
    // size is checked before parsing.
    ot::writeFile(dir.file("huge.json"), std::string(kMaxManifestBytes + 1, ' '));
    EXPECT_ERROR(LoadManifest(dir.file("huge.json")), "read manifest: " + dir.file("huge.json") + ": larger than");

    // Values are not converted: "12804" is no port, nor is 1.5, and a single string is no list.
    // The final three have the wrong root, are cut short or are empty.
    const std::vector<std::string> wrong = {
        R"({"ffmpeg_required": "yes"})",
        R"({"runtime_version": 3})",
        R"({"plugins": {"qwen": {"service": {"port": "12804"}}}})",
        R"({"plugins": {"qwen": {"service": {"port": 1.5}}}})",
        R"({"pip": {"flags": "--no-index"}})",
        R"({"platforms": []})",
        R"({"python_bundles": {"3.11": {"x": 1}}})",
        R"({"base_install_steps": [1]})",
        R"([1, 2])",
        R"({"runtime_version": "1.0",)",
        "",
    };
    for (const auto& text : wrong) {
        ot::writeFile(dir.file("runtime.json"), text);
        auto m = LoadManifest(dir.file("runtime.json"));
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().message().starts_with("parse manifest: ")) << text << " -> " << m.error().message();
    }
}

class StateTest : public ::testing::Test {
protected:
    // Writes the manifest and builds an installer on it, with separate folders for the shipped
    // files and for the installation. The install folder is not created, so tests that write there
    // must make it first.
    Result<std::unique_ptr<Installer>> make(const std::string& manifest) {
        ot::writeFile(dir.file("runtime.json"), manifest);
        return Installer::New(dir.file("runtime.json"), dir.file("ai"), dir.file("install"), nullptr);
    }
    ot::TempDir dir;
};

TEST_F(StateTest, ResolvesEveryPathWithoutTouchingTheDisk) {
    auto in = make(validManifest());
    ASSERT_OK(in) << in.error().message();
    // An empty profile means cpu.
    auto s = (*in)->buildState("");
    ASSERT_OK(s) << s.error().message();
    EXPECT_EQ(s->TorchProfile, "cpu");
    EXPECT_EQ(s->PlatformKey, kPlatform);
    EXPECT_EQ(s->BundlesRoot, dir.file("ai/runtime/bundles"));
    EXPECT_EQ(s->RequirementsRoot, dir.file("ai/runtime"));
    EXPECT_EQ(s->ServicesRoot, dir.file("ai/services"));
    EXPECT_EQ(s->Python311BundlePath, dir.file("ai/runtime/bundles/python311.tar.gz"));
    EXPECT_EQ(s->FFmpegBundlePath, dir.file("ai/runtime/bundles/ffmpeg.zip"));
    EXPECT_EQ(s->SoxBundlePath, dir.file("ai/runtime/bundles/sox.tar.gz"));
    EXPECT_EQ(s->Python311Dir, dir.file("install/python311"));
    EXPECT_EQ(s->FFmpegDir, dir.file("install/ffmpeg"));
    EXPECT_EQ(s->SoxDir, dir.file("install/sox"));
    EXPECT_EQ(s->LogsDir, dir.file("install/logs"));
    EXPECT_EQ(s->RuntimeVersion, "1.4.0");
    // These three start out empty: building a state resolves locations, and tests that need
    // environments or a target plugin set them afterwards.
    EXPECT_TRUE(s->Python311Bin.empty());
    EXPECT_TRUE(s->TargetPlugin.empty());
    EXPECT_TRUE(s->Venvs.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("install")));
    EXPECT_EQ((*in)->buildState("gpu")->TorchProfile, "gpu");
}

TEST_F(StateTest, RefusesWhatItCannotInstall) {
    // A platform that is sure to differ from the one running the test.
    std::string other = kPlatform == "linux-amd64" ? "windows-amd64" : "linux-amd64";
    struct Case {
        std::string manifest, profile, error;
    } cases[] = {
        {validManifest(), "CPU", "invalid torch profile: CPU"},
        {validManifest(), "cuda", "invalid torch profile: cuda"},
        {R"({"python_bundles": {"3.11": {")" + kPlatform + R"(": "p.tar.gz"}}})", "cpu",
         "unsupported platform: " + kPlatform},
        {R"({"platforms": {")" + other + R"(": {}}})", "cpu", "unsupported platform: " + kPlatform},
        {R"({"platforms": {")" + kPlatform + R"(": {}}, "python_bundles": {"3.10": {}}})", "cpu",
         "python bundle 3.11 not defined"},
        {R"({"platforms": {")" + kPlatform + R"(": {}}, "python_bundles": {"3.11": {")" + other + R"(": "p.zip"}}})",
         "cpu", "python bundle missing for platform " + kPlatform},
        {R"({"platforms": {")" + kPlatform + R"(": {}}, "python_bundles": {"3.11": {")" + kPlatform + R"(": ""}}})",
         "gpu", "python bundle missing for platform " + kPlatform},
    };
    for (const auto& c : cases) {
        auto in = make(c.manifest);
        // Building the installer succeeds with these manifests; they are refused when the state is
        // built.
        ASSERT_OK(in) << in.error().message();
        auto s = (*in)->buildState(c.profile);
        ASSERT_FALSE(s) << c.error;
        EXPECT_EQ(s.error().message(), c.error);
        // The same checks come first in a run, before any event.
        auto run = (*in)->Run(Context::background(), c.profile, true);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.error);
    }
}

TEST_F(StateTest, MissingBundleNameLeavesTheBundlesFolder) {
    auto in = make(R"({"platforms": {")" + kPlatform + R"(": {"sox_bundle": "sox.tar.gz"}},
                       "python_bundles": {"3.11": {")" +
                   kPlatform + R"(": "p.zip"}}})");
    ASSERT_OK(in);
    auto s = (*in)->buildState("cpu");
    ASSERT_OK(s) << s.error().message();
    // Joining an empty name to the folder gives the folder itself, so a path in this field does
    // not prove that a bundle was named.
    EXPECT_EQ(s->FFmpegBundlePath, s->BundlesRoot);
}

TEST_F(StateTest, InstalledManifestIsWrittenThenMerged) {
    auto in = make(validManifest());
    ASSERT_OK(in);
    auto& installer = **in;
    std::filesystem::create_directories(dir.file("install"));
    auto gpu = installer.buildState("gpu");
    ASSERT_OK(gpu);
    gpu->Venvs["qwen"] = {"/q/bin/python", "/q/bin/pip", "/q"};
    gpu->Venvs["whisper"] = {"/w/bin/python", "/w/bin/pip", "/w"};
    // Has an environment but no manifest entry to supply its entry and port, so it is absent from
    // the record below.
    gpu->Venvs["not_in_manifest"] = {"/n/bin/python", "/n/bin/pip", "/n"};
    ASSERT_OK(installer.writeInstalledRuntimeManifest(*gpu));
    std::string path = dir.file("install/runtime_manifest.json");
    // Comparing the whole text pins key order, indentation and the missing final newline. The
    // python path comes from the environment, entry and port from the manifest.
    EXPECT_EQ(ot::readFile(path), R"({
  "runtime_version": "1.4.0",
  "platform": ")" + kPlatform + R"(",
  "torch_profile": "gpu",
  "install_root": ")" + dir.file("install") +
                                      R"(",
  "plugins": {
    "qwen": {
      "python": "/q/bin/python",
      "entry": "qwen/server.py",
      "port": 12804
    },
    "whisper": {
      "python": "/w/bin/python",
      "entry": "whisper/server.py",
      "port": 12805
    }
  }
})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            // The mask can only be read by setting it, so it is cleared and put back at once. With
            // a mask of 077, for example, the expected mode is 0600.
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());

    // A later plugin run keeps the header and the other plugin, and replaces its own entry.
    auto cpu = installer.buildState("cpu");
    cpu->TargetPlugin = "qwen";
    // Differs from the stored 1.4.0, as cpu differs from gpu, so the checks below can tell that
    // the existing header was kept.
    cpu->RuntimeVersion = "9.9";
    cpu->Venvs["qwen"] = {"/q2/bin/python", "/q2/bin/pip", "/q2"};
    ASSERT_OK(installer.writeInstalledRuntimeManifest(*cpu));
    auto merged = ParseInstalledManifest(ot::readFile(path));
    ASSERT_OK(merged);
    EXPECT_EQ(merged->TorchProfile, "gpu");
    EXPECT_EQ(merged->RuntimeVersion, "1.4.0");
    EXPECT_EQ(merged->Plugins.at("qwen").Python, "/q2/bin/python");
    EXPECT_EQ(merged->Plugins.at("whisper").Python, "/w/bin/python");

    // A corrupt file gives way to a fresh header with this run's entries only.
    ot::writeFile(path, "{ not json");
    ASSERT_OK(installer.writeInstalledRuntimeManifest(*cpu));
    auto fresh = ParseInstalledManifest(ot::readFile(path));
    ASSERT_OK(fresh);
    EXPECT_EQ(fresh->TorchProfile, "cpu");
    EXPECT_EQ(fresh->RuntimeVersion, "9.9");
    // whisper is gone, since the unreadable record could not be merged and this run knows only
    // qwen.
    EXPECT_EQ(fresh->Plugins.size(), 1u);

    // A record without plugins still gets an object to add to.
    ot::writeFile(path, R"({"runtime_version": "old", "plugins": null})");
    ASSERT_OK(installer.writeInstalledRuntimeManifest(*cpu));
    // The null is replaced by an object holding qwen, while the header value "old" survives.
    EXPECT_EQ(ParseInstalledManifest(ot::readFile(path))->Plugins.size(), 1u);
    EXPECT_EQ(ParseInstalledManifest(ot::readFile(path))->RuntimeVersion, "old");
}

TEST_F(StateTest, InstalledManifestFailures) {
    auto in = make(validManifest());
    ASSERT_OK(in);
    auto s = (*in)->buildState("cpu");
    // No install root yet: the file cannot be created.
    auto w = (*in)->writeInstalledRuntimeManifest(*s);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("write installed runtime manifest: open ")) << w.error().message();

    std::filesystem::create_directories(dir.file("install"));
    // These bytes are not valid UTF-8, so the record cannot be turned into JSON and the error
    // comes from that step, not from the file.
    s->Venvs["qwen"] = {"/bad/\xff\xfe", "", ""};
    auto m = (*in)->writeInstalledRuntimeManifest(*s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("marshal installed runtime manifest: ")) << m.error().message();
}

}  // namespace

// A plugin run and another finishing at the same time: each merge sees the other's last write,
// and no reader ever meets a half-written file.
TEST_F(StateTest, ConcurrentRunsKeepEachOthersEntries) {
    auto a = make(validManifest());
    auto b = make(validManifest());
    ASSERT_TRUE(a && b);
    std::filesystem::create_directories(dir.file("install"));
    constexpr int kRounds = 60;
    // Each round starts from a new state that knows only its own plugin, so the other plugin's
    // entry survives a write only by being merged from the file.
    auto run = [&](Installer& in, const std::string& plugin, const std::string& prefix) {
        for (int i = 1; i <= kRounds; ++i) {
            auto state = in.buildState("cpu");
            ASSERT_TRUE(state);
            state->Venvs[plugin] = {prefix + std::to_string(i), "pip", "dir"};
            ASSERT_TRUE(in.writeInstalledRuntimeManifest(*state));
        }
    };
    std::thread qwen([&] { run(**a, "qwen", "/q"); });
    std::thread whisper([&] { run(**b, "whisper", "/w"); });
    qwen.join();
    whisper.join();
    auto merged = ParseInstalledManifest(ot::readFile(dir.file("install/runtime_manifest.json")));
    ASSERT_TRUE(merged);
    // Both final values must be from round 60, /q60 and /w60. A merge that wrote back an outdated
    // copy could leave a lower number or lose the entry.
    EXPECT_EQ(merged->Plugins.at("qwen").Python, "/q" + std::to_string(kRounds));
    EXPECT_EQ(merged->Plugins.at("whisper").Python, "/w" + std::to_string(kRounds));
    // No temporary file may remain beside the record once both runs are done.
    EXPECT_FALSE(std::filesystem::exists(dir.file("install/runtime_manifest.json.tmp")));
}
