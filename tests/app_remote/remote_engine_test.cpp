// Generation and transcription on remote servers: the whole job machinery with its scheduler, a
// real database, and stand-in GPU servers (tests/fixtures/remote_standin.py) on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/components.h"
#include "client/base64.h"
#include "media/wav.h"
#include "osexec/osexec.h"
#include "support/migrated_db.h"
#include "support/scripted_service.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::ScriptedService;
using orvane::testing::TempDir;

namespace {

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// A loopback port on which nothing listens.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

std::string deadURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

// A proxy's login page answers 200 on every path; it is no server.
json loginPage() { return {{"reply", {{"content_type", "text/html"}, {"body", "<html>Sign in</html>"}}}}; }

service::RemoteTimings fastRemote() {
    service::RemoteTimings t;
    t.requestTimeout = 10s;
    t.setAside = 30s;
    t.healthTimeout = 2s;
    return t;
}

// The job machinery over a fresh folder, its scheduler running.
struct Rig {
    TempDir dir;
    orvane::testing::ScopedEnv noSecrets{"ORVANE_NO_SECRET_SERVICE", "1"};
    Environment env = [this] {
        Environment e;
        e.DataRoot = dir.path();
        e.InstallRoot = dir.file("runtime");
        e.WorkspaceRoot = dir.file("workspace");
        e.RepoAIRoot = dir.file("ai");
        std::filesystem::create_directories(e.WorkspaceRoot);
        return e;
    }();
    std::unique_ptr<db::Database> db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    Components components;
    service::Settings& settings = components.services.settingsService;
    Context ctx = Context::background();
    CancelFunc stop;
    std::jthread loop;
    int jobs = 0;

