// The quality check inside the real job pipeline: a speech stand-in that damages chosen chunks on
// their first attempts, a transcription stand-in that hears the stand-in's audio back, both on
// loopback; the verdicts in the real database, and a chunk spoken again into its take.

#include "jobs/handlers/quality_check.h"
#include "client/whisper_client.h"
#include "media/wav.h"
#include "repository/quality_repository.h"
#include "repository/script_repository.h"
#include "repository/storyline_repository.h"
#include "service/quality_service.h"
#include "service_speech/speech_fixture.h"

namespace orvane::jobs::test {
namespace {

const char* const kOrdinals[] = {"first", "second", "third", "fourth", "fifth", "sixth"};

// Sentences of about 80 characters: with chunks of at most 100 characters, one chunk each.
std::vector<std::string> sentences(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            fmt::format("This is the {} sentence of the chapter, and it goes on for a little while.", kOrdinals[i]));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

json damage(const std::string& contains, const std::string& kind, int times, int round = 0) {
    return {{"contains", contains}, {"kind", kind}, {"times", times}, {"round", round}};
}
json spokenRoute(json damages = json::array()) {
    return answer({progressStep(50, "Generating"), {{"result_wav_spoken", {{"damage", damages}}}}});
}

// The local transcription client as the application's ear.
class WhisperEar : public Transcriber {
public:
    explicit WhisperEar(std::string url) : client(std::move(url)) {}
    bool Available(std::string&) override { return true; }
    Result<std::string> Transcribe(const Context& ctx, const std::string& path, const std::string& language) override {
        return client.Transcribe(ctx, path, language);
    }
    client::WhisperClient client;
};

class QualityCheckTest : public SpeechHandlersTest {
protected:
    QualityCheckTest() {
        EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100"));
        // One word wrong in a chunk of sixteen is caught.
        EXPECT_TRUE(settingsRepo.Set("qc_max_wer", "0.05"));
        p.jc.Hearing = &ear;
        p.jc.QualityRepo = &quality;
    }
    std::size_t speechRequests() {
        std::size_t n = 0;
        for (auto& post : service.posts())
            if (post.value("path", "") == "/design") ++n;
        return n;
    }
    std::vector<repository::ChunkQualityRecord> report(const std::string& id) {
        auto rows = quality.ListByJob(id);
        EXPECT_TRUE(rows);
        return rows.value_or(std::vector<repository::ChunkQualityRecord>{});
    }
    bool logHas(const std::string& id, const std::string& part) {
        for (auto& l : logLines(id))
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string design(const std::string& text) {
        return run("p1", kTypeQwenDesign, {{"title", "Chapter"}, {"text", text}, {"settings", {{"language", "en"}}}});
    }

    testing::ScriptedService whisper{
        "fake_whisper.py",
        {{"health", {200}}, {"routes", {{"/transcribe", answer({{{"transcript_of_upload", true}}})}}}}};
    WhisperEar ear{whisper.url()};
    repository::QualityRepository quality{*p.db};
};

// "retry": each damaged chunk is asked for once more and the good attempt is kept; "flag": the
// damaged attempt is kept, flagged, with what was heard. Every chunk leaves its row, in order,
// with its place in the take.
TEST_F(QualityCheckTest, RetryKeepsTheGoodAttemptFlagKeepsAndFlags) {
    const auto s = sentences(6);
    struct Case {
        std::string mode;
        std::size_t requests;
        std::vector<std::string> states;
        std::vector<int> attempts;
    };
    const std::string P = "passed", F = "flagged";
    for (const auto& c : std::vector<Case>{{"retry", 9, {P, P, P, P, P, P}, {1, 2, 1, 2, 1, 2}},
                                           {"flag", 6, {P, F, P, F, P, F}, {1, 1, 1, 1, 1, 1}}}) {
        SCOPED_TRACE(c.mode);
        const int round = c.mode == "flag";
        service.setScript(
            allRoutes(spokenRoute({damage("second", "drop", 1, round), damage("fourth", "repeat", 1, round),
                                   damage("sixth", "stop", 1, round)})));
        ASSERT_TRUE(settingsRepo.Set("qc_mode", c.mode));
        const std::size_t before = speechRequests();
        auto id = design(joined(s));
        ASSERT_EQ(p.status(id), "completed") << error(id);
        EXPECT_EQ(speechRequests() - before, c.requests);

        auto rows = report(id);
        ASSERT_EQ(rows.size(), 6u);
        double end = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(rows[i].index, std::int64_t(i + 1));
            EXPECT_EQ(rows[i].text, s[i]);
            EXPECT_EQ(rows[i].state, c.states[i]);
            EXPECT_EQ(rows[i].attempts, c.attempts[i]);
            EXPECT_GE(rows[i].start, end - 0.02);
            EXPECT_GT(rows[i].end, rows[i].start + 2);  // about 5 s of speech each, half when cut short
            end = rows[i].end;
            if (c.states[i] == P) {
                EXPECT_EQ(rows[i].transcript, s[i]);
            }
        }
        auto take = media::readWavInfo(ws.Root() + "/p1/generated/qwen_design/" + id + ".wav");
        ASSERT_OK(take);
        EXPECT_NEAR(take->Duration, end, 0.05);
        if (c.mode == "flag") {
            // What the transcriber heard, with the kind of damage it shows.
            EXPECT_EQ(rows[1].transcript, "This is the second sentence of the chapter, it goes on for a little while.");
            EXPECT_EQ(rows[1].faults, std::vector<std::string>{"words"});
            EXPECT_EQ(rows[3].transcript.substr(0, 24), "This is the This is the ");
            // Cut short at a natural pace: only the words tell.
            EXPECT_EQ(rows[5].faults, std::vector<std::string>{"words"});
            EXPECT_TRUE(logHas(id, "Quality check: 6 chunks heard back, 3 flagged for review"));
        } else {
            EXPECT_TRUE(logHas(id, "Chunk 2/6: speaking it again (attempt 2 of 3): words"));
            EXPECT_TRUE(logHas(id, "Quality check: 6 chunks heard back, 0 flagged for review"));
        }
        // The progress line shows the hearing beside the speaking.
        auto msgs = messages(id);
        EXPECT_NE(std::find_if(msgs.begin(), msgs.end(),
                               [](auto& m) { return m.ends_with("Chunk 1/6: heard back, all 16 words heard"); }),
                  msgs.end());
        auto progress = published(id);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
    }
}

// A job of one request keeps its progress exactly; the check only writes its log and its row.
// With the check off nothing about it appears at all.
TEST_F(QualityCheckTest, OneRequestKeepsItsProgressAndOffChangesNothing) {
    const std::string text = "A single short sentence that fits in one request to the service.";
    service.setScript(allRoutes(spokenRoute({damage("single", "drop", 1)})));
    ASSERT_TRUE(settingsRepo.Set("qc_mode", "off"));
    auto plain = design(text);
    ASSERT_EQ(p.status(plain), "completed") << error(plain);
    EXPECT_TRUE(report(plain).empty());
    EXPECT_FALSE(logHas(plain, "Quality") || logHas(plain, "heard"));
    EXPECT_TRUE(whisper.posts().empty());

    service.setScript(allRoutes(spokenRoute({damage("single", "drop", 1, 1)})));
    ASSERT_TRUE(settingsRepo.Set("qc_mode", "retry"));
    auto id = design(text + " Again.");
    ASSERT_EQ(p.status(id), "completed") << error(id);
    EXPECT_EQ(published(id), published(plain));
    EXPECT_EQ(stored(id), stored(plain));
    EXPECT_EQ(published(id), (std::vector<int>{10, 20, 30, 57, 90, 100}));
    EXPECT_EQ(speechRequests(), 3u);
    auto rows = report(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "passed");
    EXPECT_EQ(rows[0].attempts, 2);
    EXPECT_EQ(rows[0].transcript, text + " Again.");
    EXPECT_TRUE(logHas(id, "heard back, 1 word of 13 differs (WER 0.08)"));
    // The kept take is the second attempt: the whole sentence.
    auto take = testing::readFile(ws.Root() + "/p1/generated/qwen_design/" + id + ".wav");
    EXPECT_NE(take.find("SPOKEN:" + text + " Again."), std::string::npos);
    EXPECT_EQ(whisper.posts().size(), 2u);
}

// Every attempt bad: the job completes with the chunk flagged. Speaking it again with corrected
// text puts the new audio in the take in its place: the take keeps its record and its storyline
// clip, its length changes by the new chunk's, and the chunks after it move.
TEST_F(QualityCheckTest, FlaggedChunkRegeneratedIntoItsTake) {
    service.setScript(allRoutes(spokenRoute({damage("third", "stop", 99)})));
    ASSERT_TRUE(settingsRepo.Set("qc_mode", "retry"));
    ASSERT_TRUE(settingsRepo.Set("qc_retries", "1"));
    const auto s = sentences(4);
    auto id = design(joined(s));
    ASSERT_EQ(p.status(id), "completed") << error(id);
    EXPECT_EQ(speechRequests(), 5u);
    auto rows = report(id);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].state, "flagged");
    EXPECT_EQ(rows[2].attempts, 2);
    EXPECT_TRUE(logHas(id, "Chunk 3/4: flagged for review: words"));

