#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app/components.h"
#include "db/migrations.h"
#include "media/wav.h"
#include "osexec/osexec.h"
#include "support/migrated_db.h"
#include "support/scripted_service.h"
#include "support/testing.h"

using namespace orvane;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
using json = nlohmann::json;

namespace {

// The facade over real components on a fresh database in a temp folder.
struct Facade {
    // The order of these members matters: they are built from top to bottom, and each initializer
    // uses only members above it. They are destroyed in reverse, so the folder outlives the open
    // database in it.
    TempDir dir;
    Environment env = [this] {
        Environment e;
        e.DataRoot = dir.path();
        e.InstallRoot = dir.file("runtime");
        e.WorkspaceRoot = dir.file("workspace");
        e.RepoAIRoot = dir.file("ai");
        return e;
    }();
    std::unique_ptr<db::Database> db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    Components components{env, *db, workspace};
    std::unique_ptr<shell::Shell> sh = shell::makeShell(shell::ShellMode::browser);
    // Gets a bare pointer to the shell, so sh has to be declared before it and live longer.
    jobs::FrontendPublisher jobPublisher{sh.get()};
    App app = makeApp(components, *sh, jobPublisher);
    // Binding comes last, when app and the shell both exist; before it, call() would find no
    // operation under any of these names.
    Facade() { bindOperations(app, sh->bindings()); }
    Result<json> call(const std::string& name, json args = json::array()) { return sh->bindings().call(name, args); }
};

TEST(ShellOperations, AudioFilePickerAnswersPathsOrNull) {
    TempDir dir;
    std::string script = dir.file("dialogs.json");
    // The answers are used up in order, one for each dialog: two paths, then a cancel. The third
    // call finds none left and must fail, which keeps a cancelled dialog (null) apart from a
    // broken one (an error).
    writeFile(script, R"([{"paths": ["/data/a.wav", "/data/b.mp3"]}, {"cancel": true}])");
    ScopedEnv env("ORVANE_DIALOG_SCRIPT", script.c_str());
    Facade f;
    EXPECT_EQ(*f.call("OpenAudioFilesDialog"), json::array({"/data/a.wav", "/data/b.mp3"}));
    EXPECT_EQ(*f.call("OpenAudioFilesDialog"), json(nullptr));
    auto failed = f.call("OpenAudioFilesDialog");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "dialog script: no answers left");
}

TEST(ShellOperations, UpdateCheckAndURLArguments) {
    httplib::Server server;
    server.Get("/version.json", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"version":"1.3.0","download_url":"https://example.invalid/get"})", "application/json");
    });
    // Binding before the thread starts makes the port known here, so the URL can be built from it.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    // Waits for the accept loop, so that both the update check and the stop() at the end meet a
    // running server.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/version.json";
    {
        ScopedEnv env("ORVANE_UPDATE_URL", url.c_str());
        Facade f;
        auto r = f.call("CheckForUpdate");
        ASSERT_OK(r) << r.error().message();
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(*r, (json{{"version", "1.3.0"}, {"download_url", "https://example.invalid/get"}}));
        // Arguments are counted from 1 in the message, and the type is checked before the text is
        // looked at as a URL.
        auto bad = f.call("OpenURL", json::array({42}));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "OpenURL: argument 1: expected a text, got number");
        // The URL may come from the update server: nothing but a web address reaches the opener.
        for (const char* refused :
             {"file:///etc/passwd", "javascript:alert(1)", "/home/user/run.sh", "", "ftp://example.invalid/x",
              "http://", "https:///path", "http://a b", "smb://host/share", "-h"}) {
            auto r = f.call("OpenURL", json::array({refused}));
            ASSERT_FALSE(r) << refused;
            EXPECT_EQ(r.error().message(), std::string("only http and https URLs can be opened: ") + refused);
        }
        EXPECT_FALSE(f.sh->bindings().has("TestEmitEvent"));
    }
    // listen_after_bind returns only once the server is stopped, so joining first would wait
    // forever.
    server.stop();
    t.join();
}