    explicit Rig(service::RemoteTimings t = fastRemote(), service::EngineTimings e = {})
        : components(env, *db, workspace, options(t, e)) {
        components.prepare();
        auto [c, cancel] = Context::withCancel(Context::background());
        ctx = c;
        stop = cancel;
        loop = std::jthread([this] { components.machinery.scheduler.Start(ctx); });
    }
    ~Rig() {
        stop();
        loop = {};
    }
    static ComponentOptions options(service::RemoteTimings t, service::EngineTimings e) {
        ComponentOptions o;
        o.remoteTimings = t;
        o.engineTimings = e;
        return o;
    }
    void set(const std::string& key, const std::string& value) { ASSERT_OK(settings.SetSetting(key, value)); }
    // All three modes on the given servers.
    void remoteTTS(const std::string& urls, int slots = 2) {
        set("remote_slots_per_server", std::to_string(slots));
        for (auto key : {"tts_remote_custom_url", "tts_remote_design_url", "tts_remote_clone_url"}) set(key, urls);
        set("tts_engine", "remote");
    }
    std::string queue(const std::string& type, json payload) {
        std::string id = "job-" + std::to_string(++jobs);
        EXPECT_TRUE(components.stores.jobRepo.Create(id, std::nullopt, type, payload));
        components.machinery.scheduler.Wake();
        return id;
    }
    std::string design(const std::string& text = "Hello there") {
        return queue("qwen_design", {{"text", text}, {"settings", {{"instruct", "a calm voice"}, {"language", "en"}}}});
    }
    repository::JobRecord job(const std::string& id) { return *components.stores.jobRepo.GetByID(id); }
    bool ended(const std::string& id) {
        auto s = job(id).State;
        return s == "completed" || s == "failed" || s == "cancelled";
    }
    std::string logText(const std::string& id) {
        std::string out;
        if (auto lines = components.stores.jobLogRepo.List(id, 1000); lines && *lines)
            for (const auto& l : **lines) out += l.Message + "\n";
        return out;
    }
};

// Seconds of overlap between recorded requests, as [start, end) intervals.
int maxOverlap(const std::vector<json>& posts) {
    std::vector<std::pair<double, int>> edges;
    for (const auto& p : posts) {
        edges.emplace_back(p["start"].get<double>(), 1);
        edges.emplace_back(p["end"].get<double>(), -1);
    }
    std::ranges::sort(edges);
    int now = 0, most = 0;
    for (auto [t, d] : edges) most = std::max(most, now += d);
    return most;
}

TEST(RemoteSettings, SetSettingChecksTheRemoteKeys) {
    Rig rig;
    TempDir pem;
    orvane::testing::writeFile(pem.file("ca.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    orvane::testing::writeFile(pem.file("not.pem"), "hello");
    struct Case {
        std::string key, value, error;  // error empty: accepted
    };
    std::vector<Case> cases = {
        {"tts_engine", "remote", ""},
        {"tts_engine", "local", ""},
        {"stt_engine", "cloud", "stt_engine: \"local\" or \"remote\""},
        {"tts_remote_custom_url", "https://gpu1.example:8091, https://gpu2.example:8091/", ""},
        {"tts_remote_design_url", "http://127.0.0.1:8091 http://localhost:8092 http://[::1]:8093", ""},
        {"tts_remote_clone_url", "", ""},
        {"tts_remote_clone_url", "http://gpu1.example:8091", "unencrypted"},
        {"stt_remote_url", "insecure:http://10.0.0.5:8000", ""},
        {"stt_remote_url", "ftp://gpu1.example", "is not an http or https URL"},
        {"stt_remote_url", "https://", "names no host"},
        {"tts_remote_custom_url", "https://me:hunter2@gpu1.example:8091", "may not hold a user name or password"},
        {"tts_remote_custom_url", "https://gpu1.example:8091/v1?tag=a@b", ""},
        {"remote_slots_per_server", "1", ""},
        {"remote_slots_per_server", "16", ""},
        {"remote_slots_per_server", "0", "from 1 to 16"},
        {"remote_slots_per_server", "17", "from 1 to 16"},
        {"remote_slots_per_server", "2x", "from 1 to 16"},
        {"remote_ca_file", pem.file("ca.pem"), ""},
        {"remote_ca_file", "", ""},
        {"remote_ca_file", pem.file("not.pem"), "holds no PEM certificate"},
        {"remote_ca_file", pem.file("missing.pem"), "remote_ca_file: "},
        {"whisper_model", "anything", ""},
        // The folder's name in the keyring is not the page's to change.
        {"data_folder_id", "0e1f2a3b-other-folder", "data_folder_id is kept by the application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        auto before = rig.components.stores.settingsRepo.Get(c.key);
        auto r = rig.settings.SetSetting(c.key, c.value);
        if (c.error.empty()) {
            EXPECT_OK(r);
            EXPECT_EQ(rig.components.stores.settingsRepo.Get(c.key).value_or("<none>"), c.value);
        } else {
            EXPECT_ERROR(r, c.error);
            // A refused value is not stored.
            EXPECT_EQ(rig.components.stores.settingsRepo.Get(c.key).value_or("<none>"), before.value_or("<none>"));
        }
    }
    // The refusal of a URL with a password does not show the password either.
    auto withPassword = rig.settings.SetSetting("stt_remote_url", "https://me:hunter2@gpu1.example");
    ASSERT_FALSE(withPassword);
    EXPECT_EQ(withPassword.error().message().find("hunter2"), std::string::npos) << withPassword.error().message();
    auto got = rig.settings.GetSettings();
    ASSERT_OK(got);
    json j = *got;
    EXPECT_EQ(j["tts_engine"], "local");
    EXPECT_EQ(j["stt_remote_url"], "insecure:http://10.0.0.5:8000");
    EXPECT_EQ(j["remote_slots_per_server"], "16");
}

// Three servers with 1 s latency and two slots each take six jobs side by side; with one slot
// per server each takes one request at a time. Every server gets work, none more than its slots
// at once.
TEST(RemoteDispatch, JobsSpreadOverTheServersAsTheSlotsAllow) {
    for (int slots : {2, 1}) {
        SCOPED_TRACE("slots per server: " + std::to_string(slots));
        std::vector<std::unique_ptr<ScriptedService>> servers;
        std::string urls;
        for (int i = 0; i < 3; ++i) {
            servers.push_back(std::make_unique<ScriptedService>("remote_standin.py", json{{"latency", 1.0}}));
            urls += servers.back()->url() + " ";
        }
        Rig rig;
        rig.remoteTTS(urls, slots);
        std::vector<std::string> ids;
        for (int i = 0; i < 6; ++i) ids.push_back(rig.design("line " + std::to_string(i)));
        ASSERT_TRUE(waitFor([&] { return std::ranges::all_of(ids, [&](auto& id) { return rig.ended(id); }); }));

        std::vector<json> all;
        for (auto& s : servers) {
            auto posts = s->posts();
            // How many each server gets depends on which frees up first; every one gets some.
            EXPECT_GE(posts.size(), 1u);
            EXPECT_LE(maxOverlap(posts), slots);
            all.insert(all.end(), posts.begin(), posts.end());
        }
        EXPECT_EQ(all.size(), ids.size());
        // More requests at once than one server takes: the servers work side by side.
        EXPECT_GT(maxOverlap(all), slots);
        for (const auto& id : ids) {
            EXPECT_EQ(rig.job(id).State, "completed") << rig.job(id).ErrorText.String;
            // The log names the server that answered and the time it took.
            EXPECT_TRUE(rig.logText(id).find(" answered in ") != std::string::npos) << rig.logText(id);
        }
        // Pickup is first in, first out: the claims' log lines come in the order of the jobs.
        std::vector<std::pair<std::int64_t, std::string>> claims;
        for (const auto& id : ids)
            if (auto lines = rig.components.stores.jobLogRepo.List(id, 1000); lines && *lines)
                for (const auto& l : **lines)
                    if (l.Message == "Job claimed by scheduler") claims.emplace_back(l.ID, id);
        std::ranges::sort(claims);
        ASSERT_EQ(claims.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(claims[i].second, ids[i]);
    }
}

// A job's exact request and what each mode sends, through the handlers.
TEST(RemoteDispatch, EachModeSendsItsRequest) {
    ScriptedService server("remote_standin.py", json{{"latency", 0}});
    Rig rig;
    rig.remoteTTS(server.url());
    std::string dataset = rig.env.WorkspaceRoot + "/unknown/dataset";
    std::filesystem::create_directories(dataset);
    // 0.1 s of silence at 24 kHz.
    std::string wav = "RIFF";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    le(36 + 4800, 4);
    wav += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(24000, 4), le(48000, 4), le(2, 2), le(16, 2);
    wav += "data";
    le(4800, 4);
    wav += std::string(4800, '\0');
    orvane::testing::writeFile(dataset + "/ref.wav", wav);

    auto custom = rig.queue("qwen_custom", {{"text", "Custom text"},
                                            {"settings", {{"timbre", "Vivian"}, {"language", "fr"}, {"speed", 0.9}}}});
    auto design = rig.queue("qwen_design", {{"text", "Design text"}, {"settings", {{"instruct", "an old sailor"}}}});
    auto clone =
        rig.queue("qwen_generate", {{"text", "Clone text"},
                                    {"speaker_wavs", {dataset + "/ref.wav"}},
                                    {"settings", {{"ref_text", "what the reference says"}, {"language", "en"}}}});
    ASSERT_TRUE(waitFor([&] { return rig.ended(custom) && rig.ended(design) && rig.ended(clone); }));
    for (const auto& id : {custom, design, clone})
        EXPECT_EQ(rig.job(id).State, "completed") << rig.job(id).ErrorText.String;

    std::map<std::string, json> byTask;
    for (const auto& p : server.posts()) byTask[p["json"]["task_type"]] = p["json"];
    EXPECT_EQ(byTask["CustomVoice"], (json{{"input", "Custom text"},
                                           {"task_type", "CustomVoice"},
                                           {"language", "French"},
                                           {"response_format", "wav"},
                                           {"voice", "vivian"},
                                           {"speed", 0.9}}));
    EXPECT_EQ(byTask["VoiceDesign"], (json{{"input", "Design text"},
                                           {"task_type", "VoiceDesign"},
                                           {"language", "Auto"},
                                           {"response_format", "wav"},
                                           {"instructions", "an old sailor"}}));
    json cloneBody = byTask["Base"];
    EXPECT_EQ(cloneBody["ref_text"], "what the reference says");
    EXPECT_EQ(cloneBody["ref_audio"].get<std::string>().rfind("data:audio/wav;base64,UklGR", 0), 0u);
    // The answer became the job's file.
    auto files = std::filesystem::recursive_directory_iterator(rig.env.WorkspaceRoot + "/unknown/generated");
    int wavs = 0;
    for (const auto& f : files)
        if (f.path().extension() == ".wav") ++wavs;
    EXPECT_EQ(wavs, 3);
}

// A dead, a failing and a stalled server each give their job to a live one, and are set aside.
TEST(RemoteDispatch, AFailedServerHandsTheJobToAnother) {
    struct Case {
        std::string name;
        json script;  // of the first server; empty: nothing listens there
    };
    std::vector<Case> cases = {
        {"refused", nullptr},
        {"server error", {{"answer", "500"}}},
        {"503 without Retry-After", {{"answer", "503"}}},
        {"stall", {{"answer", "stall"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedService> bad;
        if (!c.script.is_null()) bad = std::make_unique<ScriptedService>("remote_standin.py", c.script);
        std::string badURL = bad ? bad->url() : deadURL();
        ScriptedService good("remote_standin.py", json{{"latency", 0}});
        Rig rig;
        // One slot each, the failing server first: it gets the first job.
        rig.remoteTTS(badURL + "," + good.url(), 1);
        auto first = rig.design("first");
        ASSERT_TRUE(waitFor([&] { return rig.ended(first); }));
        EXPECT_EQ(rig.job(first).State, "completed") << rig.job(first).ErrorText.String;
        std::string log = rig.logText(first);
        EXPECT_NE(log.find("Remote TTS " + badURL + " failed"), std::string::npos) << log;
        EXPECT_NE(log.find("Remote TTS " + good.url() + " answered in "), std::string::npos) << log;
        // Set aside: the next job goes straight to the live server.
        auto second = rig.design("second");
        ASSERT_TRUE(waitFor([&] { return rig.ended(second); }));
        EXPECT_EQ(rig.job(second).State, "completed");
        EXPECT_EQ(rig.logText(second).find(badURL), std::string::npos) << rig.logText(second);
        EXPECT_EQ(good.posts().size(), 2u);
    }
}

TEST(RemoteDispatch, RefusedKeyBusyServerAndCancellation) {
    ScriptedService server("remote_standin.py", json{{"answer", "401"}});
    Rig rig;
    rig.remoteTTS(server.url());
    auto refused = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.ended(refused); }));
    EXPECT_EQ(rig.job(refused).State, "failed");
    EXPECT_EQ(rig.job(refused).ErrorText.String, "remote TTS refused the API key (HTTP 401)");
    EXPECT_EQ(server.posts().size(), 1u);  // not tried again

    // Nor is a long text's first chunk: the job fails with the server's verdict after one request.
    rig.set("tts_chunk_chars", "100");
    std::string longText;
    for (int i = 0; i < 5; ++i)
        longText += "This sentence is long enough that it will be a chunk of its own in the text. ";
    auto refusedLong = rig.design(longText);
    ASSERT_TRUE(waitFor([&] { return rig.ended(refusedLong); }));
    EXPECT_EQ(rig.job(refusedLong).State, "failed");
    EXPECT_EQ(rig.job(refusedLong).ErrorText.String, "remote TTS refused the API key (HTTP 401)");
    EXPECT_EQ(server.posts().size(), 2u);
    rig.set("tts_chunk_chars", "600");

    // Busy twice with Retry-After 1: the job waits and then gets its audio from the same server.
    server.setScript({{"answer", "429"}, {"retry_after", 1}, {"times", 3}});
    auto busy = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.ended(busy); }));
    EXPECT_EQ(rig.job(busy).State, "completed") << rig.job(busy).ErrorText.String;
    EXPECT_NE(rig.logText(busy).find("is busy (HTTP 429); trying again in 1 s"), std::string::npos);

    // A wait for Retry-After ends with the job's cancellation.
    server.setScript({{"answer", "503"}, {"retry_after", 50}});
    auto cancelled = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.logText(cancelled).find("trying again in 50 s") != std::string::npos; }));
    ASSERT_OK(rig.components.machinery.queueService.Cancel(cancelled));
    ASSERT_TRUE(waitFor([&] { return rig.ended(cancelled); }, 5s));
    EXPECT_EQ(rig.job(cancelled).State, "cancelled");
}

