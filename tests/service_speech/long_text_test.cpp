// Long texts: chunked requests, the joined WAV, pauses, speed, one retry per chunk, RetryJob and
// cancellation, against the stand-in service answering real WAVs, with real ffmpeg.

#include <cmath>

#include "jobs/handlers/speech_scratch.h"
#include "media/wav_join.h"
#include "osexec/osexec.h"
#include "service_speech/speech_fixture.h"
#include "support/file_size_limit.h"

namespace orvane::jobs::test {
namespace {

using media::parseWav;

constexpr int kRate = 24000;
constexpr int kMsPerChar = 10;

const char* const kOrdinals[] = {"first",     "second",      "third",      "fourth",     "fifth",
                                 "sixth",     "seventh",     "eighth",     "ninth",      "tenth",
                                 "eleventh",  "twelfth",     "thirteenth", "fourteenth", "fifteenth",
                                 "sixteenth", "seventeenth", "eighteenth", "nineteenth", "twentieth"};

// n sentences of about 80 characters: with chunks of at most 100 characters, one chunk each.
std::vector<std::string> sentences(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            fmt::format("This is the {} sentence of the chapter, and it goes on for a little while.", kOrdinals[i]));
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

json toneRoute(json wav = json::object()) {
    wav["rate"] = wav.value("rate", kRate);
    wav["ms_per_char"] = kMsPerChar;
    return answer({progressStep(50, "Generating"), progressStep(100, "Done"), {{"result_wav", wav}}});
}

// Frames of the stand-in's answer for a text, as it computes them.
long framesFor(const std::string& text) { return std::lround(double(text.size()) * kMsPerChar * kRate / 1000); }

class LongTextTest : public SpeechHandlersTest {
protected:
    LongTextTest() { EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100")); }

    std::string outputOf(const std::string& id, const char* folder = "qwen_design") {
        return ws.Root() + "/p1/generated/" + folder + "/" + id + ".wav";
    }
    std::vector<std::string> postedTexts(std::size_t from = 0) {
        std::vector<std::string> out;
        auto posts = service.posts();
        for (std::size_t i = from; i < posts.size(); ++i)
            for (auto& part : posts[i]["parts"])
                if (part["name"] == "text")
                    out.push_back(client::decodeBase64(part["data_b64"].get<std::string>()).value_or("<bad>"));
        return out;
    }
    bool logged(const std::string& id, const std::string& line) {
        auto lines = logLines(id);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string scratchOf(const std::string& id) { return dir.file("scratch") + "/" + id; }
};

// Twenty chunks and two pauses: one WAV as long as its chunks and pauses, less one crossfade
// per join of two chunks; progress climbs through every chunk; the scratch folder goes.
TEST_F(LongTextTest, TwentyChunksJoinIntoOneWav) {
    service.setScript(allRoutes(toneRoute()));
    auto s = sentences(20);
    std::string text = join({s.begin(), s.begin() + 5}) + " [pause 2s] " + join({s.begin() + 5, s.begin() + 12}) +
                       "[pause 0.5]" + join({s.begin() + 12, s.end()});
    auto id = run("p1", kTypeQwenDesign, {{"title", "Chapter"}, {"text", text}, {"settings", json::object()}});
    ASSERT_EQ(p.status(id), "completed") << error(id);

    auto sent = postedTexts();
    EXPECT_EQ(sent, s);
    long frames = 0;
    for (const auto& t : sent) frames += framesFor(t);
    frames += 2 * kRate + kRate / 2 - 17 * (kRate / 100);  // 19 joins, 2 of them across a pause
    auto bytes = testing::readFile(outputOf(id));
    auto wav = parseWav(bytes);
    ASSERT_OK(wav);
    EXPECT_EQ(wav->format.sampleRate, unsigned(kRate));
    EXPECT_NEAR(double(wav->frames()), double(frames), kRate * 0.003);

    auto progress = published(id);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
    auto msgs = messages(id);
    for (int i = 1; i <= 20; ++i) {
        std::string label = fmt::format("Chunk {}/20", i);
        EXPECT_NE(std::find_if(msgs.begin(), msgs.end(), [&](auto& m) { return m.ends_with(" " + label); }), msgs.end())
            << label;
        EXPECT_TRUE(logged(id, fmt::format("{}: {} characters", label, s[i - 1].size()))) << label;
        std::string audio = fmt::format("{}: {:.2f} s of audio in ", label, framesFor(s[i - 1]) / double(kRate));
        auto lines = logLines(id);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(audio); }), lines.end())
            << audio;
    }
    EXPECT_EQ(progress.back(), 100);
    EXPECT_NE(std::find(progress.begin(), progress.end(), 85), progress.end());

