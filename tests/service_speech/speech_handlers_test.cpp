// The three speech handlers inside the real job pipeline (queue, scheduler, worker, real database
// file, real workspace folders) against the scripted stand-in TTS service on loopback.

#include "service_speech/speech_fixture.h"
#include "support/ffmpeg_audio.h"

namespace orvane::jobs::test {
namespace {

// Follows one successful job through everything it leaves behind: published and stored progress,
// the output file and its mode, the database record, the log, and the request as the service
// received it.
TEST_F(SpeechHandlersTest, CloneFromTwoRecordings) {
    std::string raw = ws.Root() + "/p1/audio/raw";
    // What users bring: a stereo 48 kHz WAV and an MP3.
    testing::makeAudio(raw + "/a.wav", "sine=f=220:d=1:r=48000", {"-ac", "2"});
    // Half the length of the first recording, so that the durations measured at the service also
    // tell the two apart.
    testing::makeAudio(raw + "/b.mp3", "sine=f=330:d=0.5:r=44100");
    const std::string originalA = testing::readFile(raw + "/a.wav"), originalB = testing::readFile(raw + "/b.mp3");
    // The service's 0, 40 and 100 come out as 30, 52 and 85 of the job's progress; the handler
    // itself reports the steps before and after that band.
    service.setScript(allRoutes(answer({progressStep(0, "Loading model"),
                                        progressStep(40, "Generating"),
                                        progressStep(100, "Encoding"),
                                        {{"result_wav_text", "RIFF generated"}}})));
    auto id = run("p1", kTypeQwenGenerate,
                  {{"text", "Say this"}, {"speaker_wavs", {raw + "/a.wav", raw + "/b.mp3"}}, {"settings", kSettings}});

    ASSERT_EQ(p.status(id), "completed") << error(id);
    // 30 appears twice: once for the handler's own start of generation, once for the service's 0,
    // which maps to the bottom of the band.
    EXPECT_EQ(published(id), (std::vector<int>{10, 20, 30, 30, 52, 85, 90, 100}));
    EXPECT_EQ(messages(id),
              (std::vector<std::string>{"10 Preparing Qwen job", "20 AI Engine ready", "30 Starting Qwen generation",
                                        "30 Loading model", "52 Generating", "85 Encoding", "90 Saving generated audio",
                                        "100 Qwen job completed"}));
    // The worker's completion stores the final 100 once more.
    EXPECT_EQ(stored(id), (std::vector<int>{10, 20, 30, 30, 52, 85, 90, 100, 100}));
    EXPECT_EQ(readiness.plugins, std::vector<std::string>{"qwen"});

    std::string out = ws.Root() + "/p1/generated/qwen/" + id + ".wav";
    EXPECT_EQ(testing::readFile(out), testing::textWav("RIFF generated"));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The exact mode matters because a file made through mkstemp starts as 0600 and keeps that
    // when renamed, which would shut out other users.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The take is the only file in the generated folders: no partial or temporary file stays
    // beside it.
    EXPECT_EQ(generatedFiles(), std::set<std::string>{"p1/generated/qwen/" + id + ".wav"});

    auto rec = recordOf(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ProjectID, "p1");
    EXPECT_EQ(rec->OutputPath, out);
    EXPECT_TRUE(rec->GenerationType.Valid);
    EXPECT_EQ(rec->GenerationType.String, "qwen");
    EXPECT_FALSE(rec->ModelUsed.Valid);
    // No title in the payload: stored as empty text, not NULL.
    EXPECT_TRUE(rec->Title.Valid);
    EXPECT_EQ(rec->Title.String, "");
    // The text it speaks, so that takes can be told apart.
    EXPECT_TRUE(rec->TextPrompt.Valid);
    EXPECT_EQ(rec->TextPrompt.String, "Say this");

    auto logs = logLines(id);
    // The log names the reference text only by its length, 5 for "Hello", while the style is
    // written out.
    for (const std::string& want : std::vector<std::string>{
             "AI Engine running",
             "Qwen settings -> lang=en temp=0.85 top_p=0.90 top_k=40 sr=24000 style=calm ref_text_len=5",
             "Audio saved " + out, "Generated audio registered in database"})
        EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end()) << want;