// A job whose server answers a page instead of audio fails with what came back, and its
// transcription counterpart likewise.
TEST(RemoteDispatch, AnAnswerThatIsNotAudioFailsTheJob) {
    ScriptedService login("remote_standin.py", loginPage());
    Rig rig;
    rig.remoteTTS(login.url());
    auto id = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.ended(id); }));
    EXPECT_EQ(rig.job(id).State, "failed");
    EXPECT_EQ(rig.job(id).ErrorText.String, "the speech server did not answer with audio (text/html, 20 bytes)");
    EXPECT_EQ(login.posts().size(), 1u);

    rig.set("stt_remote_url", login.url());
    rig.set("stt_engine", "remote");
    orvane::testing::writeFile(rig.dir.file("take.wav"), "RIFF....");
    EXPECT_ERROR(
        rig.components.machinery.remoteEngine.Transcribe(Context::background(), rig.dir.file("take.wav"), "en"),
        "the transcription server's answer holds no \"text\" (text/html, 20 bytes)");
}

// A long text's chunks are one job's: they all go, in the text's order, to the server that holds
// the job's slot, each with the job's speed, while another job's chunks go to the other server.
TEST(RemoteDispatch, LongTextStaysOnItsServerInOrder) {
    ScriptedService first("remote_standin.py", json{{"latency", 0.3}});
    ScriptedService second("remote_standin.py", json{{"latency", 0.3}});
    Rig rig;
    rig.set("tts_chunk_chars", "100");
    rig.remoteTTS(first.url() + " " + second.url(), 1);
    auto sentences = [](const std::string& who) {
        std::vector<std::string> out;
        for (const char* n : {"one", "two", "three", "four"})
            out.push_back(who + " sentence " + n + " is long enough that no other sentence fits beside it here.");
        return out;
    };
    auto text = [](const std::vector<std::string>& v) {
        std::string t;
        for (const auto& s : v) t += (t.empty() ? "" : " ") + s;
        return t;
    };
    auto a = sentences("Alpha"), b = sentences("Bravo");
    auto jobA = rig.queue("qwen_design", {{"text", text(a)}, {"settings", {{"instruct", "calm"}, {"speed", 1.25}}}});
    auto jobB = rig.queue("qwen_design", {{"text", text(b)}, {"settings", {{"instruct", "calm"}}}});
    ASSERT_TRUE(waitFor([&] { return rig.ended(jobA) && rig.ended(jobB); }));
    ASSERT_EQ(rig.job(jobA).State, "completed") << rig.job(jobA).ErrorText.String;
    ASSERT_EQ(rig.job(jobB).State, "completed") << rig.job(jobB).ErrorText.String;

    // Each job's requests, by start time: its four chunks in order, all at one server. (Which
    // server each job gets is the pool's choice: both are free when the jobs start.)
    std::map<std::string, std::set<std::string>> serversOf;
    std::map<std::string, std::vector<json>> postsOf;
    for (const auto* server : {&first, &second})
        for (auto& p : server->posts()) {
            std::string who = p["json"]["input"].get<std::string>().starts_with("Alpha") ? "alpha" : "bravo";
            serversOf[who].insert(server->url());
            postsOf[who].push_back(std::move(p));
        }
    for (const auto& [who, expected] : {std::pair{"alpha", a}, std::pair{"bravo", b}}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(serversOf[who].size(), 1u);
        auto& posts = postsOf[who];
        std::ranges::sort(posts, {}, [](const json& p) { return p["start"].get<double>(); });
        ASSERT_EQ(posts.size(), 4u);
        for (std::size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i]["json"]["input"], expected[i]);
            if (std::string(who) == "alpha")
                EXPECT_EQ(posts[i]["json"]["speed"], 1.25);
            else
                EXPECT_FALSE(posts[i]["json"].contains("speed"));
        }
    }
    EXPECT_NE(rig.logText(jobA).find("Chunk 4/4: "), std::string::npos) << rig.logText(jobA);
}