    auto rec = recordOf(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->TextPrompt.String, text);
    EXPECT_FALSE(fs::exists(scratchOf(id)));
}

// A pause lasts what it says at every speed: the speech around it is stretched, never the pause.
TEST_F(LongTextTest, PauseIsSilenceThatFFmpegMeasuresAtEverySpeed) {
    service.setScript(allRoutes(toneRoute()));
    auto s = sentences(3);
    for (double speed : {1.0, 1.5, 0.75}) {
        SCOPED_TRACE(speed);
        auto id = run("p1", kTypeQwenDesign,
                      {{"text", s[0] + " " + s[2] + " [pause 2s] " + s[1]}, {"settings", {{"speed", speed}}}});
        ASSERT_EQ(p.status(id), "completed") << error(id);
        osexec::Command cmd;
        cmd.program = "ffmpeg";
        cmd.args = {"-hide_banner", "-nostdin", "-i", outputOf(id), "-af", "silencedetect=noise=-50dB:duration=0.5",
                    "-f",           "null",     "-"};
        cmd.out = osexec::Stdio::pipe;
        cmd.errToOut = true;
        auto r = osexec::run(Context::background(), cmd);
        ASSERT_OK(r);
        auto at = r->out.find("silence_duration: ");
        ASSERT_NE(at, std::string::npos) << r->out;
        EXPECT_NEAR(std::stod(r->out.substr(at + 18)), 2.0, 0.01) << r->out;
        EXPECT_EQ(r->out.find("silence_duration: ", at + 1), std::string::npos) << "one silence only";
    }
}

// Median frequency over 100 ms windows: rising zero crossings, placed between samples, over the
// time from the first to the last of them.
double medianPitch(const media::WavAudio& wav) {
    std::vector<double> freqs;
    const std::size_t window = wav.format.sampleRate / 10;
    auto sample = [&](std::size_t i) {
        auto p = reinterpret_cast<const unsigned char*>(wav.samples.data() + i * 2);
        return double(std::int16_t(p[0] | p[1] << 8));
    };
    for (std::size_t start = 0; start + window < wav.frames(); start += window) {
        std::vector<double> at;
        for (std::size_t i = start + 1; i < start + window; ++i)
            if (sample(i - 1) < 0 && sample(i) >= 0) at.push_back(i - 1 + -sample(i - 1) / (sample(i) - sample(i - 1)));
        if (at.size() >= 3) freqs.push_back((at.size() - 1) * wav.format.sampleRate / (at.back() - at.front()));
    }
    std::sort(freqs.begin(), freqs.end());
    return freqs.empty() ? 0 : freqs[freqs.size() / 2];
}

// Speed 1.5 gives two thirds of the length at the same pitch, for a text of one request and for
// a joined one.
TEST_F(LongTextTest, SpeedStretchesWithoutChangingPitch) {
    service.setScript(allRoutes(toneRoute()));
    auto s = sentences(3);
    for (const std::string& text : {s[0], join(s)}) {
        SCOPED_TRACE(text.size());
        auto plain = run("p1", kTypeQwenDesign, {{"text", text}, {"settings", json::object()}});
        auto fast = run("p1", kTypeQwenDesign, {{"text", text}, {"settings", {{"speed", 1.5}}}});
        ASSERT_EQ(p.status(plain), "completed") << error(plain);
        ASSERT_EQ(p.status(fast), "completed") << error(fast);
        auto a = testing::readFile(outputOf(plain)), b = testing::readFile(outputOf(fast));
        auto wa = parseWav(a), wb = parseWav(b);
        ASSERT_OK(wa);
        ASSERT_OK(wb);
        EXPECT_EQ(wb->format.sampleRate, wa->format.sampleRate);
        EXPECT_EQ(wb->format.bitsPerSample, 16);
        EXPECT_NEAR(wb->seconds(), wa->seconds() * 2 / 3, 0.03);
        double pa = medianPitch(*wa), pb = medianPitch(*wb);
        EXPECT_LT(std::abs(12 * std::log2(pb / pa)), 1.0) << pa << " Hz against " << pb << " Hz";
    }
}

TEST_F(LongTextTest, AChunkIsTriedOnceMore) {
    json route = toneRoute();
    route["fail"] = json::array({{{"contains", "seventh"}, {"times", 1}, {"status", 500}, {"body", "busy"}}});
    service.setScript(allRoutes(route));
    auto s = sentences(10);
    auto id = run("p1", kTypeQwenDesign, {{"text", join(s)}, {"settings", json::object()}});
    ASSERT_EQ(p.status(id), "completed") << error(id);
    EXPECT_EQ(service.posts().size(), 11u);
    EXPECT_TRUE(logged(id, "Chunk 7/10 failed, trying once more: qwen design error: 500 - busy"));
}

// Chunk 7 of 10 fails twice: the job fails naming it and leaves no file; RetryJob then asks only
// for chunks 7 to 10 and completes with the whole text.
TEST_F(LongTextTest, RetryJobSendsOnlyTheMissingChunks) {
    json route = toneRoute();
    route["fail"] = json::array({{{"contains", "seventh"}, {"times", 2}, {"status", 500}, {"body", "busy"}}});
    service.setScript(allRoutes(route));
    auto s = sentences(10);
    auto id = run("p1", kTypeQwenCustom, {{"text", join(s)}, {"settings", {{"timbre", "Ryan"}}}});
    ASSERT_EQ(p.status(id), "failed");
    EXPECT_EQ(error(id), "chunk 7/10: qwen custom error: 500 - busy");
    EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    EXPECT_FALSE(recordOf(id));

    auto adopt = [this](const std::string& from, const std::string& to) {
        return handlers::adoptScratch(dir.file("scratch"), from, to);
    };
    EXPECT_ERROR(p.queue->RetryJob("no-such-job", adopt), "");
    std::size_t before = service.posts().size();
    auto retry = p.queue->RetryJob(id, adopt);
    ASSERT_OK(retry);
    ASSERT_TRUE(eventually([&] { return p.isFinal(*retry); }));
    ASSERT_EQ(p.status(*retry), "completed") << error(*retry);
    EXPECT_EQ(postedTexts(before), (std::vector<std::string>{s.begin() + 6, s.end()}));
    EXPECT_TRUE(logged(*retry, fmt::format("Chunk 1/10: {:.2f} s of audio, kept from an earlier run",
                                           framesFor(s[0]) / double(kRate))));
    auto rec = recordOf(*retry);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->TextPrompt.String, join(s));
    EXPECT_FALSE(fs::exists(scratchOf(*retry)));

