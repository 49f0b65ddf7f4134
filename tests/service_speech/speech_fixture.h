/*
 * Runs speech jobs end to end and lets a test look at the same job from several sides: the events
 * recorded by the emitter, the progress values logged by a database trigger, the log lines, the
 * job's row and its audio record. A test scripts the service's replies as JSON, enqueues a job and
 * waits for a final state before it reads the results. The constructor wires publisher, scratch
 * folder and handlers into the pipeline before the scheduler starts; after that the worker runs
 * beside the test thread.
 */
#pragma once
// The speech handlers inside the real job pipeline (queue, scheduler, worker, real database
// file, real workspace folders) against the scripted stand-in TTS service on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include "client/base64.h"
#include "jobs/handlers/speech_handlers.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "repository/settings_repository.h"
#include "service_jobs/pipeline.h"
#include "support/scripted_service.h"
#include "support/text_wav.h"
#include "system/workspace.h"

namespace orvane::jobs::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedService;

// Stands in for the AI engine: ready, or failing with a set text.
class Readiness : public PluginReadiness {
public:
    Status EnsurePluginReady(const Context&, const std::string& plugin) override {
        std::lock_guard lk(mu);
        plugins.push_back(plugin);
        if (!error.empty()) return fail(error);
        return {};
    }
    std::mutex mu;
    std::vector<std::string> plugins;
    std::string error;
};

// Runs a callback for every emitted event, on the emitting (worker) thread, and records it.
class HookedEmitter : public testing::RecordingEmitter {
public:
    // The hook is copied under the lock and called after the lock is released: a hook that causes
    // another event would enter Emit again on the same thread and lock mu_ a second time.
    void Emit(const std::string& channel, const json& payload) override {
        RecordingEmitter::Emit(channel, payload);
        std::function<void(const json&)> h;
        {
            std::lock_guard lk(mu_);
            h = hook_;
        }
        if (h) h(payload);
    }
    void setHook(std::function<void(const json&)> h) {
        std::lock_guard lk(mu_);
        hook_ = std::move(h);
    }

private:
    std::mutex mu_;
    std::function<void(const json&)> hook_;
};

inline json step(json o) { return {{"json", std::move(o)}}; }
inline json progressStep(int p, const std::string& m) {
    return step({{"type", "progress"}, {"progress", p}, {"message", m}});
}
inline json answer(json steps, int status = 200) { return {{"status", status}, {"steps", std::move(steps)}}; }
// Gives all three routes the same reply, so only the recorded path of a request shows which route
// a handler chose.
inline json allRoutes(const json& route) {
    return {{"health", {200}}, {"routes", {{"/clone", route}, {"/design", route}, {"/custom", route}}}};
}

// One set serves all three handlers. The lengths in the expected log lines come from here: "Hello"
// gives ref_text_len=5 and "a warm voice" gives instruct_len=12.
inline const json kSettings = {{"language", "en"},    {"temperature", 0.85},    {"top_p", 0.9},
                               {"top_k", 40},         {"sample_rate", 24000},   {"enhance_audio", true},
                               {"ref_text", "Hello"}, {"style_prompt", "calm"}, {"instruct", "a warm voice"},
                               {"timbre", "Vivian"}};

class SpeechHandlersTest : public ::testing::Test {
protected:
    // SQLite fires this trigger whenever an UPDATE sets the column, even to the value it already
    // had, so repeats such as 30, 30 are logged too.
    SpeechHandlersTest() {
        // Every stored progress value, in order, as the database saw it.
        (void)p.db->execScript(
            "CREATE TABLE progress_log (job_id TEXT, progress INTEGER);"
            "CREATE TRIGGER progress_seen AFTER UPDATE OF progress ON jobs BEGIN "
            "INSERT INTO progress_log VALUES (new.id, new.progress); END;");
        // Job context, queue and job log share one publisher, so their events reach the same
        // emitter and one hook can react to progress and log lines alike.
        p.jc.SetPublisher(&publisher);
        p.queue->SetPublisher(&publisher);
        p.jobLogRepo->SetPublisher(&publisher);
        p.jc.ScratchRoot = dir.file("scratch");
        p.registry[kTypeQwenGenerate] = &clone;
        p.registry[kTypeQwenDesign] = &design;
        p.registry[kTypeQwenCustom] = &custom;
        EXPECT_TRUE(projects.Create("p1", "One", "p1", ""));
        EXPECT_TRUE(projects.Create("p2", "Two", "p2", ""));
        EXPECT_TRUE(ws.EnsureProjectStructure("p1"));
        EXPECT_TRUE(ws.EnsureProjectStructure("p2"));
    }