// The "qwen" plugin installed in the rig's runtime, its service the scripted local stand-in
// (tests/fixtures/fake_tts.py) on the port that ORVANE_QWEN_URL named before the rig was built.
struct LocalTTS {
    int port;
    TempDir files;
    std::string script = files.file("script.json");
    std::string record = files.file("record.jsonl");

    LocalTTS(Rig& rig, int port, const json& answers) : port(port) {
        orvane::testing::writeFile(script, answers.dump());
        orvane::testing::writeFile(record, "");
        std::string root = rig.env.InstallRoot;
        std::filesystem::create_directories(root + "/services/qwen");
        orvane::testing::writeFile(root + "/services/qwen/server.py",
                                   "import runpy, sys\n"
                                   "sys.argv = ['fake_tts.py', '--port', '" +
                                       std::to_string(port) + "', '--script', '" + script + "', '--record', '" +
                                       record +
                                       "']\n"
                                       "runpy.run_path('" ORVANE_TEST_FIXTURES "/fake_tts.py', run_name='__main__')\n");
        json manifest = {
            {"runtime_version", "1.0.0"},
            {"platform", "linux-amd64"},
            {"torch_profile", "cpu"},
            {"install_root", root},
            {"plugins", {{"qwen", {{"python", "/usr/bin/python3.11"}, {"entry", "qwen/server.py"}, {"port", port}}}}}};
        orvane::testing::writeFile(root + "/runtime_manifest.json", manifest.dump());
        auto& plugins = rig.components.stores.pluginRepo;
        EXPECT_TRUE(plugins.UpdateInstallStatus("qwen", true, "installed", root + "/venv_qwen"));
        EXPECT_TRUE(plugins.SetEnabled("qwen", true));
    }
    // The generation requests the local service has received.
    int requests() const {
        int n = 0;
        std::istringstream in(orvane::testing::readFile(record));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"POST\"") != std::string::npos) ++n;
        return n;
    }
};