    auto take = recordOf(id);
    ASSERT_TRUE(take);
    const double before = media::readWavInfo(take->OutputPath)->Duration;
    // The take on a storyline whole (at the length the page's player read, a little off the
    // header's) and in part, and as a script line's take.
    repository::StorylineRepository storylines(*p.db);
    ASSERT_OK(storylines.CreateStoryline("s1", "p1", "Story"));
    ASSERT_OK(storylines.CreateTrack("t1", "s1", 0));
    ASSERT_OK(storylines.CreateClip("whole", "t1", std::nullopt, take->ID, 0, before - 0.01));
    ASSERT_OK(storylines.CreateClip("head", "t1", std::nullopt, take->ID, 30, 3.0));
    ASSERT_OK(storylines.CreateClip("tail", "t1", std::nullopt, take->ID, 60, before - 0.5));
    ASSERT_OK(p.db->exec("INSERT INTO scripts (id, project_id, name, format) VALUES ('sc1', 'p1', 'S', 'text')"));
    ASSERT_OK(
        p.db->exec("INSERT INTO script_lines (script_id, line_index, speaker, text, generated_id, clip_id, duration) "
                   "VALUES ('sc1', 0, 'A', 'x', ?, 'whole', ?)",
                   {take->ID, before}));
    auto clipLength = [&](const std::string& clip) {
        auto c = storylines.GetClip(clip);
        return c ? c->Duration : -1;
    };
    auto lineLength = [&] {
        auto r = p.db->queryRow("SELECT duration FROM script_lines WHERE script_id = 'sc1'");
        return r ? r->real(0).value_or(-1) : -1;
    };