    // The scheduler thread uses the members declared after the pipeline: stop it before they go.
    ~SpeechHandlersTest() override { p.stop(); }

    // Does not start the scheduler, so a test can prepare files named after the id before the job
    // runs. A refused job marks the test as failed and gives an empty id.
    std::string enqueue(const std::optional<std::string>& project, const std::string& type, const json& payload) {
        auto id = p.queue->Enqueue(project, type, payload);
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or("");
    }
    // Returns on any final state, failed and cancelled included, so the caller has to check the
    // status itself.
    std::string run(const std::optional<std::string>& project, const std::string& type, const json& payload) {
        if (!p.scheduler) p.start();
        auto id = enqueue(project, type, payload);
        EXPECT_TRUE(eventually([&] { return p.isFinal(id); })) << p.status(id);
        return id;
    }

    // Progress of the handler's "running" reports, in order (the worker's GPU reports carry none).
    std::vector<int> published(const std::string& id) {
        std::vector<int> out;
        for (auto& [channel, e] : emitter.events())
            if (e.value("job_id", "") == id && e.value("type", "") == "job_progress" &&
                e.value("status", "") == "running" && e.contains("progress"))
                out.push_back(e.value("progress", -1));
        return out;
    }
    // Uses the same filter as published(), so the two lists match entry by entry; an entry reads
    // like "52 Generating".
    std::vector<std::string> messages(const std::string& id) {
        std::vector<std::string> out;
        for (auto& [channel, e] : emitter.events())
            if (e.value("job_id", "") == id && e.value("type", "") == "job_progress" &&
                e.value("status", "") == "running" && e.contains("progress"))
                out.push_back(std::to_string(e.value("progress", -1)) + " " + e.value("message", ""));
        return out;
    }
    // Ordering by rowid gives the order of insertion. The list can be longer than published(),
    // which lacks the worker's own closing write of 100.
    std::vector<int> stored(const std::string& id) {
        std::vector<int> out;
        auto rows = p.db->query("SELECT progress FROM progress_log WHERE job_id = ? ORDER BY rowid", {id});
        if (rows)
            for (auto& r : *rows) out.push_back(static_cast<int>(r.int64(0).value_or(-1)));
        return out;
    }
    std::vector<std::string> logLines(const std::string& id) {
        std::vector<std::string> out;
        auto list = p.jobLogRepo->List(id, 500);
        if (list && *list)
            for (auto& l : **list) out.push_back(l.Message);
        return out;
    }
    std::string error(const std::string& id) {
        auto j = p.jobRepo->GetByID(id);
        return j && j->ErrorText.Valid ? j->ErrorText.String : "<none>";
    }
    // Looks only among the records listed for p1, at most 100, so a job of another project, or of
    // none, is not found here.
    std::optional<repository::GeneratedAudioRecord> recordOf(const std::string& id) {
        auto list = generated.ListByProject("p1", 100);
        if (list && *list)
            for (auto& r : **list)
                if (r.JobID.Valid && r.JobID.String == id) return r;
        return std::nullopt;
    }
    // Every file below the workspace's "generated" folders.
    std::set<std::string> generatedFiles() {
        // A regular file counts whatever its name, so a leftover partial file would show up just
        // like a finished take.
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir.path() + "/workspace"))
            if (e.is_regular_file() && e.path().string().find("/generated/") != std::string::npos)
                out.insert(fs::relative(e.path(), dir.path() + "/workspace").string());
        return out;
    }

    // Members are built in this order: the folder before the database inside it, the service
    // before the client that takes its URL.
    testing::TempDir dir;
    Pipeline p{dir.file("voice_cloner.db")};
    HookedEmitter emitter;
    FrontendPublisher publisher{&emitter};
    Workspace& ws = p.workspace;
    repository::GeneratedAudio& generated = p.generated;
    repository::Project projects{*p.db};
    repository::Settings& settingsRepo = p.settings;
    ScriptedService service{"fake_tts.py"};
    // Three attempts and pauses of 10 ms keep the case of a service that never gets ready short.
    client::QwenClient qwen{service.url(), std::chrono::seconds(30),
                            client::ReadinessWait{.attempts = 3,
                                                  .requestTimeout = std::chrono::milliseconds(2000),
                                                  .pause = std::chrono::milliseconds(10),
                                                  .loadingPause = std::chrono::milliseconds(10)}};
    Readiness readiness;
    handlers::Qwen clone{readiness, qwen};
    handlers::QwenDesign design{readiness, qwen};
    handlers::QwenCustom custom{readiness, qwen};
};

}  // namespace
}  // namespace orvane::jobs::test