// Switching speech to remote servers while a long text is spoken locally: that job keeps the
// local service to its last chunk, the service stops once it has ended, and the next job goes to
// the remote server.
TEST(RemoteSwitch, ARunningLocalJobEndsWhereItStarted) {
    const int port = freePort();
    const std::string localURL = "http://127.0.0.1:" + std::to_string(port);
    orvane::testing::ScopedEnv qwenURL("ORVANE_QWEN_URL", localURL.c_str());
    ScriptedService remote("remote_standin.py", json{{"latency", 0}});
    service::EngineTimings engine;
    engine.tick = 100ms;
    engine.startPause = 20ms;
    engine.restartPause = 20ms;
    Rig rig(fastRemote(), engine);
    // Every chunk takes a while, so the switch lands in the middle of the job.
    json chunk = {{"status", 200},
                  {"steps", {{{"sleep", 0.4}}, {{"result_wav", {{"rate", 24000}, {"ms_per_char", 1}}}}}}};
    LocalTTS local(rig, port, {{"health", {200}}, {"routes", {{"/design", chunk}}}});
    for (auto key : {"tts_remote_custom_url", "tts_remote_design_url", "tts_remote_clone_url"})
        rig.set(key, remote.url());
    rig.set("tts_chunk_chars", "100");
    std::string text;
    for (const char* n : {"one", "two", "three", "four"})
        text += std::string("Sentence ") + n + " is long enough that no other sentence fits beside it in a chunk. ";

    auto running = rig.design(text);
    ASSERT_TRUE(waitFor([&] { return local.requests() >= 1; }));
    rig.set("tts_engine", "remote");
    ASSERT_TRUE(waitFor([&] { return rig.ended(running); }));
    EXPECT_EQ(rig.job(running).State, "completed") << rig.job(running).ErrorText.String;
    EXPECT_EQ(local.requests(), 4);
    EXPECT_TRUE(remote.posts().empty());
    EXPECT_NE(rig.logText(running).find("Chunk 4/4: "), std::string::npos) << rig.logText(running);

    // Stopped once the job let go of it, not left running beside the remote engine.
    auto& ai = rig.components.machinery.aiEngine;
    EXPECT_TRUE(waitFor([&] { return ai.RunningServices().empty(); }, 10s));
    auto next = rig.design("After the switch");
    ASSERT_TRUE(waitFor([&] { return rig.ended(next); }));
    EXPECT_EQ(rig.job(next).State, "completed") << rig.job(next).ErrorText.String;
    EXPECT_EQ(remote.posts().size(), 1u);
    EXPECT_EQ(local.requests(), 4);
}