TEST(SpeechOperations, WhisperTranscribeThroughTheFacade) {
    orvane::testing::ScriptedService whisper("fake_whisper.py");
    ScopedEnv env("ORVANE_WHISPER_URL", whisper.url().c_str());
    Facade f;
    // A recording of a project (only those are transcribed), under a name that is not a WAV's.
    std::filesystem::create_directories(f.env.WorkspaceRoot + "/proj");
    std::string mp3 = f.env.WorkspaceRoot + "/proj/take.mp3";
    // The content is a WAV although the name says mp3. The upload must still be called audio.wav,
    // as checked below, and not take its name from the path.
    writeFile(mp3, media::wavBytes(media::pcmFormat(24000, 1), std::string(4800, '\0')));
    auto text = f.call("WhisperTranscribe", json::array({mp3, ""}));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "hello world");
    auto posts = whisper.posts();
    ASSERT_EQ(posts.size(), 1u);
    // Parts are checked by position: the recording comes first, the language second.
    EXPECT_EQ(posts[0]["parts"][0]["filename"], "audio.wav");
    EXPECT_EQ(posts[0]["parts"][1]["name"], "language");

    // From here the service answers 503 with the body "loading", and that body has to reach the
    // caller inside the error message.
    whisper.setScript({{"routes", {{"/transcribe", {{"status", 503}, {"steps", {{{"send", "loading"}}}}}}}}});
    auto loading = f.call("WhisperTranscribe", json::array({mp3, "en"}));
    ASSERT_FALSE(loading);
    EXPECT_EQ(loading.error().message(), "whisper error: loading");
}

// The real executable in browser mode: the launch line, a call through the bridge, and a
// clean exit with the shutdown hook on each quit signal.
class Entry : public ::testing::TestWithParam<int> {};

TEST_P(Entry, BrowserModeServesAndShutsDownOnQuitSignals) {
    TempDir home;
    // The config folder moves to a temp folder, so the run does not touch the user's own data.
    // Both display variables are emptied, which leads to browser mode without a flag.
    auto env = osexec::mergeEnvironment(osexec::currentEnvironment(),
                                        {"XDG_CONFIG_HOME=" + home.path(), "DISPLAY=", "WAYLAND_DISPLAY=", "VS_DEV="});
    osexec::Command cmd;
    cmd.program = ORVANE_BINARY;
    cmd.args = {"--no-open"};  // no display: browser mode by itself
    cmd.env = env;
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    auto child = osexec::start(cmd);
    ASSERT_OK(child) << child.error().message();
    auto& c = **child;

    std::string out;
    std::smatch m;
    // The line break belongs to the pattern, so a launch line that has arrived only in part does
    // not match yet.
    std::regex line(R"(Orvane is running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
    char buf[4096];
    while (!std::regex_search(out, m, line)) {
        // One read may end in the middle of the line, so the pieces are collected in out. A result
        // of 0 means the child closed its output, and the test fails instead of looping forever.
        ssize_t n = ::read(c.stdoutPipe().get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "no launch line in: " << out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The matches point into out, so out must not change before the port and the token are copied.
    int port = std::stoi(m[1]);
    std::string token = m[2];

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    // An empty argument list shows that the call passed the token check and reached the operation,
    // yet no browser is opened.
    auto res = cli.Post("/bridge/call/OpenURL", {{"X-Orvane-Token", token}}, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"error", "OpenURL: expected 1 argument, got 0"}}));
    auto page = cli.Get("/", {{"X-Orvane-Token", token}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Starting Orvane"), std::string::npos);

    ::kill(c.pid(), GetParam());
    std::string err;
    while (true) {
        // Reads until the child closes its error output, and only then waits for it. The other way
        // round, a child blocked on a full pipe would never end.
        ssize_t n = ::read(c.stderrPipe().get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        err.append(buf, static_cast<std::size_t>(n));
    }
    auto status = c.wait();
    EXPECT_EQ(status.code, 0) << status.text() << "\n" << err;
    EXPECT_NE(err.find("Stopping AI services..."), std::string::npos) << err;
    EXPECT_NE(err.find("AI services stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << "the token leaked into the log";
}

// Runs the whole test once for each signal, with a new child every time.
INSTANTIATE_TEST_SUITE_P(Signals, Entry, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(EntryFailure, ATakenPortEndsWithAnError) {
    httplib::Server holder;
    // Binding is enough to take the port; nothing is ever served. holder stays in scope until the
    // child has ended, so the port is taken throughout.
    int port = holder.bind_to_any_port("127.0.0.1");
    TempDir home;
    osexec::Command cmd;
    cmd.program = ORVANE_BINARY;
    cmd.args = {"--browser", "--no-open", "--port", std::to_string(port)};
    cmd.env = osexec::mergeEnvironment(osexec::currentEnvironment(), {"XDG_CONFIG_HOME=" + home.path(), "VS_DEV="});
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    // A child that did manage to start would go on serving, so the time limit is what ends the
    // test in that case.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(60));
    auto r = osexec::run(ctx, cmd);
    cancel();
    // Only says that the child could be run to its end. Its own failure is in status.code, checked
    // next.
    ASSERT_OK(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1) << r->err;
    EXPECT_NE(r->err.find("Error: bridge server: cannot bind 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << r->err;
}

}  // namespace