    // Only failed or cancelled generation jobs are retried.
    EXPECT_ERROR(p.queue->RetryJob(*retry, adopt), "only a failed or cancelled job can be retried");
}

// Chunks kept for a retry belong to the model that spoke them: after a change of model the retry
// asks for every chunk, so that one take never joins two voices.
TEST_F(LongTextTest, RetryAfterAModelChangeAsksForEveryChunk) {
    json route = toneRoute();
    route["fail"] = json::array({{{"contains", "seventh"}, {"times", 2}, {"status", 500}, {"body", "busy"}}});
    service.setScript(allRoutes(route));
    auto s = sentences(10);
    auto id = run("p1", kTypeQwenCustom, {{"text", join(s)}, {"settings", {{"timbre", "Ryan"}}}});
    ASSERT_EQ(p.status(id), "failed");
    ASSERT_OK(settingsRepo.Set("qwen_voice_custom_model", "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"));
    std::size_t before = service.posts().size();
    auto retry = p.queue->RetryJob(id, [this](const std::string& from, const std::string& to) {
        return handlers::adoptScratch(dir.file("scratch"), from, to);
    });
    ASSERT_OK(retry);
    ASSERT_TRUE(eventually([&] { return p.isFinal(*retry); }));
    ASSERT_EQ(p.status(*retry), "completed") << error(*retry);
    EXPECT_EQ(postedTexts(before), s);
}