// The key reaches the server as a bearer token and nothing else: not the settings, the logs or
// the database.
TEST(RemoteKeys, TheKeyIsSentAndNeverShown) {
    const std::string key = "sk-very-secret-4711";
    ScriptedService server("remote_standin.py", json{{"latency", 0}});
    Rig rig;
    rig.remoteTTS(server.url());
    auto before = rig.settings.GetSettings();
    ASSERT_OK(before);
    EXPECT_EQ(json(*before)["remote_tts_key_set"], "false");
    // The process log too: everything written to standard output and error meanwhile.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_OK(rig.settings.SetRemoteAPIKey("tts", key));
    EXPECT_ERROR(rig.settings.SetRemoteAPIKey("gpu", key), "unknown service");

    auto id = rig.design();
    bool ended = waitFor([&] { return rig.ended(id); });
    (void)rig.components.machinery.remoteEngine.TestRemoteEngine(Context::background(), "tts");
    std::string processLog = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(processLog.find(key), std::string::npos) << processLog;
    ASSERT_TRUE(ended);
    EXPECT_EQ(rig.job(id).State, "completed");
    EXPECT_EQ(server.posts().at(0)["authorization"], "Bearer " + key);

    auto after = rig.settings.GetSettings();
    ASSERT_OK(after);
    std::string shown = json(*after).dump();
    EXPECT_EQ(json(*after)["remote_tts_key_set"], "true");
    EXPECT_EQ(json(*after)["remote_stt_key_set"], "false");
    EXPECT_EQ(shown.find(key), std::string::npos);
    EXPECT_EQ(rig.logText(id).find(key), std::string::npos);
    // The database with its write-ahead log.
    for (auto suffix : {"", "-wal"}) {
        std::string path = rig.dir.file(std::string("voice_cloner.db") + suffix);
        if (std::filesystem::exists(path)) {
            EXPECT_EQ(orvane::testing::readFile(path).find(key), std::string::npos) << path;
        }
    }
    // The fallback file is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(rig.dir.file("remote_keys.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty key removes it.
    ASSERT_OK(rig.settings.SetRemoteAPIKey("tts", ""));
    EXPECT_EQ(json(*rig.settings.GetSettings())["remote_tts_key_set"], "false");
}

// A server with a certificate of its own is reached with remote_ca_file and refused without.
TEST(RemoteTLS, OwnAuthorityThroughTheCAFile) {
    TempDir certs;
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        certs.file("key.pem") + " -out " + certs.file("cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ScriptedService server("remote_standin.py", json{{"latency", 0}},
                           {"--cert", certs.file("cert.pem"), "--key", certs.file("key.pem")});
    std::string url = "https://127.0.0.1:" + std::to_string(server.port());
    // A server that failed comes back at once: both requests go to the one server.
    auto timings = fastRemote();
    timings.setAside = 1ms;
    Rig rig(timings);
    rig.remoteTTS(url, 1);

    auto refused = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.ended(refused); }));
    EXPECT_EQ(rig.job(refused).State, "failed");
    EXPECT_TRUE(server.posts().empty());

    rig.set("remote_ca_file", certs.file("cert.pem"));
    auto ok = rig.design();
    ASSERT_TRUE(waitFor([&] { return rig.ended(ok); }));
    EXPECT_EQ(rig.job(ok).State, "completed") << rig.job(ok).ErrorText.String;
    EXPECT_EQ(server.posts().size(), 1u);
}

TEST(RemoteTranscription, GoesToTheServerAndFailsOver) {
    ScriptedService server("remote_standin.py", json{{"transcript", "from the GPU"}});
    Rig rig;
    rig.set("stt_remote_url", deadURL() + " " + server.url());
    rig.set("stt_remote_model", "Systran/faster-whisper-large-v3");
    rig.set("stt_engine", "remote");
    orvane::testing::writeFile(rig.dir.file("take.wav"), "RIFF....");
    auto& remote = rig.components.machinery.remoteEngine;
    ASSERT_TRUE(remote.IsRemote(service::ServiceKind::stt));
    for (int i = 0; i < 2; ++i) {
        auto text = remote.Transcribe(Context::background(), rig.dir.file("take.wav"), "en");
        ASSERT_OK(text);
        EXPECT_EQ(*text, "from the GPU");
    }
    EXPECT_EQ(server.posts().size(), 2u);
}