    repository::ScriptRepository scripts(*p.db);
    service::QualityService review(quality, *p.jobRepo, generated, storylines, scripts, *p.queue);
    review.poll = std::chrono::milliseconds(10);
    const std::string corrected = "This is the 3rd sentence of the chapter, and it goes on for a little while.";
    auto replaced = review.RegenerateChunk(Context::background(), id, 3, corrected);
    ASSERT_OK(replaced);
    EXPECT_EQ(replaced->state, "replaced");
    EXPECT_EQ(replaced->text, corrected);
    EXPECT_EQ(replaced->transcript, corrected);
    EXPECT_EQ(replaced->wer, 0);

    // The whole sentence is longer than the half that was said.
    const double after = media::readWavInfo(take->OutputPath)->Duration;
    const double grown = (replaced->end - replaced->start) - (rows[2].end - rows[2].start);
    EXPECT_GT(grown, 2.0);
    EXPECT_NEAR(after - before, grown, 1e-6);
    auto moved = report(id);
    EXPECT_NEAR(moved[3].start - rows[3].start, grown, 1e-6);
    EXPECT_NEAR(moved[3].end, after, 0.05);

    // The same record and file; the helper job's own take is gone; the clip still points here.
    auto list = generated.ListByProject("p1", 100);
    ASSERT_TRUE(list && *list);
    EXPECT_EQ((*list)->size(), 1u);
    EXPECT_EQ((*list)->front().ID, take->ID);
    EXPECT_EQ(storylines.GetClip("whole")->GeneratedID, take->ID);
    // The whole take grows with it; its parts stay as they were.
    EXPECT_DOUBLE_EQ(clipLength("whole"), after);
    EXPECT_DOUBLE_EQ(lineLength(), after);
    EXPECT_DOUBLE_EQ(clipLength("head"), 3.0);
    EXPECT_DOUBLE_EQ(clipLength("tail"), before - 0.5);

    // A first chunk said in two words shrinks the take below the tail's end: the tail is cut
    // there, the whole clip follows, the head is still inside.
    auto shorter = review.RegenerateChunk(Context::background(), id, 1, "Short one.");
    ASSERT_OK(shorter);
    const double shrunk = media::readWavInfo(take->OutputPath)->Duration;
    ASSERT_LT(shrunk, before - 0.5);
    EXPECT_DOUBLE_EQ(clipLength("whole"), shrunk);
    EXPECT_DOUBLE_EQ(lineLength(), shrunk);
    EXPECT_DOUBLE_EQ(clipLength("head"), 3.0);
    EXPECT_DOUBLE_EQ(clipLength("tail"), shrunk);
    EXPECT_EQ(storylines.GetClip("tail")->Start, 60);

    auto summary = review.GetJobQuality(id);
    ASSERT_OK(summary);
    EXPECT_EQ(summary->chunks, 4);
    EXPECT_EQ(summary->to_review, 0);
    ASSERT_OK(review.AcceptChunk(id, 1));
    EXPECT_EQ(report(id)[0].state, "accepted");
    EXPECT_ERROR(review.AcceptChunk(id, 9), "no rows");
}

}  // namespace
}  // namespace orvane::jobs::test