    auto posts = service.posts();
    ASSERT_EQ(posts.size(), 1u);
    // Each reference reaches the service as mono 24 kHz 16-bit WAV, in order; the originals stay.
    std::vector<std::string> names;
    std::vector<double> seconds;
    // The request is multipart, and its other fields are listed as parts too, so the loop picks
    // out the recordings. Their bytes come as Base64 because the record of the request is JSON.
    for (auto& part : posts[0]["parts"]) {
        if (part["name"] != "speaker_wav") continue;
        names.push_back(part["filename"]);
        auto bytes = client::decodeBase64(part["data_b64"].get<std::string>());
        ASSERT_TRUE(bytes);
        auto wav = media::parseWav(*bytes);
        ASSERT_OK(wav);
        EXPECT_EQ(wav->format.tag, media::kWavPCM);
        EXPECT_EQ(wav->format.channels, 1);
        EXPECT_EQ(wav->format.sampleRate, 24000u);
        EXPECT_EQ(wav->format.bitsPerSample, 16);
        seconds.push_back(wav->seconds());
    }
    // The service sees numbered names instead of a.wav and b.mp3; the number carries the order of
    // the payload's list.
    EXPECT_EQ(names, (std::vector<std::string>{"ref_0.wav", "ref_1.wav"}));
    ASSERT_EQ(seconds.size(), 2u);
    EXPECT_NEAR(seconds[0], 1.0, 0.01);
    // MP3 stores whole frames and its encoders add padding, so the decoded length may be off by
    // more than that of the WAV.
    EXPECT_NEAR(seconds[1], 0.5, 0.06);
    EXPECT_EQ(testing::readFile(raw + "/a.wav"), originalA);
    EXPECT_EQ(testing::readFile(raw + "/b.mp3"), originalB);
}

// One successful job and what it must leave behind. The folder name is also the generation type
// expected in the record, and the settings line doubles as the label of the case.
struct VariantCase {
    std::string type;
    json payload;
    std::string settingsLine;
    std::string preparing, starting, completed;
    std::string folder;
    std::string route;
};

TEST_F(SpeechHandlersTest, DesignAndCustomVariants) {
    // In the second case top_k 2.5 is a number and is cut to 2, while the temperature "hot" is not
    // one and becomes 0.00. Its text is empty but still a string, which is accepted; a payload
    // without text fails, as the table of failures below shows.
    std::vector<VariantCase> cases = {
        {kTypeQwenDesign,
         {{"title", "Narrator"}, {"text", "Hi"}, {"settings", kSettings}},
         "Qwen DESIGN -> lang=en temp=0.85 top_p=0.90 top_k=40 sr=24000 instruct_len=12",
         "Preparing Qwen Design job",
         "Starting Qwen Design generation",
         "Qwen Design job completed",
         "qwen_design",
         "/design"},
        {kTypeQwenDesign,
         // Odd kinds count as absent: strings as empty, numbers as 0. No instruction is still a job.
         {{"title", 7}, {"text", ""}, {"settings", {{"language", 1}, {"temperature", "hot"}, {"top_k", 2.5}}}},
         "Qwen DESIGN -> lang= temp=0.00 top_p=0.00 top_k=2 sr=0 instruct_len=0",
         "Preparing Qwen Design job",
         "Starting Qwen Design generation",
         "Qwen Design job completed",
         "qwen_design",
         "/design"},
        {kTypeQwenCustom,
         {{"title", "Ad"}, {"text", "Buy now"}, {"settings", kSettings}},
         "Qwen CUSTOM -> speaker=Vivian lang=en temp=0.85 top_p=0.90 top_k=40 sr=24000 instruct_len=12",
         "Preparing Qwen Custom job",
         "Starting Qwen Custom generation",
         "Qwen Custom job completed",
         "qwen_custom",
         "/custom"},
    };
    // One script serves all the cases. The service's 50 becomes 30 + 27.5, cut to 57, which is the
    // "57 half" expected below.
    service.setScript(allRoutes(answer({progressStep(50, "half"), {{"result_wav_text", "WAVE"}}})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settingsLine);
        // The service keeps the requests of earlier cases, so each case counts from where the last
        // one ended.
        size_t postsBefore = service.posts().size();
        // The folder does not exist in a fresh project; an older file of the same name is replaced.
        fs::remove_all(ws.Root() + "/p1/generated/" + c.folder);
        auto id = run("p1", c.type, c.payload);
        ASSERT_EQ(p.status(id), "completed") << error(id);
        EXPECT_EQ(messages(id),
                  (std::vector<std::string>{"10 " + c.preparing, "20 AI Engine ready", "30 " + c.starting, "57 half",
                                            "90 Saving generated audio", "100 " + c.completed}));
        auto logs = logLines(id);
        EXPECT_NE(std::find(logs.begin(), logs.end(), c.settingsLine), logs.end());
        std::string out = ws.Root() + "/p1/generated/" + c.folder + "/" + id + ".wav";
        EXPECT_EQ(testing::readFile(out), testing::textWav("WAVE"));
        struct stat st {};
        ASSERT_EQ(::stat((ws.Root() + "/p1/generated/" + c.folder).c_str(), &st), 0);
        // The folder was removed before the run, so this is the mode the job itself gave it.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        auto rec = recordOf(id);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->GenerationType.String, c.folder);
        // A title that is not a string, such as 7, is expected as empty text, the same as a
        // missing one.
        EXPECT_EQ(rec->Title.String, c.payload["title"].is_string() ? c.payload["title"].get<std::string>() : "");
        EXPECT_EQ(rec->TextPrompt.String, c.payload["text"].get<std::string>());
        auto posts = service.posts();
        ASSERT_EQ(posts.size(), postsBefore + 1);
        // Each route would have answered alike, so this is the check that the job type went to its
        // own route.
        EXPECT_EQ(posts.back()["path"], c.route);
    }
}

// Two questions of where the audio goes: over an older file with the job's own name, and into the
// folder "unknown" when the job belongs to no project.
TEST_F(SpeechHandlersTest, ExistingFileIsReplacedAndJobWithoutProjectGoesToUnknown) {
    service.setScript(allRoutes(answer({{{"result_wav_text", "NEW"}}})));
    // Only enqueued, because the old file has to carry the job's id: the id must be known, and the
    // file in place, before the scheduler starts.
    auto id = enqueue("p1", kTypeQwenDesign, {{"text", "x"}, {"settings", json::object()}});
    fs::create_directories(ws.Root() + "/p1/generated/qwen_design");
    testing::writeFile(ws.Root() + "/p1/generated/qwen_design/" + id + ".wav", "OLD AND LONGER");
    p.start();
    ASSERT_TRUE(eventually([&] { return p.isFinal(id); }));
    ASSERT_EQ(p.status(id), "completed") << error(id);
    EXPECT_EQ(testing::readFile(ws.Root() + "/p1/generated/qwen_design/" + id + ".wav"), testing::textWav("NEW"));

    auto loose = run(std::nullopt, kTypeQwenCustom, {{"text", "x"}, {"settings", {{"timbre", "Ryan"}}}});
    ASSERT_EQ(p.status(loose), "completed") << error(loose);
    EXPECT_EQ(testing::readFile(ws.Root() + "/unknown/generated/qwen_custom/" + loose + ".wav"),
              testing::textWav("NEW"));
    // recordOf() searches p1 alone and would find nothing in either case, so the table is asked
    // directly for this job.
    auto count = p.db->query("SELECT COUNT(*) FROM generated_audio WHERE job_id = ?", {loose});
    ASSERT_TRUE(count);
    // The fallback is -1 and not 0, so a value that can't be read does not pass for "no record".
    EXPECT_EQ((*count)[0].int64(0).value_or(-1), 0);
}

// One way for a job to fail. The payload is a function because its paths depend on the temporary
// project folder. The progress list shows how far the job came: {10} stops at the engine, {10, 20}
// at the payload, and a list with 30 in it got as far as turning to the service.
struct FailureCase {
    std::string name;
    std::string type;
    std::function<json(const std::string& projectDir)> payload;
    json route;  // the service's answer (null: the default script)
    std::string readinessError;
    std::string error;          // the stored error, exactly (or its start when it ends with "*")
    std::vector<int> progress;  // published by the handler
    bool reachesService;
};

// Each case must store its error, publish progress only up to the point of failure and leave no
// file. All jobs go through the same running pipeline, so a failure that kept the worker busy or a
// lock held would show in the jobs after it.
TEST_F(SpeechHandlersTest, FailuresEndTheJobWithNoFileAndTheNextJobRuns) {
    fs::create_directories(dir.file("outside"));
    testing::writeFile(dir.file("outside/secret.wav"), "SECRET");
    // By its name this path lies inside the project; only following the link shows that it leads
    // out.
    fs::create_symlink(dir.file("outside/secret.wav"), ws.Root() + "/p1/audio/raw/link.wav");
    testing::writeFile(ws.Root() + "/p2/audio/raw/other.wav", "OTHER PROJECT");
    ASSERT_EQ(::mkfifo((ws.Root() + "/p1/audio/raw/fifo.wav").c_str(), 0600), 0);
    // Starts from a payload that is complete for design and custom jobs, then lets a case replace
    // top-level keys. update() is shallow: a case that gives "settings" replaces the whole object.
    // An empty {} arrives as null, which update() would reject, hence the check for an object.
    auto text = [](json extra) {
        return [extra](const std::string&) {
            json p = {{"text", "t"}, {"settings", {{"timbre", "Ryan"}}}};
            if (extra.is_object()) p.update(extra);
            return p;
        };
    };
    auto wavs = [](std::function<json(const std::string&)> list) {
        return [list](const std::string& d) { return json{{"text", "t"}, {"speaker_wavs", list(d)}}; };
    };
    json errorObject = step({{"type", "error"}, {"message", "CUDA out of memory"}});
    // The cases run from early failures to late ones: engine, payload, recordings, service. Errors
    // ending in "*" are compared by their start, as the rest varies with the system or the path.
    // The service's 20 becomes 30 + 11 = 41. The last case publishes 30 and yet sends no request,
    // because the health check never succeeds.
    std::vector<FailureCase> cases = {
        {"engine not ready",
         kTypeQwenDesign,
         text({}),
         nullptr,
         "plugin qwen not installed",
         "plugin qwen not installed",
         {10},
         false},
        {"no text",
         kTypeQwenDesign,
         [](const std::string&) {
             return json{{"title", "x"}};
         },
         nullptr,
         "",
         "missing text payload",
         {10, 20},
         false},
        {"text not a string",
         kTypeQwenCustom,
         text({{"text", 5}}),
         nullptr,
         "",
         "missing text payload",
         {10, 20},
         false},
        {"no timbre",
         kTypeQwenCustom,
         text({{"settings", {{"timbre", ""}}}}),
         nullptr,
         "",
         "missing speaker (timbre)",
         {10, 20},
         false},
        {"no speaker_wavs", kTypeQwenGenerate, text({}), nullptr, "", "missing speaker_wavs payload", {10, 20}, false},
        {"speaker_wavs not a list",
         kTypeQwenGenerate,
         text({{"speaker_wavs", "a.wav"}}),
         nullptr,
         "",
         "missing speaker_wavs payload",
         {10, 20},
         false},
        {"speaker_wav a number",
         kTypeQwenGenerate,
         wavs([](const std::string&) { return json{5}; }),
         nullptr,
         "",
         "invalid speaker_wav path",
         {10, 20},
         false},
        {"speaker_wav missing",
         kTypeQwenGenerate,
         wavs([](const std::string& d) { return json{d + "/audio/raw/gone.wav"}; }),
         nullptr,
         "",
         "open *",
         {10, 20},
         false},
        // A FIFO nobody writes to: opening it for reading would wait for ever, with the GPU lock held.
        {"speaker_wav a FIFO",
         kTypeQwenGenerate,
         wavs([](const std::string& d) { return json{d + "/audio/raw/fifo.wav"}; }),
         nullptr,
         "",
         "open " + ws.Root() + "/p1/audio/raw/fifo.wav: not a regular file",
         {10, 20},
         false},
        {"speaker_wav outside the project",
         kTypeQwenGenerate,
         wavs([this](const std::string&) { return json{dir.file("outside/secret.wav")}; }),
         nullptr,
         "",
         "speaker_wav " + dir.file("outside/secret.wav") + " lies outside the project folder",
         {10, 20},
         false},
        {"speaker_wav through a link leading outside",
         kTypeQwenGenerate,
         wavs([](const std::string& d) { return json{d + "/audio/raw/link.wav"}; }),
         nullptr,
         "",
         "speaker_wav *",
         {10, 20},
         false},
        {"speaker_wav of another project",
         kTypeQwenGenerate,
         wavs([](const std::string& d) { return json{d + "/../p2/audio/raw/other.wav"}; }),
         nullptr,
         "",
         "speaker_wav *",
         {10, 20},
         false},
        {"service error object",
         kTypeQwenDesign,
         text({}),
         answer({progressStep(20, "x"), errorObject}),
         "",
         "qwen design error: CUDA out of memory",
         {10, 20, 30, 41},
         true},
        {"service status 500",
         kTypeQwenCustom,
         text({}),
         answer({{{"send", "Internal Server Error"}}}, 500),
         "",
         "qwen custom error: 500 - Internal Server Error",
         {10, 20, 30},
         true},
        {"no result",
         kTypeQwenDesign,
         text({}),
         answer({progressStep(100, "done")}),
         "",
         "no audio returned from qwen design",
         {10, 20, 30, 85},
         true},
        {"invalid Base64",
         kTypeQwenDesign,
         text({}),
         answer({step({{"type", "result"}, {"audio_base64", "@@@@"}})}),
         "",
         "illegal base64 data at input byte 0",
         {10, 20, 30},
         true},
        {"stream cut",
         kTypeQwenDesign,
         text({}),
         answer({{{"send", "{\"type\":\"result\",\"audio_base64\":\"QUJD"}}, {{"cut", true}}}),
         "",
         "Post *",
         {10, 20, 30},
         true},
        {"service never ready",
         kTypeQwenDesign,
         text({}),
         json{{"health", {503}}},
         "",
         "qwen not ready",
         {10, 20, 30},
         false},
    };
    p.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three forms of route: null takes the default good answer, so the failure has to come
        // from the job itself; an object with "health" is a whole script; anything else is one
        // answer for all routes.
        if (c.route.is_null())
            service.setScript(allRoutes(answer({{{"result_wav_text", "WAVE"}}})));
        else if (c.route.contains("health"))
            service.setScript(c.route);
        else
            service.setScript(allRoutes(c.route));
        // Set before the job is enqueued. For most cases it is empty, which also clears the error
        // left by the first one.
        readiness.error = c.readinessError;
        size_t postsBefore = service.posts().size();
        auto id = run("p1", c.type, c.payload(ws.Root() + "/p1"));
        EXPECT_EQ(p.status(id), "failed");
        std::string got = error(id);
        // Cuts off the "*" and compares what stands before it; the full text is printed if it does
        // not match.
        if (c.error.ends_with("*"))
            EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
        else
            EXPECT_EQ(got, c.error);
        EXPECT_EQ(published(id), c.progress);
        EXPECT_EQ(service.posts().size(), postsBefore + (c.reachesService ? 1 : 0));
        // Nothing is cleaned up between cases, so a leftover file fails its own case and those
        // that follow.
        EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    }
    readiness.error.clear();
    service.setScript(allRoutes(answer({{{"result_wav_text", "WAVE"}}})));
    // After all these failures the same worker must still take an ordinary job and complete it.
    auto next = run("p1", kTypeQwenDesign, {{"text", "fine"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(next), "completed") << error(next);
}

TEST_F(SpeechHandlersTest, ProjectIdIsNeverJoinedAsAPath) {
    ASSERT_TRUE(projects.Create("..", "Escape", "..", ""));
    service.setScript(allRoutes(answer({{{"result_wav_text", "WAVE"}}})));
    auto id = run("..", kTypeQwenDesign, {{"text", "t"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "failed");
    EXPECT_EQ(error(id), "invalid project id \"..\"");
    // The workspace is a folder directly inside the test's directory, so joining ".." to it would
    // put "generated" here, beside the workspace.
    EXPECT_FALSE(fs::exists(dir.file("generated")));
}

TEST_F(SpeechHandlersTest, UnwritableOutputFolderFailsTheJob) {
    service.setScript(allRoutes(answer({{{"result_wav_text", "WAVE"}}})));
    fs::create_directories(ws.Root() + "/p1/generated");
    // A plain file in the folder's place makes creating the folder fail for every user; taking
    // away write permission would not stop a test run as root.
    testing::writeFile(ws.Root() + "/p1/generated/qwen_design", "a file where the folder belongs");
    auto id = run("p1", kTypeQwenDesign, {{"text", "t"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "failed");
    // Looks only for the folder's name, since the rest of the message may come from the system.
    EXPECT_NE(error(id).find("qwen_design"), std::string::npos) << error(id);
    EXPECT_FALSE(recordOf(id));
}

// The service holds its stream open after the first report and gives up unless the job's
// progress for that report has been published in the meantime.
TEST_F(SpeechHandlersTest, JobProgressIsPublishedWhileTheServiceWorks) {
    // Sent by the service itself when its wait runs out, so progress held back until the end of
    // the stream fails the job with a clear message and does not hang the test.
    json gaveUp = {{"type", "error"}, {"message", "progress never reached the job"}};
    service.setScript(allRoutes(answer({progressStep(40, "Generating"),
                                        {{"wait_file", service.gate()}, {"timeout", 20}, {"on_timeout", gaveUp}},
                                        {{"result_wav_text", "WAVE"}}})));
    // Closes the circle: the service reports 40, the job publishes it as 52, the hook opens the
    // gate, and only then does the service send its audio.
    emitter.setHook([this](const json& e) {
        if (e.value("message", "") == "Generating" && e.value("progress", 0) == 52) service.release();
    });
    auto id = run("p1", kTypeQwenDesign, {{"text", "t"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "completed") << error(id);
}

// A first start that downloads its model: each new loading report is in the job's log once.
TEST_F(SpeechHandlersTest, ModelLoadingReportsReachTheJobLog) {
    auto loading = [](int percent) {
        return json{{"status", 202}, {"body", {{"status", "loading"}, {"progress", percent}, {"step", "model"}}}};
    };
    json route = answer({{{"result_wav_text", "WAVE"}}});
    // 10% is reported twice in a row but expected once in the log; 60% is a new report and gets
    // its own line. The final 200 lets the job go on to its request.
    service.setScript({{"health", {loading(10), loading(10), loading(60), 200}},
                       {"routes", {{"/clone", route}, {"/design", route}, {"/custom", route}}}});
    auto id = run("p1", kTypeQwenDesign, {{"text", "t"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "completed") << error(id);
    auto lines = logLines(id);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "qwen service loading, 10%: model"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "qwen service loading, 60%: model"), 1);
}

TEST_F(SpeechHandlersTest, CancelDuringGeneration) {
    // The sleep keeps the service busy long after the first report, so the cancel arrives during
    // generation and the "LATE" audio must never become a file.
    service.setScript(allRoutes(answer({progressStep(10, "working"), {{"sleep", 30}}, {{"result_wav_text", "LATE"}}})));
    emitter.setHook([this](const json& e) {
        if (e.value("message", "") == "working") (void)p.queue->Cancel(e.value("job_id", ""));
    });
    auto id = run("p1", kTypeQwenDesign, {{"text", "t"}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "cancelled");
    auto logs = logLines(id);
    // One cancelled job is expected to log this line exactly twice, so a change to who writes it
    // shows up here.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Job cancelled"), 2);
    EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    EXPECT_FALSE(recordOf(id));
}

// A file without its record would be invisible and never cleaned up: it goes with the record.
TEST_F(SpeechHandlersTest, CancelBetweenFileAndRecordRemovesTheFile) {
    service.setScript(allRoutes(answer({{{"result_wav_text", "WAVE"}}})));
    // The hook runs on the thread that emits the event, so the handler cannot go on to the record
    // until Cancel has returned. That places the cancel between file and record every time,
    // without relying on timing.
    emitter.setHook([this](const json& e) {
        if (e.value("message", "").starts_with("Audio saved ")) (void)p.queue->Cancel(e.value("job_id", ""));
    });
    auto id = run("p1", kTypeQwenCustom, {{"text", "t"}, {"settings", {{"timbre", "Ryan"}}}});
    EXPECT_EQ(p.status(id), "cancelled");
    auto logs = logLines(id);
    // This line shows that the cancel was noticed at the step before the record, and not earlier
    // in the job.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Job cancelled before database write"), logs.end());
    EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    EXPECT_FALSE(recordOf(id));
}

TEST(ServiceProgress, MapsIntoTheJobBand) {
    // The values fit 30 + in * 55 / 100, rounded down: 99 gives 30 + 54.45, so 84, and only 100
    // reaches 85. The low end rounds the same way: 1 stays at 30 and 2 is the first to give 31.
    std::vector<std::pair<int, int>> cases = {{0, 30}, {1, 30}, {2, 31}, {40, 52}, {50, 57}, {99, 84}, {100, 85}};
    for (auto [in, out] : cases) EXPECT_EQ(handlers::serviceProgressToJob(in), out) << in;
}

}  // namespace
}  // namespace orvane::jobs::test
