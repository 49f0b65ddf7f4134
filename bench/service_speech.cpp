// Speech generation figures: what a generation job costs beyond the TTS service's own time (the
// stand-in service answering 1 MiB of audio at once), and how fast the client reads a long stream
// of progress reports.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/base64.h"
#include "client/http.h"
#include "client/json_stream.h"
#include "client/qwen_client.h"
#include "db/migrations.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_handlers.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "jobs/scheduler.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"

namespace {

using namespace orvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// CPU time of the whole process (every thread), in seconds: on a loaded machine wall time mostly
// measures the wait for a core.
double processCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string makeTempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer. The
    // caller removes the directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// The stand-in TTS service (tests/fixtures/fake_tts.py) with a fixed script.
class FakeTTS {
public:
    // Returns once the service has printed its port, so a benchmark can use url straight away. The
    // script is written and closed before the fork, so the child finds it complete.
    FakeTTS(const std::string& dir, const json& script) {
        std::string scriptPath = dir + "/script.json", record = dir + "/record.jsonl";
        FILE* f = std::fopen(scriptPath.c_str(), "w");
        std::fputs(script.dump().c_str(), f);
        std::fclose(f);
        int out[2];
        // Both ends close by themselves on exec. The copy that dup2 makes as the child's stdout
        // does not inherit the flag and stays open for the port line.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string program = std::string(ORVANE_TEST_FIXTURES) + "/fake_tts.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3.11", "python3.11", program.c_str(), "--script", scriptPath.c_str(), "--record",
                    "/dev/null", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The service's first line of output is its port number. It is read byte by byte up to the
        // newline; since the parent has closed its own write end, a child that dies ends the loop
        // instead of blocking it.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        url = "http://127.0.0.1:" + line;
    }
    // Kills the child and collects it, so no service is left behind after a benchmark.
    ~FakeTTS() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url;

private:
    pid_t pid_ = -1;
};

// Skips the readiness check of the plugin, which keeps it out of the job's measured time.
class Ready : public jobs::PluginReadiness {
public:
    Status EnsurePluginReady(const Context&, const std::string&) override { return {}; }
};

// Wakes the benchmark when a job reaches its final event.
class CompletionEmitter : public EventEmitter {
public:
    void Emit(const std::string&, const json& payload) override {
        std::string type = payload.value("type", "");
        if (type != "job_completed" && type != "job_failed" && type != "job_cancelled") return;
        std::lock_guard lk(mu);
        // Recorded under the lock before the wake-up, so a waiter that wakes finds the entry.
        finished[payload.value("job_id", "")] = type;
        cv.notify_all();
    }
    std::string waitFor(const std::string& id) {
        std::unique_lock lk(mu);
        // Also returns for a job that ended before the call. The caller gets the type of ending
        // and must check that it is "job_completed".
        cv.wait(lk, [&] { return finished.count(id) > 0; });
        return finished[id];
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> finished;
};

// Each iteration times one raw exchange with the service (the same POST, the body read and
// dropped: the service's own time including the transfer) and one whole job from Enqueue to
// "job_completed". The reported time is the job's; overhead_ms is the difference.
void BM_GenerationJobOverhead(benchmark::State& state) {
    const int audioBytes = static_cast<int>(state.range(0));
    std::string dir = makeTempDir();
    // The nested braces make "steps" an array with a single object, so the audio is described by
    // one step.
    json route = {{"status", 200}, {"steps", {{{"result_wav_bytes", audioBytes}}}}};
    FakeTTS tts(dir, {{"health", {200}}, {"routes", {{"/design", route}}}});

    auto db = std::move(*db::Database::Open(dir + "/voice_cloner.db"));
    (void)db::Migrate(*db);
    repository::Job jobRepo(*db);
    repository::JobLog jobLogRepo(*db);
    repository::GeneratedAudio generated(*db);
    repository::Project projects(*db);
    (void)projects.Create("p1", "Bench", "p1", "");
    Workspace ws = Workspace::NewWorkspace(dir + "/workspace");
    jobs::JobControl controls;
    jobs::GPULock gpu;
    CompletionEmitter emitter;
    jobs::FrontendPublisher publisher(&emitter);
    jobs::SlotPool slots(gpu);
    jobs::NoRemoteSpeaker noRemote;
    repository::Settings settings(*db);
    jobs::JobContext jc{.JobRepo = jobRepo,
                        .JobLogRepo = jobLogRepo,
                        .GeneratedRepo = generated,
                        .Slots = slots,
                        .Remote = noRemote,
                        .Controls = controls,
                        .Workspace = ws,
                        .SettingsRepo = settings,
                        .ScratchRoot = {},
                        .InstallRoot = {}};
    jc.SetPublisher(&publisher);
    jobLogRepo.SetPublisher(&publisher);
    service::Queue queue(jobRepo, jobLogRepo, controls);
    queue.SetPublisher(&publisher);
    Ready ready;
    client::QwenClient qwen(tts.url);
    jobs::handlers::QwenDesign design(ready, qwen);
    jobs::HandlerRegistry registry{{design.Type(), &design}};
    jobs::Worker worker(1, registry, jc);
    jobs::Dispatcher dispatcher(worker);
    jobs::Scheduler scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval);
    queue.SetScheduler(&scheduler);
    auto [loopCtx, stopLoop] = Context::withCancel(Context::background());
    std::thread loop([&scheduler, c = loopCtx] { scheduler.Start(c); });