// Whatever the service answers that is not audio (a login page, nothing, a WAV without samples)
// fails the job, whether the text takes one request or several, and nothing is stored.
TEST_F(LongTextTest, AnswersThatAreNotAudioFailTheJob) {
    const std::string page = "<!DOCTYPE html><html><body>Sign in</body></html>";
    struct Case {
        std::string name;
        json step;
        std::size_t sentences;
        std::string error;
    } cases[] = {
        {"a page, one request",
         {{"result_text", page}},
         1,
         fmt::format("the speech server did not answer with audio (text/html, {} bytes)", page.size())},
        {"nothing, one request",
         {{"result_text", ""}},
         1,
         "the speech server did not answer with audio (nothing, 0 bytes)"},
        {"a page, in chunks",
         {{"result_text", page}},
         4,
         fmt::format("chunk 1/4: the speech server did not answer with audio (text/html, {} bytes)", page.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setScript(allRoutes(answer({c.step})));
        auto id = run("p1", kTypeQwenDesign, {{"text", join(sentences(c.sentences))}, {"settings", json::object()}});
        EXPECT_EQ(p.status(id), "failed");
        EXPECT_EQ(error(id), c.error);
        EXPECT_EQ(generatedFiles(), std::set<std::string>{});
        EXPECT_FALSE(recordOf(id));
    }
}

TEST_F(LongTextTest, CancelInTheMiddleLeavesNoFile) {
    service.setScript(allRoutes(toneRoute()));
    emitter.setHook([this](const json& e) {
        if (e.value("message", "") == "Chunk 5/10") (void)p.queue->Cancel(e.value("job_id", ""));
    });
    auto id = run("p1", kTypeQwenDesign, {{"text", join(sentences(10))}, {"settings", json::object()}});
    EXPECT_EQ(p.status(id), "cancelled");
    EXPECT_LE(service.posts().size(), 5u);
    EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    EXPECT_FALSE(recordOf(id));
    // Kept for a retry.
    EXPECT_TRUE(fs::exists(scratchOf(id)));
}

struct BadChunkCase {
    std::string name;
    json wav;
    std::string error;
    std::size_t posts;
};

TEST_F(LongTextTest, BadChunksFailTheJobWithoutAFile) {
    auto s = sentences(3);
    s[1] = "Chapter 2 begins here, with a voice that answers at another rate than the first.";
    std::vector<BadChunkCase> cases = {
        {"another sample rate",
         {{"rate_when", {{"Chapter 2", 22050}}}},
         "chunk 2/3: sample rate 22050 Hz differs from the first chunk's 24000 Hz",
         2},
        {"empty audio",
         {{"frames", 0}},
         "chunk 1/3: the speech server did not answer with audio (a WAV without samples, 44 bytes)",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setScript(allRoutes(toneRoute(c.wav)));
        std::size_t before = service.posts().size();
        auto id = run("p1", kTypeQwenDesign, {{"text", join(s)}, {"settings", json::object()}});
        EXPECT_EQ(p.status(id), "failed");
        EXPECT_EQ(error(id), c.error);
        EXPECT_EQ(service.posts().size() - before, c.posts);
        EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    }
}

// A disk that fills while the chunks are joined: the job fails and leaves neither the WAV nor a
// temporary file beside it. The handler runs in a child whose files cannot grow past 300 kB: each
// chunk file fits, the joined ten do not.
TEST_F(LongTextTest, FullDiskWhileJoiningLeavesNoFile) {
    service.setScript(allRoutes(toneRoute()));
    Job job;
    job.ID = "full-disk-job";
    job.ProjectID = "p1";
    job.Type = kTypeQwenDesign;
    job.Payload = {{"text", join(sentences(10))}, {"settings", json::object()}};
    auto r = testing::underFileSizeLimit(300 * 1000, [&] { return design.Handle(Context::background(), p.jc, job); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("File too large"), std::string::npos) << r.error().message();
    EXPECT_EQ(generatedFiles(), std::set<std::string>{});
    EXPECT_EQ(service.posts().size(), 10u);
}

// Refused before a job exists.
TEST_F(LongTextTest, OverlongTextAndBadSpeedAreRefusedAtOnce) {
    auto count = [this] {
        auto r = p.db->query("SELECT COUNT(*) FROM jobs");
        return r ? (*r)[0].int64(0).value_or(-1) : -1;
    };
    EXPECT_ERROR(p.queue->QwenDesign("p1", "t", std::string(100001, 'a'), json::object()),
                 "text too long: 100001 characters (at most 100000)");
    EXPECT_ERROR(p.queue->QwenCustom("p1", "t", "hi", {{"speed", 2.5}}), "speed must be between 0.5 and 2");
    EXPECT_ERROR(p.queue->Qwen("p1", "t", "hi", {}, {{"speed", 0.2}}), "speed must be between 0.5 and 2");
    EXPECT_EQ(count(), 0);
    EXPECT_OK(p.queue->QwenDesign("p1", "t", std::string(100000, 'a'), {{"speed", 2}}));
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace orvane::jobs::test
