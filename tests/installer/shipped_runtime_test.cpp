/*
 * Installs the runtime that ships beside the application binary into an empty temporary folder,
 * then runs what was installed. The base run lays down the interpreter, the audio tools and the
 * service scripts, and each plugin run then adds a venv to the same root. The manifest read back
 * from that root supplies the interpreter paths for the last two commands, so these exercise what
 * the installer recorded. Results that later steps depend on are asserted, the rest only expected.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "installer/installer.h"
#include "support/testing.h"
#include "system/environment.h"

using namespace orvane;
using namespace orvane::installer;
namespace ot = orvane::testing;
namespace fs = std::filesystem;

namespace {

// The "ai" folder the build places beside the executable, exactly as it ships.
std::string shippedAIRoot() { return (fs::path(ORVANE_BINARY).parent_path() / "ai").string(); }

}  // namespace

// A fresh data folder: the base run and both plugin runs from the shipped manifest and bundles,
// offline, then the installed venvs reach the speech engines.
TEST(ShippedRuntime, InstallsOfflineAndTheVenvsReachTheEngines) {
    std::string ai = shippedAIRoot();
    ASSERT_TRUE(fs::exists(ai + "/installer/manifest/runtime.json")) << ai;
    ot::TempDir dir;
    std::string root = dir.file("runtime");
    std::string manifest = ai + "/installer/manifest/runtime.json";

    auto base = Installer::New(manifest, ai, root, nullptr);
    ASSERT_TRUE(base) << base.error().message();
    auto run = (*base)->Run(Context::background(), "cpu", true);
    ASSERT_TRUE(run) << run.error().message();
    // Expected rather than asserted, so one run names every file that is absent.
    for (const char* f : {"python311/bin/python3", "ffmpeg/ffmpeg", "ffmpeg/ffprobe", "sox/sox",
                          "services/tts_service.py", "services/whisper_service.py", "services/preload_models.py",
                          "services/voicesvc/httpd.py", "runtime_manifest.json"}) {
        EXPECT_TRUE(fs::exists(root + "/" + f)) << f;
    }
    // Running each tool shows more than that the file exists: it must be executable and able to
    // load its libraries.
    EXPECT_EQ(std::system((root + "/ffmpeg/ffmpeg -version > /dev/null").c_str()), 0);
    EXPECT_EQ(std::system((root + "/sox/sox --version > /dev/null").c_str()), 0);

    // A new Installer is made for each plugin, so no object is carried over from the base run and
    // the plugins build on what is in root.
    for (const char* plugin : {"qwen", "whisper"}) {
        auto in = Installer::New(manifest, ai, root, nullptr);
        ASSERT_TRUE(in) << in.error().message();
        auto s = (*in)->RunPlugin(Context::background(), "cpu", plugin);
        ASSERT_TRUE(s) << plugin << ": " << s.error().message();
    }

    auto installed = ParseInstalledManifest(ot::readFile(root + "/runtime_manifest.json"));
    ASSERT_TRUE(installed) << installed.error().message();
    // Exactly two entries shows that the second plugin run kept the entry of the first.
    ASSERT_EQ(installed->Plugins.size(), 2u);
    EXPECT_EQ(installed->Plugins.at("qwen").Python, root + "/venv_qwen/bin/python");
    EXPECT_EQ(installed->Plugins.at("qwen").Entry, "tts_service.py");
    EXPECT_EQ(installed->Plugins.at("qwen").Port, 12804);
    EXPECT_EQ(installed->Plugins.at("whisper").Python, root + "/venv_whisper/bin/python");
    EXPECT_EQ(installed->Plugins.at("whisper").Entry, "whisper_service.py");
    EXPECT_EQ(installed->Plugins.at("whisper").Port, 12805);

    // The venvs see only their own packages; the services still find Debian's pocketsphinx.
    std::string probe = installed->Plugins.at("whisper").Python + " -c \"import sys; sys.path.insert(0, '" + root +
                        "/services'); from voicesvc import stt; stt.import_pocketsphinx()\"";
    EXPECT_EQ(std::system(probe.c_str()), 0) << probe;
    std::string preload =
        "cd " + root + "/services && " + installed->Plugins.at("qwen").Python + " preload_models.py > /dev/null";
    // The script is named relative to services, hence the cd; && keeps Python from starting if
    // that folder is absent.
    EXPECT_EQ(std::system(preload.c_str()), 0);
}