    // Built once, outside the timed loop, and sent to the same service and route that the job's
    // client is pointed at.
    client::http::Request raw{.method = "POST",
                              .url = tts.url + "/design",
                              .form = {{.name = "text", .data = "Hello there", .fileName = std::nullopt}},
                              .timeout = std::chrono::seconds(60)};
    double rawTotal = 0, jobTotal = 0, rawCPU = 0, jobCPU = 0;
    const json payload = {{"title", "bench"}, {"text", "Hello there"}, {"settings", {{"language", "en"}}}};
    for (auto _ : state) {
        double c0 = processCPU();
        auto t0 = Clock::now();
        // Counting the bytes lets an answer without a body be told from a real one, though the
        // audio itself is dropped.
        size_t got = 0;
        auto r = client::http::exchange(Context::background(), raw, [&](long, std::string_view piece) -> Status {
            got += piece.size();
            return {};
        });
        // One reading serves as the end of the raw exchange and the start of the job, so the two
        // intervals touch without overlapping.
        auto t1 = Clock::now();
        double c1 = processCPU();
        if (!r || got == 0) state.SkipWithError("raw exchange failed");
        auto id = queue.Enqueue("p1", jobs::kTypeQwenDesign, payload);
        if (!id) state.SkipWithError("enqueue failed");
        std::string end = emitter.waitFor(*id);
        // Taken when the waiting thread wakes, so the job's time includes queueing, the
        // scheduler's pick-up and the delivery of the final event.
        auto t2 = Clock::now();
        double c2 = processCPU();
        rawCPU += c1 - c0;
        jobCPU += c2 - c1;
        if (end != "job_completed") state.SkipWithError(("job ended " + end).c_str());
        double rawS = std::chrono::duration<double>(t1 - t0).count();
        double jobS = std::chrono::duration<double>(t2 - t1).count();
        rawTotal += rawS;
        jobTotal += jobS;
        // Hands the library the job's interval alone; the raw exchange in the same iteration stays
        // out of the reported time.
        state.SetIterationTime(jobS);
    }
    double n = static_cast<double>(state.iterations());
    // Totals are in seconds, the counters are means in milliseconds. With 30 iterations, 0.6 s of
    // raw exchanges and 1.5 s of jobs give 20 ms, 50 ms and an overhead of 30 ms. Both are
    // measured in turn within each iteration, so a slow spell of the machine tends to touch both.
    state.counters["service_ms"] = rawTotal / n * 1e3;
    state.counters["job_ms"] = jobTotal / n * 1e3;
    state.counters["overhead_ms"] = (jobTotal - rawTotal) / n * 1e3;
    // This process's CPU for the raw exchange and for the job: the job's own work, load aside.
    state.counters["raw_cpu_ms"] = rawCPU / n * 1e3;
    state.counters["job_cpu_ms"] = jobCPU / n * 1e3;