// With "stt_engine" remote the quality check hears each chunk through the transcription server:
// the chunk's audio arrives there, and what the server says it heard makes the verdict, whether
// it agrees with the text or not.
TEST(RemoteTranscription, TheQualityCheckHearsThroughTheServer) {
    ScriptedService speech("remote_standin.py", json{{"spoken", true}});
    ScriptedService ear("remote_standin.py", nullptr);
    Rig rig;
    rig.remoteTTS(speech.url());
    rig.set("stt_remote_url", ear.url());
    rig.set("stt_engine", "remote");
    rig.set("qc_mode", "flag");
    const std::string text = "The lighthouse keeper counted every ship that passed the rocks.";
    struct Case {
        std::string transcript, heard, state;
    };
    for (const auto& c :
         std::vector<Case>{{"<from the audio>", text, "passed"},
                           {"The lighthouse keeper slept.", "The lighthouse keeper slept.", "flagged"}}) {
        SCOPED_TRACE(c.transcript);
        ear.setScript({{"transcript", c.transcript}});
        const std::size_t before = ear.posts().size();
        auto id = rig.design(text);
        ASSERT_TRUE(waitFor([&] { return rig.ended(id); }));
        ASSERT_EQ(rig.job(id).State, "completed") << rig.job(id).ErrorText.String << rig.logText(id);

        auto posts = ear.posts();
        ASSERT_EQ(posts.size(), before + 1) << "one chunk, heard once";
        const json& post = posts.back();
        EXPECT_EQ(post["path"], "/v1/audio/transcriptions");
        std::string audio;
        for (const auto& part : post["parts"])
            if (!part["filename"].is_null())
                audio = client::decodeBase64(part["data_b64"].get<std::string>()).value_or("");
        EXPECT_NE(audio.find("SPOKEN:" + text), std::string::npos) << "the take's own audio was sent";

        auto rows = rig.components.stores.qualityRepo.ListByJob(id);
        ASSERT_OK(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().transcript, c.heard);
        EXPECT_EQ(rows->front().state, c.state);
        if (c.state == "flagged") {
            EXPECT_GT(rows->front().wer, 0.5);
        }
    }
}

// Half a second of silence, as a recording would be.
std::string silenceWav() { return media::wavBytes(media::pcmFormat(24000, 1), std::string(24000, '\0')); }

// The bound operations over the rig's components, called as the page calls them.
struct Facade {
    std::unique_ptr<shell::Shell> sh = shell::makeShell(shell::ShellMode::browser);
    jobs::FrontendPublisher publisher{sh.get()};
    App app;
    explicit Facade(Rig& rig) : app(makeApp(rig.components, *sh, publisher)) { bindOperations(app, sh->bindings()); }
    Result<json> call(const std::string& name, const json& args) { return sh->bindings().call(name, args); }
};

