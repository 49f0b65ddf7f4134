// The whole bring-up through the real executable: a small runtime whose Python bundle hands over
// to Debian's python3.11, fake services, and the events a browser would see.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "installer/archive_maker.h"
#include "osexec/osexec.h"
#include "service_engine/engine_rig.h"
#include "support/app_process.h"
#include "support/migrated_db.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
using orvane::testing::waitFor;
using orvane::testing::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One run of the executable in development mode inside the folder, with its event stream.
class AppRun {
public:
    explicit AppRun(const std::string& folder) : app_(folder, {.env = {}, .prelude = {}, .devFolder = folder}) {
        events_ = std::thread([this, port = app_.port(), token = app_.token()] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_read_timeout(120, 0);
            cli.Get("/bridge/events", {{"X-Orvane-Token", token}}, [this](const char* data, size_t n) {
                std::lock_guard lk(mu_);
                sse_.append(data, n);
                return true;
            });
        });
    }
    // The stream ends only when the process does.
    ~AppRun() {
        if (events_.joinable()) {
            app_.kill9();
            events_.join();
        }
    }

    // Payloads seen on the channel so far.
    std::vector<json> events(const std::string& channel) {
        std::lock_guard lk(mu_);
        std::vector<json> out;
        std::string marker = "event: " + channel + "\ndata: ";
        for (std::size_t at = sse_.find(marker); at != std::string::npos; at = sse_.find(marker, at + 1)) {
            std::size_t start = at + marker.size();
            out.push_back(json::parse(sse_.substr(start, sse_.find('\n', start) - start)));
        }
        return out;
    }
    std::string err() const { return app_.err(); }
    osexec::ExitStatus terminate() {
        auto status = app_.terminate();
        events_.join();
        return status;
    }

private:
    orvane::testing::AppProcess app_;
    std::mutex mu_;
    std::string sse_;
    std::thread events_;
};

}  // namespace

TEST(BringUp, FirstStartInstallsAndStartsServicesSecondSkipsInstallNoOrphanLeft) {
    if (!fs::exists(orvane::testing::kPython)) GTEST_SKIP() << "python3.11 missing";
    orvane::testing::EngineRig services(
        std::vector<std::string>{});  // only for its fake service scripts and state files
    std::string root = services.dir.file("app");
    auto at = [&](const std::string& rel) { return root + "/" + rel; };
    fs::create_directories(at("ai/installer/manifest"));
    fs::create_directories(at("ai/runtime/bundles"));
    fs::create_directories(at("workspace"));
    for (const char* name : {"qwen", "whisper"}) {
        services.ports[name] = orvane::testing::freePort();
        services.writeService(name, at("ai/services"));
    }
    namespace ot = orvane::testing;
    ot::makeArchive(at("ai/runtime/bundles/python311.tar.gz"),
                    {{"bin/", "", ot::ArchiveItem::dir, 0755},
                     {"bin/python3", "#!/bin/sh\nexec /usr/bin/python3.11 \"$@\"\n", ot::ArchiveItem::file, 0755}});
    ot::makeArchive(at("ai/runtime/bundles/ffmpeg.zip"), {{"ffmpeg", "#!/bin/sh\n", ot::ArchiveItem::file, 0755}});
    ot::makeArchive(at("ai/runtime/bundles/sox.tar.gz"), {{"sox", "#!/bin/sh\n", ot::ArchiveItem::file, 0755}});
    auto plugin = [&](const char* name) {
        return json{{"python", "3.11"},
                    {"venv_path", std::string("venv_") + name},
                    {"requirements", {{"cpu", json::array()}, {"gpu", json::array()}}},
                    {"service", {{"entry", std::string(name) + "/server.py"}, {"port", services.ports[name]}}}};
    };
    json manifest = {
        {"runtime_version", "1.0.0"},
        {"ffmpeg_required", true},
        {"platforms", {{"linux-amd64", {{"ffmpeg_bundle", "ffmpeg.zip"}, {"sox_bundle", "sox.tar.gz"}}}}},
        {"python_bundles", {{"3.11", {{"linux-amd64", "python311.tar.gz"}}}}},
        {"plugins", {{"qwen", plugin("qwen")}, {"whisper", plugin("whisper")}}},
        {"pip", {{"upgrade", false}, {"flags", json::array()}}},
        {"base_install_steps",
         {"detect_platform", "prepare_directories", "install_python", "create_venv", "install_ffmpeg", "install_sox",
          "install_services", "write_runtime_manifest"}},
        {"plugin_install_steps", json::array()},
    };
    writeFile(at("ai/installer/manifest/runtime.json"), manifest.dump(2));
    {
        // Both plugins installed and enabled before the first start, as after the user installed them.
        auto db = ot::openMigratedDatabase(at("workspace/voice_cloner.db"));
        ASSERT_TRUE(db);
        for (const char* name : {"qwen", "whisper"}) {
            ASSERT_TRUE(
                db->exec("UPDATE plugins SET installed = 1, enabled = 1, install_status = 'installed' "
                         "WHERE name = ?",
                         {std::string(name)}));
        }
    }

    std::vector<int> firstPids;
    {
        AppRun first(root);
        ASSERT_TRUE(waitFor([&] { return services.pid("qwen") && services.pid("whisper"); }, 180s)) << first.err();
        ASSERT_TRUE(waitFor([&] { return !first.events("ai_service_status").empty(); }, 30s)) << first.err();
        auto install = first.events("ai_install_event");
        ASSERT_FALSE(install.empty()) << first.err();
        EXPECT_EQ(install.back()["step"], "write_runtime_manifest");
        EXPECT_EQ(install.back()["status"], "completed");
        EXPECT_EQ(install.back()["progress"], 100);
        firstPids = {services.pid("qwen"), services.pid("whisper")};
        auto status = first.terminate();
        EXPECT_EQ(status.code, 0) << status.text() << first.err();
        std::string err = first.err();
        for (const char* line : {"Initializing AI runtime...", "AI runtime ready", "AI services started",
                                 "Stopping AI services...", "AI services stopped"}) {
            EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        }
    }
    for (int pid : firstPids) EXPECT_TRUE(waitFor([&] { return !orvane::testing::alive(pid); }, 5s)) << pid;
    EXPECT_TRUE(fs::exists(at("workspace/runtime/venv_qwen")));

    struct stat before {};
    ASSERT_EQ(::stat(at("workspace/runtime/runtime_manifest.json").c_str(), &before), 0);
    {
        AppRun second(root);
        ASSERT_TRUE(waitFor([&] { return services.starts("qwen") == 2 && services.starts("whisper") == 2; }, 60s))
            << second.err();
        ASSERT_TRUE(waitFor([&] { return !second.events("ai_service_status").empty(); }, 30s)) << second.err();
        EXPECT_TRUE(second.events("ai_install_event").empty());
        firstPids = {services.pid("qwen"), services.pid("whisper")};
        EXPECT_EQ(second.terminate().code, 0) << second.err();
    }
    for (int pid : firstPids) EXPECT_TRUE(waitFor([&] { return !orvane::testing::alive(pid); }, 5s)) << pid;
    struct stat after {};
    ASSERT_EQ(::stat(at("workspace/runtime/runtime_manifest.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}