    // The order matters: the loop thread uses the repositories, so it ends before the database is
    // closed, and the database is closed before its directory goes.
    stopLoop();
    loop.join();
    db.reset();
    std::filesystem::remove_all(dir);
}
// UseManualTime makes the library take the value given to SetIterationTime; otherwise it would
// time the whole loop body, raw exchange included.
BENCHMARK(BM_GenerationJobOverhead)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The client alone on the same answer: readiness check, request, stream reading and decoding.
void BM_ClientDesign(benchmark::State& state) {
    std::string dir = makeTempDir();
    json route = {{"status", 200}, {"steps", {{{"result_wav_bytes", static_cast<int>(state.range(0))}}}}};
    FakeTTS tts(dir, {{"health", {200}}, {"routes", {{"/design", route}}}});
    client::QwenClient qwen(tts.url);
    for (auto _ : state) {
        auto audio = qwen.Design(Context::background(), "Hello there", "", json{{"language", "en"}}, nullptr);
        // The size asked of the service is that of the decoded audio, so an answer cut short fails
        // here.
        if (!audio || audio->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("no audio");
    }
    std::filesystem::remove_all(dir);
}
// Times the readiness wait against a service that is already up. It gives a measure for the share
// that the same check has in BM_ClientDesign.
void BM_Health(benchmark::State& state) {
    std::string dir = makeTempDir();
    FakeTTS tts(dir, {{"health", {200}}, {"routes", json::object()}});
    client::QwenClient qwen(tts.url);
    for (auto _ : state) {
        if (!qwen.waitForQwen(Context::background())) state.SkipWithError("not ready");
    }
    std::filesystem::remove_all(dir);
}
// Wall time, because the answer is made in another process, and the wait for it would not show in
// this thread's CPU time.
BENCHMARK(BM_Health)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ClientDesign)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Reading and decoding one result object carrying 1 MiB of audio, in 16 KiB pieces.
void BM_ResultDecode(benchmark::State& state) {
    std::string bytes;
    // The pattern repeats every 251 bytes, which has no common factor with the 3-byte groups or
    // the 16 KiB pieces, so a lost or repeated piece shows up in the comparison.
    for (int i = 0; i < state.range(0); ++i) bytes.push_back(static_cast<char>(i % 251));
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Packs three bytes into 24 bits and writes them as four 6-bit letters: bytes 0, 1, 2 give the
    // values 0, 0, 4, 2, so "AAEC".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        b64 += abc[(v >> 18) & 63];
        b64 += abc[(v >> 12) & 63];
        // Bytes missing from the last group are written as "=". 1048576 bytes leave one over after
        // the full groups, so this text ends in "==".
        b64 += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        b64 += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    std::string stream = R"({"type": "result", "audio_base64": ")" + b64 + "\"}\n";
    for (auto _ : state) {
        // Fresh in each pass, so audio from the pass before cannot satisfy the check below.
        std::string audio;
        client::JSONObjectStream reader([&](const json& obj) -> Status {
            // Takes the text by reference, so more than a megabyte of base64 is not copied before
            // decoding. If decoding fails, audio stays empty and the comparison reports it.
            auto d = client::decodeBase64(obj["audio_base64"].get_ref<const std::string&>());
            if (d) audio = std::move(*d);
            return {};
        });
        // The 1 MiB of audio makes a line of 1398143 bytes, fed as 86 pieces, the last of 5503
        // bytes; substr shortens that one by itself. The object is complete only with the last
        // piece.
        for (size_t at = 0; at < stream.size(); at += 16384)
            (void)reader.feed(std::string_view(stream).substr(at, 16384));
        if (audio != bytes) state.SkipWithError("wrong audio");
    }
}
BENCHMARK(BM_ResultDecode)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The client's reader on a long stream of progress reports as the service writes them (one
// object a line), fed in 16 KiB pieces as the transfer hands them over.
void BM_ProgressStreamParse(benchmark::State& state) {
    const int reports = static_cast<int>(state.range(0));
    std::string stream;
    // Built once, before timing. The percentage runs from 0 to just under 100: report 50000 of
    // 100000 says 50.
    for (int i = 0; i < reports; ++i)
        stream += json{{"type", "progress"},
                       {"progress", (i * 100.0) / reports},
                       {"message", "Generating chunk " + std::to_string(i)}}
                      .dump() +
                  "\n";
    // Closes the stream with an object of another type, which the reader must parse but the count
    // below must leave out.
    stream += R"({"type": "result", "audio_base64": "UklGRg=="})"
              "\n";
    int seen = 0;
    for (auto _ : state) {
        // Cleared in each pass, since the check compares one pass with the number of reports.
        seen = 0;
        client::JSONObjectStream reader([&](const json& obj) -> Status {
            // Looked up with find because the object is const, where operator[] on a missing key
            // is undefined behaviour.
            auto type = obj.find("type");
            if (type != obj.end() && *type == "progress") {
                auto p = obj.find("progress");
                seen += p != obj.end() && p->is_number() ? 1 : 0;
            }
            return {};
        });
        // The cuts ignore line ends, so an object often starts in one piece and ends in the next;
        // the reader has to carry the open part over between calls.
        for (size_t at = 0; at < stream.size(); at += 16384)
            if (!reader.feed(std::string_view(stream).substr(at, 16384))) state.SkipWithError("parse failed");
        // finish comes after the last piece. A lost or doubled report changes the count, so a fast
        // but wrong parse is not accepted.
        if (!reader.finish() || seen != reports) state.SkipWithError("reports lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    // kIsRate divides by the elapsed time: 10 passes of 100000 reports in 2 s are shown as 500000
    // per second.
    state.counters["reports_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * reports, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProgressStreamParse)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