// A transcription reads only recordings of the user's projects, saved voices and the
// application's scratch, with links resolved, and only files that probe as audio; anything else
// is refused before a request is made, whichever engine is chosen.
TEST(RemoteTranscription, OnlyTheUsersRecordingsAreSent) {
    ScriptedService server("remote_standin.py", json{{"transcript", "from the GPU"}});
    ScriptedService localWhisper("fake_whisper.py");
    orvane::testing::ScopedEnv whisperURL("ORVANE_WHISPER_URL", localWhisper.url().c_str());
    Rig rig;
    rig.set("stt_remote_url", server.url());
    rig.set("stt_engine", "remote");
    Facade page(rig);

    TempDir outside;
    const std::string wav = silenceWav();
    const std::string project = rig.env.WorkspaceRoot + "/proj-1";
    const std::string take = project + "/audio/raw/take.wav";
    const std::string voice = rig.dir.file("voices/narrator/reference.wav");
    const std::string chunk = rig.dir.file("scratch/speech/job-1/chunk-001.wav");
    const std::string key = project + "/audio/raw/id_ed25519.wav";
    auto put = [](const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        orvane::testing::writeFile(path, bytes);
    };
    for (const auto& path : {take, voice, chunk, outside.file("take.wav"), rig.env.WorkspaceRoot + "/loose.wav",
                             rig.env.InstallRoot + "/take.wav"})
        put(path, wav);
    put(key,
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\n");
    std::filesystem::create_symlink(outside.file("take.wav"), project + "/audio/raw/link.wav");
    ASSERT_EQ(::mkfifo((project + "/audio/raw/pipe.wav").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string error;  // empty: transcribed
    };
    const std::string outsideError = " lies outside the projects and saved voices";
    std::vector<Case> cases = {
        {take, ""},
        {voice, ""},
        {chunk, ""},
        {key, "not an audio file: id_ed25519.wav"},
        {outside.file("take.wav"), outside.file("take.wav") + outsideError},
        {project + "/audio/raw/link.wav", project + "/audio/raw/link.wav" + outsideError},
        {project + "/../loose.wav", project + "/../loose.wav" + outsideError},
        {rig.env.InstallRoot + "/take.wav", rig.env.InstallRoot + "/take.wav" + outsideError},
        {project + "/audio/raw/pipe.wav", "not a regular file"},
        {project + "/audio/raw/missing.wav", "No such file"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto text = page.call("WhisperTranscribe", json::array({c.path, "en"}));
        if (c.error.empty()) {
            ASSERT_TRUE(text) << text.error().message();
            EXPECT_EQ(*text, "from the GPU");
            ++sent;
        } else {
            EXPECT_ERROR(text, c.error);
        }
        ASSERT_EQ(server.posts().size(), sent);
    }
    auto parts = server.posts().at(0)["parts"];
    EXPECT_EQ(client::decodeBase64(parts[0]["data_b64"].get<std::string>()).value_or(""), wav);

    // The local engine is held to the same.
    rig.set("stt_engine", "local");
    EXPECT_ERROR(page.call("WhisperTranscribe", json::array({outside.file("take.wav"), "en"})), outsideError);
    EXPECT_ERROR(page.call("WhisperTranscribe", json::array({key, "en"})), "not an audio file: id_ed25519.wav");
    EXPECT_TRUE(localWhisper.posts().empty());
    EXPECT_EQ(server.posts().size(), sent);
}

TEST(RemoteTest, TestRemoteEngineReportsEveryServer) {
    ScriptedService server("remote_standin.py", json{{"models", {"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"}}});
    ScriptedService login("remote_standin.py", loginPage());
    std::string dead = deadURL();
    Rig rig;
    rig.set("tts_remote_custom_url", server.url());
    rig.set("tts_remote_design_url", server.url() + " " + dead);
    rig.set("tts_remote_clone_url", login.url());
    auto rows = rig.components.machinery.remoteEngine.TestRemoteEngine(Context::background(), "tts");
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].url, server.url());
    EXPECT_TRUE((*rows)[0].ok);
    EXPECT_EQ((*rows)[0].models, std::vector<std::string>{"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"});
    EXPECT_EQ((*rows)[1].url, dead);
    EXPECT_FALSE((*rows)[1].ok);
    EXPECT_FALSE((*rows)[1].error.empty());
    EXPECT_EQ((*rows)[2].url, login.url());
    EXPECT_FALSE((*rows)[2].ok);
    EXPECT_EQ((*rows)[2].error, "/v1/models did not answer a model list (text/html, 20 bytes): not a serving engine");
    // The status shown beside the services says the same.
    rig.set("stt_remote_url", login.url());
    rig.set("stt_engine", "remote");
    EXPECT_EQ(rig.components.machinery.remoteEngine.RemoteStatus(Context::background())["stt"],
              "remote: unreachable (/v1/models did not answer a model list (text/html, 20 bytes): not a serving "
              "engine)");
    EXPECT_ERROR(rig.components.machinery.remoteEngine.TestRemoteEngine(Context::background(), "gpu"),
                 "unknown service");
}

// A clone reference reaches the server as what it takes: WAV, mono, 24 kHz, at most 30 s, whatever
// the recording was; what the limit leaves out is said in the job's log.
TEST(RemoteDispatch, CloneReferencesAreConvertedAndCutBeforeTheyAreSent) {
    ScriptedService server("remote_standin.py", json{{"latency", 0}});
    Rig rig;
    rig.remoteTTS(server.url());
    std::string dataset = rig.env.WorkspaceRoot + "/unknown/dataset";
    std::filesystem::create_directories(dataset);
    auto make = [&](const std::string& name, const std::string& source, const std::vector<std::string>& out) {
        osexec::Command cmd;
        cmd.program = "ffmpeg";
        cmd.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source};
        cmd.args.insert(cmd.args.end(), out.begin(), out.end());
        cmd.args.push_back(dataset + "/" + name);
        auto r = osexec::run(Context::background(), cmd);
        ASSERT_TRUE(r && r->status.success()) << name;
    };
    make("interview.mp3", "sine=f=220:d=40:r=44100", {"-ac", "2", "-b:a", "64k"});
    make("short.wav", "sine=f=330:d=2:r=16000", {});

    auto id = rig.queue("qwen_generate", {{"text", "Clone text"},
                                          {"speaker_wavs", {dataset + "/interview.mp3", dataset + "/short.wav"}},
                                          {"settings", {{"ref_text", "what the reference says"}}}});
    ASSERT_TRUE(waitFor([&] { return rig.ended(id); }));
    ASSERT_EQ(rig.job(id).State, "completed") << rig.job(id).ErrorText.String;
    ASSERT_EQ(server.posts().size(), 1u);
    std::string url = server.posts()[0]["json"]["ref_audio"];
    const std::string prefix = "data:audio/wav;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    auto wav = client::decodeBase64(url.substr(prefix.size()));
    ASSERT_TRUE(wav);
    auto parsed = media::parseWav(*wav);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->format.channels, 1);
    EXPECT_EQ(parsed->format.sampleRate, 24000u);
    EXPECT_EQ(parsed->format.bitsPerSample, 16);
    EXPECT_NEAR(parsed->seconds(), 30.0, 0.05);
    const std::string log = rig.logText(id);
    EXPECT_NE(log.find("Reference for the remote server: 1 recording(s), 30.0 s, mono 24000 Hz WAV"), std::string::npos)
        << log;
    EXPECT_NE(log.find("the recordings were cut there, 1 left out"), std::string::npos) << log;
}

}  // namespace
