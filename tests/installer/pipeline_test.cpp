/*
 * Runs the installer against a made-up AI-source folder inside a temporary directory and checks
 * the events it publishes, the errors it returns and the files it leaves. A test edits the JSON
 * manifest, asks the fixture for an installer, which saves that manifest to disk first, and then
 * does a base or a plugin run. The install directory lives as long as the fixture, so a later run
 * builds on what an earlier one left, and a plugin run that makes a venv needs a base run that
 * installed Python. Further tests call the pip, venv, log and lookup helpers directly, with shell
 * scripts or empty files in place of real binaries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "installer/archive_maker.h"
#include "installer/installer.h"
#include "installer/stub_server.h"
#include "support/testing.h"
#include "system/environment.h"

using namespace orvane;
using namespace orvane::installer;
namespace ot = orvane::testing;
namespace fs = std::filesystem;

namespace {

// Used both as the key of the platform and bundle tables in the manifest and in the expected
// "platform=" log line, so the two agree on whatever platform the tests are built for.
const std::string kPlatform = kPlatformKey;

// Keeps the published events in order of arrival. The mutex is needed because the cancellation
// test polls events() from a second thread while RunPip is publishing.
class RecordingPublisher : public Publisher {
public:
    void Publish(const Context&, const Event& e) override {
        std::lock_guard lk(mu_);
        events_.push_back(e);
    }
    // Returns a copy made under the lock, so callers can loop over it while more events arrive.
    // Each call is a new snapshot.
    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Takes its snapshot through events() and must not lock mu_ itself, because std::mutex is not
    // recursive and a second lock on the same thread would be undefined behaviour.
    std::vector<Event> of(const std::string& step, const std::string& status) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.Step == step && e.State == status) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

// Prints each event in the brace form of the expected lists below, so the output of a failed
// comparison can be held against them line by line.
std::string describe(const std::vector<Event>& events) {
    std::string s;
    for (const auto& e : events) {
        s += fmt::format("{{{}, {}, {}, \"{}\", \"{}\"}}\n", e.Step, e.State, e.Progress, e.Message, e.LogLine);
    }
    return s;
}

// Goes through a vector so that the result is a JSON array whatever the length. A bare {} in an
// nlohmann initializer becomes null, and a list of string pairs can turn into an object;
// jsonList({}) gives [].
nlohmann::json jsonList(const std::vector<std::string>& v) { return nlohmann::json(v); }

// An AI-source folder as the application ships it, with bundles made here: the Python bundle's
// interpreter is a small script that hands over to the system's python3.11.
class Runtime {
public:
    // The members are built before this body runs, so ai() can already use dir. The tree has to
    // match the relative names in the manifest: bundles are looked up under runtime/bundles,
    // requirement lists under runtime, and service entries under services.
    Runtime() {
        fs::create_directories(ai("installer/manifest"));
        fs::create_directories(ai("runtime/bundles"));
        fs::create_directories(ai("runtime/requirements"));
        fs::create_directories(ai("services/qwen"));
        fs::create_directories(ai("services/whisper"));
        fs::create_directories(ai("services/common"));
        ot::writeFile(ai("services/qwen/server.py"), "print('qwen')\n");
        ot::writeFile(ai("services/whisper/server.py"), "print('whisper')\n");
        ot::writeFile(ai("services/common/__init__.py"), "");
        ot::writeFile(ai("runtime/requirements/empty.txt"), "# nothing to install offline\n");
        ot::writeFile(ai("runtime/requirements/missing.txt"), "orvane-package-that-does-not-exist==1.0\n");
        // The script passes its arguments on unchanged with "$@" and replaces itself through exec,
        // so exit status and output are those of the system interpreter. Mode 0755 matters, since
        // the unpacked file is executed to create the venv.
        ot::makeArchive(ai("runtime/bundles/python311.tar.gz"),
                        {{"bin/", "", ot::ArchiveItem::dir, 0755},
                         {"bin/python3", "#!/bin/sh\nexec /usr/bin/python3.11 \"$@\"\n", ot::ArchiveItem::file, 0755},
                         {"lib/README", "bundle"}});
        // One bundle is a zip and the next a tar.gz, so the base run in InstallerRealPython
        // unpacks both formats.
        ot::makeArchive(ai("runtime/bundles/ffmpeg.zip"), {{"ffmpeg", "#!/bin/sh\n", ot::ArchiveItem::file, 0755}});
        ot::makeArchive(ai("runtime/bundles/sox.tar.gz"), {{"sox", "#!/bin/sh\n", ot::ArchiveItem::file, 0755}});
        // A complete manifest with both step lists empty; each test fills in the steps it wants.
        // The whisper plugin has only a cpu requirement list, which the last part of
        // InstallerRealPython relies on. With --no-index pip consults no package index, which
        // keeps the runs offline.
        manifest = {
            {"runtime_version", "1.0.0"},
            {"ffmpeg_required", true},
            {"platforms", {{kPlatform, {{"ffmpeg_bundle", "ffmpeg.zip"}, {"sox_bundle", "sox.tar.gz"}}}}},
            {"python_bundles", {{"3.11", {{kPlatform, "python311.tar.gz"}}}}},
            {"plugins",
             {{"qwen",
               {{"python", "3.11"},
                {"venv_path", "venv_qwen"},
                {"requirements",
                 {{"cpu", jsonList({"requirements/empty.txt"})}, {"gpu", jsonList({"requirements/empty.txt"})}}},
                {"service", {{"entry", "qwen/server.py"}, {"port", ot::StubServer::refusedPort()}}}}},
              {"whisper",
               {{"python", "3.11"},
                {"venv_path", "venv_whisper"},
                {"requirements", {{"cpu", jsonList({"requirements/empty.txt"})}}},
                {"service", {{"entry", "whisper/server.py"}, {"port", ot::StubServer::refusedPort()}}}}}}},
            {"pip", {{"upgrade", false}, {"version", "99.0"}, {"flags", jsonList({"--no-index"})}}},
            {"base_install_steps", jsonList({})},
            {"plugin_install_steps", jsonList({})},
        };
    }
    std::string ai(const std::string& rel) const { return dir.file("ai/" + rel); }
    // An empty rel gives the root without a trailing slash. Paths are compared as text, for
    // example in the "created " log line for the root, so "install/" would not match.
    std::string install(const std::string& rel = "") const {
        return rel.empty() ? dir.file("install") : dir.file("install/" + rel);
    }
    // Saves the manifest as it stands now and loads an installer from that file, so an edit to the
    // manifest member counts from the next call on. The install directory is not reset between
    // calls. pub must outlive the installer when events are published to it.
    std::unique_ptr<Installer> installer(Publisher* pub) {
        std::string path = ai("installer/manifest/runtime.json");
        ot::writeFile(path, manifest.dump(2));
        auto in = Installer::New(path, dir.file("ai"), install(), pub);
        // Throws because gtest's ASSERT macros work only in functions returning void; gtest
        // reports the exception as a failure of the running test.
        if (!in) throw std::runtime_error(in.error().message());
        return std::move(*in);
    }

    ot::TempDir dir;
    nlohmann::json manifest;
};

// Pins the whole event stream of a base run, including order and progress. The empty profile
// passed to Run must end up as "cpu" in the installed manifest.
TEST(InstallerRun, ShortStepListPublishesItsEventsInOrder) {
    Runtime rt;
    rt.manifest["base_install_steps"] =
        jsonList({"detect_platform", "prepare_directories", "install_services", "write_runtime_manifest"});
    RecordingPublisher pub;
    auto in = rt.installer(&pub);
    ASSERT_OK(in->Run(Context::background(), "", true));

    // Two sources mix here. The loop publishes the "running" event without a message and the
    // "completed" one, with progress 100 * position / count, so four steps give 25, 50, 75 and
    // 100. The step publishes the events between them with numbers of its own, so progress can
    // fall: install_services reports 92 and then completes at 75. The manifest step names its own
    // event write_manifest, not write_runtime_manifest.
    std::vector<Event> want = {
        {"detect_platform", "running", 25, "", ""},
        {"detect_platform", "running", 0, "Detecting system platform", ""},
        {"detect_platform", "log", 0, "", "platform=" + kPlatform},
        {"detect_platform", "completed", 25, "✔ done", ""},
        {"prepare_directories", "running", 50, "", ""},
        {"prepare_directories", "running", 5, "Preparing runtime directories", ""},
        {"prepare_directories", "log", 5, "", "created " + rt.install()},
        {"prepare_directories", "log", 5, "", "created " + rt.install("python311")},
        {"prepare_directories", "log", 5, "", "created " + rt.install("ffmpeg")},
        {"prepare_directories", "log", 5, "", "created " + rt.install("logs")},
        {"prepare_directories", "completed", 50, "✔ done", ""},
        {"install_services", "running", 75, "", ""},
        {"install_services", "running", 91, "Installing AI services", ""},
        {"install_services", "log", 92, "", "copied common/__init__.py"},
        {"install_services", "log", 92, "", "copied qwen/server.py"},
        {"install_services", "log", 92, "", "copied whisper/server.py"},
        {"install_services", "completed", 75, "✔ done", ""},
        {"write_runtime_manifest", "running", 100, "", ""},
        {"write_manifest", "running", 88, "Saving runtime configuration", ""},
        {"write_runtime_manifest", "completed", 100, "✔ done", ""},
    };
    EXPECT_EQ(pub.events(), want) << describe(pub.events());
    EXPECT_EQ(ot::readFile(rt.install("services/qwen/server.py")), "print('qwen')\n");
    auto installed = ParseInstalledManifest(ot::readFile(rt.install("runtime_manifest.json")));
    ASSERT_OK(installed);
    EXPECT_EQ(installed->TorchProfile, "cpu");
    EXPECT_TRUE(installed->Plugins.empty());
    EXPECT_TRUE(fs::is_directory(rt.install("logs")));
    // prepare_directories makes folders for Python, ffmpeg and logs but none for sox, so without
    // the install_sox step that folder must not appear.
    EXPECT_FALSE(fs::exists(rt.install("sox")));
}

TEST(InstallerRun, LoopProgressAndUnknownSteps) {
    // Progress is cut down to a whole number, so three steps give 33, 66 and 100. Plugin steps run
    // and count towards the total only when baseOnly is false: one base and one plugin step give
    // 50 and 100, but 100 alone with baseOnly set. An unknown name ends the run when it is
    // reached, after the steps before it have completed.
    struct Case {
        std::vector<std::string> base, plugin;
        bool baseOnly;
        std::vector<int> progress;  // of the loop's "completed" events
        std::string error;
    } cases[] = {
        {{"detect_platform", "detect_platform", "detect_platform"}, {}, true, {33, 66, 100}, ""},
        {{"detect_platform"}, {"detect_platform"}, false, {50, 100}, ""},
        {{"detect_platform"}, {"detect_platform"}, true, {100}, ""},
        {{}, {}, true, {}, ""},
        {{"detect_platform", "bogus", "detect_platform"}, {}, true, {33}, "unknown install step: bogus"},
    };
    for (const auto& c : cases) {
        Runtime rt;
        rt.manifest["base_install_steps"] = jsonList(c.base);
        rt.manifest["plugin_install_steps"] = jsonList(c.plugin);
        RecordingPublisher pub;
        auto s = rt.installer(&pub)->Run(Context::background(), "cpu", c.baseOnly);
        EXPECT_EQ(s ? "" : s.error().message(), c.error);
        std::vector<int> got;
        for (const auto& e : pub.of("detect_platform", "completed")) got.push_back(e.Progress);
        EXPECT_EQ(got, c.progress) << describe(pub.events());
        // An unknown step is reported through the returned error alone; no event may carry its
        // name.
        for (const auto& e : pub.events()) EXPECT_NE(e.Step, "bogus");
    }
}

TEST(InstallerRun, FailingStepReportsAndStops) {
    Runtime rt;
    rt.manifest["base_install_steps"] = jsonList({"detect_platform", "install_sox", "install_services"});
    // No sox.tgz is ever written, yet the expected error is about the format and not about a
    // missing file, so the extension has to be judged before the archive is opened.
    rt.manifest["platforms"][kPlatform]["sox_bundle"] = "sox.tgz";
    RecordingPublisher pub;
    auto s = rt.installer(&pub)->Run(Context::background(), "cpu", true);
    ASSERT_FALSE(s);
    std::string cause = "unsupported archive format: " + rt.ai("runtime/bundles/sox.tgz");
    // The returned error has the step name in front, while the "failed" event holds the bare
    // cause, since the event already names its step. Its progress is that of the second of three
    // steps, 200 / 3 cut down to 66.
    EXPECT_EQ(s.error().message(), "install_sox: " + cause);
    auto failed = pub.of("install_sox", "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Message, cause);
    EXPECT_EQ(failed[0].Progress, 66);
    EXPECT_TRUE(pub.of("install_services", "running").empty());
}

TEST(InstallerRun, HealthcheckFailsOnlyForAServerError) {
    Runtime rt;
    ot::StubServer unavailable(503);
    // The status alone decides: a 503 whose body never comes fails just the same.
    ot::StubServer unavailableStalled(503, ot::StubServer::Body::stalled);
    rt.manifest["base_install_steps"] = jsonList({"healthcheck"});
    RecordingPublisher pub;
    // Both services still have the ports from refusedPort() here, and the run must succeed: a
    // service that is not up does not fail the health check.
    ASSERT_OK(rt.installer(&pub)->Run(Context::background(), "cpu", true));
    for (auto* server : {&unavailable, &unavailableStalled}) {
        // Only whisper is pointed at the stub server; qwen keeps its refused port, so the error
        // must come from the 503.
        rt.manifest["plugins"]["whisper"]["service"]["port"] = server->port();
        auto s = rt.installer(&pub)->Run(Context::background(), "cpu", true);
        EXPECT_ERROR(s, "healthcheck: healthcheck unhealthy: http://127.0.0.1:" + std::to_string(server->port()) +
                            "/health status=503");
    }
}

TEST(InstallerRunPlugin, RefusalsBeforeAndDuringTheSteps) {
    Runtime rt;
    rt.manifest["plugin_install_steps"] = jsonList({"install_services", "install_python", "create_venv"});
    RecordingPublisher pub;
    // The plugin name is checked before the first step, so a wrong one leaves no events at all.
    auto notFound = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "nope");
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().message(), "plugin not found: nope");
    EXPECT_TRUE(pub.events().empty());

    auto unknown = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "qwen");
    ASSERT_FALSE(unknown);
    // install_python is valid in a base run but not in a plugin run. This error has no step
    // prefix, and the files copied by the earlier install_services step stay in place, as there is
    // no roll-back.
    EXPECT_EQ(unknown.error().message(), "unknown plugin step: install_python");
    EXPECT_TRUE(fs::exists(rt.install("services/qwen/server.py")));

    // No base run yet: there is no interpreter to make the venv with.
    rt.manifest["plugin_install_steps"] = jsonList({"create_venv"});
    pub.clear();
    auto noPython = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "qwen");
    ASSERT_FALSE(noPython);
    EXPECT_EQ(noPython.error().message(), "create_venv: python binary not set for qwen");
    ASSERT_EQ(pub.of("create_venv", "failed").size(), 1u);
    EXPECT_EQ(pub.of("create_venv", "failed")[0].Message, "python binary not set for qwen");

    // The interpreter is still missing as well, so this also fixes the order of the checks: an
    // unsupported version is reported ahead of an unset binary.
    rt.manifest["plugins"]["qwen"]["python"] = "3.10";
    auto version = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "qwen");
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message(), "create_venv: unsupported python version for qwen: 3.10");

    // qwen still asks for Python 3.10 here, but install_requirements is expected to complain about
    // the missing venv instead.
    rt.manifest["plugin_install_steps"] = jsonList({"install_requirements"});
    auto noVenv = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "qwen");
    ASSERT_FALSE(noVenv);
    EXPECT_EQ(noVenv.error().message(), "install_requirements: venv not found for qwen");

    rt.manifest["plugin_install_steps"] = jsonList({"cleanup_venvs"});
    auto noVenvDir = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "whisper");
    ASSERT_FALSE(noVenvDir);
    // Only the start is compared, up to the path and colon; the rest of the message is left open.
    EXPECT_TRUE(noVenvDir.error().message().starts_with("cleanup_venvs: cleanup failed for " +
                                                        rt.install("venv_whisper") + ": "))
        << noVenvDir.error().message();
}

// The whole offline installation with the real interpreter: base run, then plugin runs that
// create a venv, drive pip, merge the installed manifest and clean the venv.
TEST(InstallerRealPython, BaseRunThenPluginRuns) {
    if (!fs::exists("/usr/bin/python3.11")) GTEST_SKIP() << "python3.11 missing";
    Runtime rt;
    // The order matters: install_python has to come before any plugin run, because create_venv
    // uses the interpreter it unpacks.
    rt.manifest["base_install_steps"] =
        jsonList({"detect_platform", "prepare_directories", "install_python", "install_ffmpeg", "install_sox",
                  "install_services", "write_runtime_manifest", "healthcheck"});
    rt.manifest["plugin_install_steps"] = jsonList({"create_venv", "upgrade_pip", "install_requirements",
                                                    "install_services", "write_runtime_manifest", "cleanup_venvs"});
    RecordingPublisher pub;
    auto base = rt.installer(&pub)->Run(Context::background(), "cpu", true);
    ASSERT_OK(base) << base.error().message() << "\n" << describe(pub.events());
    EXPECT_TRUE(fs::exists(rt.install("python311/bin/python3")));
    EXPECT_TRUE(fs::exists(rt.install("ffmpeg/ffmpeg")));
    EXPECT_TRUE(fs::exists(rt.install("sox/sox")));
    auto python = pub.of("install_python", "log");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(python[0].LogLine, "python311=" + rt.install("python311/bin/python3"));
    EXPECT_TRUE(ParseInstalledManifest(ot::readFile(rt.install("runtime_manifest.json")))->Plugins.empty());

    // Left-overs that the clean-up must remove, and look-alikes it must keep.
    std::string pkg = rt.install("venv_qwen/lib/python3.11/site-packages/pkg");
    for (const auto* f : {"tests/t.py", "test/t.py", "pytest/keep.py", "mod.py", "mod.pyc",
                          "__pycache__/mod.cpython-311.pyc", "testing/keep.py"}) {
        fs::create_directories(fs::path(pkg + "/" + f).parent_path());
        ot::writeFile(pkg + "/" + f, "x");
    }

    // The version is blanked when the upgrade is turned on, because with --no-index pip could not
    // fetch a release 99.0.
    rt.manifest["pip"]["upgrade"] = true;
    rt.manifest["pip"]["version"] = "";
    pub.clear();
    auto qwen = rt.installer(&pub)->RunPlugin(Context::background(), "gpu", "qwen");
    ASSERT_OK(qwen) << qwen.error().message() << "\n" << describe(pub.events());

    std::string venvPython = rt.install("venv_qwen/bin/python");
    EXPECT_EQ(pub.of("create_venv", "log").at(0).LogLine, "qwen python=" + venvPython);
    // Index 0 is the loop's own "running" event with an empty message; the step's message comes
    // second.
    EXPECT_EQ(pub.of("upgrade_pip", "running").at(1).Message, "Upgrading pip (qwen)");
    EXPECT_FALSE(pub.of("upgrade_pip", "log").empty());
    auto req = pub.of("install_requirements", "log");
    // The first and last lines come from the installer and the ones between from pip, whose
    // wording and number vary, so only a lower bound is checked. pip's lines must carry the same
    // progress as the installer's two.
    ASSERT_GE(req.size(), 2u);
    EXPECT_EQ(req.front().LogLine, "installing qwen → " + rt.ai("runtime/requirements/empty.txt"));
    EXPECT_EQ(req.back().LogLine, "✔ qwen completed");
    for (const auto& e : req) EXPECT_EQ(e.Progress, 80);
    EXPECT_EQ(pub.of("cleanup_venvs", "log").at(0).LogLine, "cleaned " + rt.install("venv_qwen"));

    auto installed = ParseInstalledManifest(ot::readFile(rt.install("runtime_manifest.json")));
    ASSERT_OK(installed);
    // The plugin run used "gpu", but merging adds only the plugin's entry and leaves the profile
    // of the base run.
    EXPECT_EQ(installed->TorchProfile, "cpu");  // the base run's header stays
    ASSERT_EQ(installed->Plugins.size(), 1u);
    EXPECT_EQ(installed->Plugins.at("qwen").Python, venvPython);
    EXPECT_EQ(installed->Plugins.at("qwen").Entry, "qwen/server.py");

    // Directories are matched by their exact name: "test" and "tests" go, while "testing" and
    // "pytest" stay although they contain the same word.
    EXPECT_FALSE(fs::exists(pkg + "/tests"));
    EXPECT_FALSE(fs::exists(pkg + "/test"));
    EXPECT_FALSE(fs::exists(pkg + "/__pycache__"));
    EXPECT_FALSE(fs::exists(pkg + "/mod.pyc"));
    EXPECT_TRUE(fs::exists(pkg + "/pytest/keep.py"));
    EXPECT_TRUE(fs::exists(pkg + "/testing/keep.py"));
    EXPECT_TRUE(fs::exists(pkg + "/mod.py"));
    // Walks the whole venv, so caches belonging to pip itself count too. It has to come before the
    // pip call below, since running Python may write new __pycache__ folders.
    for (auto& e : fs::recursive_directory_iterator(rt.install("venv_qwen"))) {
        EXPECT_NE(e.path().filename(), "__pycache__") << e.path();
        EXPECT_NE(e.path().extension(), ".pyc") << e.path();
    }
    // The venv still works after the clean-up.
    EXPECT_EQ(std::system((venvPython + " -m pip --version > /dev/null").c_str()), 0);

    // A requirement that cannot be found offline: pip's own words reach the log first.
    rt.manifest["plugins"]["qwen"]["requirements"]["cpu"] = jsonList({"requirements/missing.txt"});
    // The venv from the previous run is still there and the full step list runs over it again.
    // With the upgrade off, the first pip failure comes from the requirement list.
    rt.manifest["pip"]["upgrade"] = false;
    pub.clear();
    auto failing = rt.installer(&pub)->RunPlugin(Context::background(), "cpu", "qwen");
    ASSERT_FALSE(failing);
    std::string path = rt.ai("runtime/requirements/missing.txt");
    // Each layer adds its part in front: pip's exit status, then the requirement file, then the
    // step. The "failed" event checked below has the same text without the step name.
    EXPECT_EQ(failing.error().message(),
              "install_requirements: install requirements " + path + ": pip failed: exit status 1");
    bool sawPip = false;
    for (const auto& e : pub.of("install_requirements", "log"))
        sawPip |= e.LogLine.find("orvane-package-that-does-not-exist") != std::string::npos;
    EXPECT_TRUE(sawPip) << describe(pub.events());
    EXPECT_EQ(pub.of("install_requirements", "failed").at(0).Message,
              "install requirements " + path + ": pip failed: exit status 1");

    // gpu with only a cpu list.
    pub.clear();
    // create_venv has to run first, because whisper has no venv yet and install_requirements would
    // otherwise stop with "venv not found".
    rt.manifest["plugin_install_steps"] = jsonList({"create_venv", "install_requirements"});
    auto gpu = rt.installer(&pub)->RunPlugin(Context::background(), "gpu", "whisper");
    ASSERT_FALSE(gpu);
    EXPECT_EQ(gpu.error().message(), "install_requirements: no requirements defined for whisper (gpu)");
}

// The commands themselves, with small stand-ins for the venv's interpreter.
class CommandsTest : public ::testing::Test {
protected:
    // The pip file is empty and never run. RunPip takes its path but starts the python next to it
    // with -m pip, so the script written by python() receives the command.
    void SetUp() override {
        rt.manifest["pip"]["flags"] = jsonList({"--no-index"});
        in = rt.installer(&pub);
        fs::create_directories(dir.file("venv/bin"));
        ot::writeFile(dir.file("venv/bin/pip"), "");
    }
    void python(const std::string& body) {
        ot::writeFile(dir.file("venv/bin/python"), "#!/bin/sh\n" + body);
        fs::permissions(dir.file("venv/bin/python"), fs::perms::owner_all);
    }
    ot::TempDir dir;
    Runtime rt;
    RecordingPublisher pub;
    // Declared last so that it is destroyed first, while the publisher it was given still exists.
    std::unique_ptr<Installer> in;
};

TEST_F(CommandsTest, PipGetsItsArgumentsThenTheFlags) {
    python("echo \"$@\"; echo to-stderr >&2\n");
    // The temporary installer lives until the end of this full expression, which covers the whole
    // RunPip call that uses its pip settings.
    auto s = RunPip(Context::background(), dir.file("venv/bin/pip"), *in, "install_requirements", 55,
                    rt.installer(nullptr)->Manifest().Pip, {"install", "--prefer-binary", "-r", "/r.txt"});
    ASSERT_OK(s) << s.error().message();
    // The command writes to stdout and stderr, and how the text is split into events is not fixed,
    // so the lines are joined and searched instead of counted.
    std::string all;
    for (const auto& e : pub.events()) {
        EXPECT_EQ(e.Step, "install_requirements");
        EXPECT_EQ(e.State, "log");
        EXPECT_EQ(e.Progress, 55);
        all += e.LogLine + "\n";
    }
    EXPECT_NE(all.find("-m pip install --prefer-binary -r /r.txt --no-index"), std::string::npos) << all;
    EXPECT_NE(all.find("to-stderr"), std::string::npos) << all;
}

TEST_F(CommandsTest, PipFailureKeepsTheOutputSeenSoFar) {
    python("echo 'Collecting something'; exit 3\n");
    auto s = RunPip(Context::background(), dir.file("venv/bin/pip"), *in, "upgrade_pip", 21, {}, {"install"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "pip failed: exit status 3");
    ASSERT_EQ(pub.events().size(), 1u);
    EXPECT_EQ(pub.events()[0].LogLine, "Collecting something");

    // There is no interpreter in that directory, so the command cannot start. The error keeps the
    // same prefix as a non-zero exit, and the remainder is left open.
    auto missing = RunPip(Context::background(), dir.file("nowhere/bin/pip"), *in, "upgrade_pip", 21, {}, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("pip failed: ")) << missing.error().message();
}

TEST_F(CommandsTest, CancellingTheRunKillsTheCommand) {
    // exec makes sleep take over the shell's process, so killing the command ends sleep itself and
    // leaves no child holding the output pipe open.
    python("echo started; exec sleep 60\n");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Waits for the first event, so that the cancel hits a command that is already running. The
    // wait ends after at most about 400 * 25 ms = 10 s, and then it cancels anyway, so the test
    // cannot hang here.
    std::thread canceller([&, cancel = cancel] {
        for (int i = 0; i < 400 && pub.events().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto s = RunPip(ctx, dir.file("venv/bin/pip"), *in, "install_requirements", 80, {}, {"install"});
    // Joined before the first ASSERT: a failed one returns from the function, and destroying a
    // thread that is still joinable calls std::terminate.
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(Errc::cancelled)) << s.error().message();
    // The limit lies above the canceller's 10 s wait and well below the 60 s sleep, so passing
    // means the command was cut short and did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

    python("exec sleep 60\n");
    auto [ctx2, cancel2] = Context::withCancel(Context::background());
    // CreateVenv takes no installer and publishes nothing to wait for, so a fixed delay gives the
    // command time to start.
    std::thread later([cancel2 = cancel2] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel2();
    });
    auto v = CreateVenv(ctx2, dir.file("venv/bin/python"), dir.file("v"));
    later.join();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with("create venv failed: ")) << v.error().message();
}

TEST_F(CommandsTest, CreateVenvFailureCarriesTheOutput) {
    // The interpreter is called with -m venv and the target, so $3 is the venv directory. The
    // command's output is added to the error unchanged, including the final newline.
    python("echo \"cannot make $3\"; exit 2\n");
    auto s = CreateVenv(Context::background(), dir.file("venv/bin/python"), dir.file("v"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "create venv failed: exit status 2: cannot make " + dir.file("v") + "\n");
}

TEST_F(CommandsTest, LogWriterTrimsChunksAndDropsBlankOnes) {
    LogWriter w(Context::background(), *in, "install_requirements", 46);
    // Write returns the full size of what it was given, even if it trims or drops some of it: two
    // lines of 13 bytes give 26, and the blank chunk below still gives 5. A chunk becomes one
    // event and is not split into lines.
    EXPECT_EQ(w.Write("Collecting a\nCollecting b\n"), 26u);
    EXPECT_EQ(w.Write(" \r\n\t "), 5u);
    // Text without a newline is published at once and not held back for the rest of its line.
    EXPECT_EQ(w.Write("  partial line"), 14u);
    auto events = pub.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{"install_requirements", "log", 46, "", "Collecting a\nCollecting b"}));
    EXPECT_EQ(events[1].LogLine, "partial line");
}

// Each case creates the listed files and expects one path. A python at the top wins over
// bin/python3, that over bin/python3.11, and a nested python/bin/python3 is found as well. pip and
// python2 do not count. The files are empty, so only their names can decide.
TEST(FindPythonBinary, FirstMatchWins) {
    struct Case {
        std::vector<std::string> files;
        std::string want;  // relative; empty: not found
    } cases[] = {
        {{"python", "bin/python3"}, "python"},
        {{"bin/python3.11", "bin/python3", "bin/pip"}, "bin/python3"},
        {{"bin/python3.11", "bin/pip3"}, "bin/python3.11"},
        {{"python/bin/python3", "lib/x"}, "python/bin/python3"},
        {{"bin/pip", "bin/python2"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        ot::TempDir dir;
        for (const auto& f : c.files) {
            fs::create_directories(fs::path(dir.file(f)).parent_path());
            ot::writeFile(dir.file(f), "");
        }
        auto found = FindPythonBinary(dir.path());
        if (c.want.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(), "python binary not found in " + dir.path());
        } else {
            ASSERT_OK(found) << c.want;
            EXPECT_EQ(*found, dir.file(c.want));
        }
    }
}

TEST(FindVenvPythonPip, NeedsBoth) {
    ot::TempDir dir;
    // python is checked before pip, so with both missing the error is about python. Empty files
    // are enough for success, so the lookup tests for presence and does not run either one.
    auto none = FindVenvPythonPip(dir.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "venv python not found: stat " + dir.file("bin/python") + ": No such file or directory");
    fs::create_directories(dir.file("bin"));
    ot::writeFile(dir.file("bin/python"), "");
    auto noPip = FindVenvPythonPip(dir.path());
    ASSERT_FALSE(noPip);
    EXPECT_TRUE(noPip.error().message().starts_with("venv pip not found: ")) << noPip.error().message();
    ot::writeFile(dir.file("bin/pip"), "");
    auto both = FindVenvPythonPip(dir.path());
    ASSERT_OK(both);
    EXPECT_EQ(both->first, dir.file("bin/python"));
    EXPECT_EQ(both->second, dir.file("bin/pip"));
}

}  // namespace
