// What a job sends is the text as it should be heard: the project's lexicon applied and style
// markup turned into the instruction of its stretch. What it stores with the take (and what
// subtitles are made from) stays the text as written.

#include "repository/lexicon_repository.h"
#include "service_speech/speech_fixture.h"

namespace orvane::jobs::test {
namespace {

// Every request the scripted service gets is answered the same way: one progress step, then a WAV
// at 24000 Hz whose length grows with the text, 2 ms for a character.
json toneRoute() {
    return answer({progressStep(50, "Generating"), {{"result_wav", {{"rate", 24000}, {"ms_per_char", 2}}}}});
}

class SpokenTextTest : public SpeechHandlersTest {
protected:
    SpokenTextTest() {
        // The limit is set far below the lexicon test's text, two sentences of about 80 characters
        // each, so that text must go out in several requests while short ones fit in one.
        EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100"));
        p.jc.LexiconRepo = &lexicon;
        service.setScript(allRoutes(toneRoute()));
    }
    // Each request's named parts, decoded.
    std::vector<std::map<std::string, std::string>> requests() {
        // The result covers all posts since the fixture was set up, so a test that runs a second
        // job has to skip those of the first. A part without data_b64 is left out, and one that
        // does not decode becomes "<bad>", which no expected text equals.
        std::vector<std::map<std::string, std::string>> out;
        for (auto& post : service.posts()) {
            std::map<std::string, std::string> parts;
            for (auto& part : post["parts"])
                if (part.contains("data_b64"))
                    parts[part["name"]] = client::decodeBase64(part["data_b64"].get<std::string>()).value_or("<bad>");
            out.push_back(std::move(parts));
        }
        return out;
    }
    // Matches whole lines; a line that merely contains the text does not count.
    bool logged(const std::string& id, const std::string& line) {
        auto lines = logLines(id);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    repository::LexiconRepository lexicon{*p.db};
};

TEST_F(SpokenTextTest, TheLexiconReachesTheRequestsButNotTheTakesText) {
    // By the text expected below, the first entry has to match NGUYEN in capitals but leave
    // Nguyenville alone, and its replacement keeps the 's that follows.
    ASSERT_OK(lexicon.Set("p1", {{"Nguyen", "Win", true, false}, {"Dr.", "Doctor", true, true}}));
    // The second project has no entry for Dr., so its requests keep "Dr." and show that one
    // project's lexicon does not leak into another's.
    ASSERT_OK(lexicon.Set("p2", {{"Nguyen", "Newyen", true, false}}));
    const std::string text =
        "Dr. Nguyen opened the door of the lighthouse and looked out over the grey water. "
        "Nguyenville lay beyond the bay, where NGUYEN's boat was tied up for the winter.";
    for (const std::string project : {"p1", "p2"}) {
        SCOPED_TRACE(project);
        const std::size_t before = service.posts().size();
        auto id =
            run(project, kTypeQwenDesign, {{"title", "Lexicon"}, {"text", text}, {"settings", {{"instruct", "calm"}}}});
        ASSERT_EQ(p.status(id), "completed") << error(id);
        std::string sent;
        auto reqs = requests();
        ASSERT_GT(reqs.size(), before + 1);  // the long text path: more than one chunk
        // Putting one space after each chunk rebuilds the text wherever it was split between
        // words, and explains the trailing space in the expected string.
        for (std::size_t i = before; i < reqs.size(); ++i) sent += reqs[i]["text"] + " ";
        if (project == "p1") {
            EXPECT_EQ(sent,
                      "Doctor Win opened the door of the lighthouse and looked out over the grey water. "
                      "Nguyenville lay beyond the bay, where Win's boat was tied up for the winter. ");
            EXPECT_TRUE(logged(id, "Pronunciation lexicon applied (2 entries)"));
            auto rec = recordOf(id);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->TextPrompt.String, text);
        } else {
            EXPECT_NE(sent.find("Dr. Newyen opened"), std::string::npos) << sent;
        }
    }
    // One request, sent as it is but for the lexicon.
    const std::size_t before = service.posts().size();
    auto id = run("p1", kTypeQwenCustom, {{"text", "Ask Dr. Nguyen."}, {"settings", {{"timbre", "Vivian"}}}});
    ASSERT_EQ(p.status(id), "completed") << error(id);
    ASSERT_EQ(requests().size(), before + 1);
    EXPECT_EQ(requests().back()["text"], "Ask Doctor Win.");
}

TEST_F(SpokenTextTest, AStyledStretchIsToldToThePresetAndLeftOutForAClone) {
    const std::string text = "Calm words first. [style: whispering] Quiet words now. [/style] Loud again.";
    auto id =
        run("p1", kTypeQwenCustom, {{"text", text}, {"settings", {{"timbre", "Vivian"}, {"instruct", "slowly"}}}});
    ASSERT_EQ(p.status(id), "completed") << error(id);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["text"], "Calm words first.");
    EXPECT_EQ(reqs[0]["instruct"], "slowly");
    EXPECT_EQ(reqs[1]["text"], "Quiet words now.");
    // The stretch's style is added after the job's own instruction with a comma, and the next
    // stretch gets the plain instruction again.
    EXPECT_EQ(reqs[1]["instruct"], "slowly, whispering");
    EXPECT_EQ(reqs[2]["text"], "Loud again.");
    EXPECT_EQ(reqs[2]["instruct"], "slowly");
    EXPECT_EQ(recordOf(id)->TextPrompt.String, text);

    // A cloned voice takes no instruction: the markup goes, the log says so once.
    std::string raw = ws.Root() + "/p1/audio/raw";
    // The clone needs a real recording to refer to, so sox makes half a second of a 220 Hz tone in
    // the project's raw folder.
    ASSERT_EQ(::system(fmt::format("sox -n -r 24000 -c 1 -b 16 {}/ref.wav synth 0.5 sine 220", raw).c_str()), 0);
    auto cloneID = run("p1", kTypeQwenGenerate,
                       {{"text", "[style: angry]Shouted.[/style] Then calm. [style: sad]Sad."},
                        {"speaker_wavs", {raw + "/ref.wav"}},
                        {"settings", {{"ref_text", "Hello"}}}});
    ASSERT_EQ(p.status(cloneID), "completed") << error(cloneID);
    reqs = requests();
    // Three requests of the first job plus three of this one, so the clone's stretches start at
    // index 3.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[3]["text"], "Shouted.");
    EXPECT_EQ(reqs[4]["text"], "Then calm.");
    EXPECT_EQ(reqs[5]["text"], "Sad.");
    auto lines = logLines(cloneID);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Style markup left out"); }),
              1);
}

}  // namespace
}  // namespace orvane::jobs::test
