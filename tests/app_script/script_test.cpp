// Scripts through the real executable, with the offline TTS service (Festival, flite, espeak-ng)
// as the "qwen" plugin: a cast speaks a dialogue, the storyline builds itself, a line is spoken
// again, the subtitles come back as the same cues, and SubRip cues place their takes.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_faults/fault_rig.h"
#include "service/script_parser.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using namespace orvane;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Seconds of silence expected between the end of one clip and the start of the next when a script
// has no cue times: a first clip of 2.0 s puts the second at 2.35. Starts are compared to within
// 1e-6, so this has to equal the pause the application lays out.
constexpr double kGap = 0.35;

const char* kDialogue = R"(# Three voices, eight lines.
Anna: Good morning. Is the train on time?
Ben: It left five minutes ago.
Anna: Then we wait.
The station grew quiet.
Narrator: The clock above the platform ticked.
Ben: There is another one at nine.
Anna: Nine is fine.
Narrator: And so they waited.
Ben: Coffee?
)";

// The offline TTS service of the repository as the installed qwen plugin's service.
void useOfflineService(const FaultRig& rig) {
    // The written server.py runs the repository's script in its own process: sys.argv is replaced
    // so that the script gets the rig's port, and run_name '__main__' makes it act as if started
    // directly. Both tests call this after installQwen() and before rig.start(), so the file is in
    // place when the application launches.
    writeFile(rig.installRoot() + "/services/qwen/server.py",
              "import runpy, sys\n"
              "sys.argv = ['tts_service.py', '--port', '" +
                  std::to_string(rig.ttsPort) +
                  "']\n"
                  "runpy.run_path('" ORVANE_SOURCE_DIR "/ai/services/tts_service.py', run_name='__main__')\n");
}

// No answer gives an empty result and so false, which lets waitFor() poll this while the service
// is still starting. The short connection timeout keeps one poll from using up the wait.
bool serviceHealthy(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1s);
    auto res = cli.Get("/health");
    return res && res->status == 200;
}

// An answer without an error comes back as "<no error> " plus its full text, so a comparison with
// an expected message fails and shows what was returned instead.
std::string errorOf(const json& answer) { return answer.value("error", std::string("<no error> ") + answer.dump()); }

// Any status other than these three counts as settled, "failed" as much as "completed", so callers
// must still check how each line ended. A script without lines is settled at once.
bool allSettled(const json& script) {
    for (const auto& l : script["lines"]) {
        auto s = l["status"].get<std::string>();
        if (s == "pending" || s == "queued" || s == "running") return false;
    }
    return true;
}

// Each poll overwrites script, so the caller gets the very state that was judged settled, or the
// last one seen after 600 s. A timeout is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value; the caller therefore carries on with an unsettled script.
json waitSettled(const AppProcess& app, const std::string& scriptID) {
    json script;
    bool settled = waitFor(
        [&] {
            script = app.result("GetScript", json::array({scriptID}));
            return allSettled(script);
        },
        600s);
    EXPECT_TRUE(settled) << script.dump();
    return script;
}

// clipsByTake() fills this by position, so the order of the members matters.
struct Clip {
    std::string generated;
    double start, duration;
    std::string track;
};

// Keyed by the take, so lines can find their clip through generated_id whatever track it is on.
// Two clips of one take would collapse into one entry: the size counts distinct takes. A track
// whose clips are not an array, such as null, is passed over.
std::map<std::string, Clip> clipsByTake(const json& storyline) {
    std::map<std::string, Clip> out;
    for (const auto& t : storyline["tracks"])
        if (t["clips"].is_array())
            for (const auto& c : t["clips"])
                out[c["generated_id"].get<std::string>()] = {c["generated_id"], c["start"], c["duration"], t["id"]};
    return out;
}

// TextPrompt is an object holding the text under "String"; a take without that key maps to an
// empty text.
std::map<std::string, std::string> promptsByTake(const AppProcess& app, const std::string& project) {
    std::map<std::string, std::string> out;
    for (const auto& g : app.result("ListGenerated", json::array({project})))
        out[g["ID"]] = g["TextPrompt"].value("String", "");
    return out;
}

// Text and path are put between single quotes in a shell command, so neither may contain one. The
// ASSERT leaves only this function: after a failure the calling test goes on.
void speak(const std::string& text, const std::string& path) {
    std::string cmd = "printf '%s' '" + text + "' | text2wave -eval '(voice_cmu_us_slt_arctic_hts)' -o '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

// The steps build on one another: the starts and durations measured after the first generation are
// the baseline for the regenerated line, and the clips after that are what the subtitles are
// compared with. Moving a step changes what the later ones expect.
TEST(SpokenScripts, ACastSpeaksADialogueAndTheStorylineBuildsItself) {
    if (!fs::exists(kPython) || !fs::exists("/usr/bin/text2wave")) GTEST_SKIP() << "python3.11 or festival missing";
    FaultRig rig;
    rig.installQwen();
    useOfflineService(rig);
    std::string dialogs = rig.at("dialogs.json");
    std::string srtPath = rig.at("out.srt"), vttPath = rig.at("out.vtt");
    // The paths answer the save dialogs in order, so the SRT export has to come before the VTT
    // export further down.
    writeFile(dialogs, json::array({{{"path", srtPath}}, {{"path", vttPath}}}).dump());
    AppProcess app = rig.start({"ORVANE_DIALOG_SCRIPT=" + dialogs});
    std::string project = app.result("CreateProject", {"Station", ""})["id"];
    std::string other = app.result("CreateProject", {"Elsewhere", ""})["id"];
    std::string refPath = rig.at("reference.wav");
    speak("The birch canoe slid on the smooth planks.", refPath);
    std::string reference = app.result("UploadAudio", {project, refPath})["id"];
    // The same recording under another project, used only to show that a voice cannot borrow it.
    std::string foreign = app.result("UploadAudio", {other, refPath})["id"];

    json created = app.result("CreateScript", {project, "Platform", kDialogue, ""});
    ASSERT_EQ(created["lines"].size(), 8u) << created.dump();
    EXPECT_EQ(created["speakers"], json({"Anna", "Ben", "Narrator"}));
    EXPECT_EQ(created["lines"][2]["text"], "Then we wait. The station grew quiet.");
    std::string scriptID = created["id"];

    // Refusals name what is wrong, and nothing is queued while a speaker has no voice.
    EXPECT_EQ(errorOf(app.call("GenerateScript", json::array({scriptID}))), "no voice for speaker 'Anna'");
    // Each entry pairs [speaker, voice] with the expected refusal. nlohmann::json turns a braced
    // list into an object when each element is a pair starting with a string, and into an array
    // otherwise, which is why the voice becomes an object and the outer pair stays an array.
    const std::vector<std::pair<json, std::string>> refused = {
        {{"Zoe", {{"mode", "custom"}, {"speaker", "Ryan"}}}, "no speaker 'Zoe' in this script"},
        {{"Anna", {{"mode", "sing"}}}, "unknown voice mode 'sing' (use custom, design or clone)"},
        {{"Anna", {{"mode", "custom"}, {"speaker", "Nobody"}}}, "unknown preset speaker 'Nobody'"},
        {{"Anna", {{"mode", "clone"}, {"audio_ids", json::array({foreign})}}},
         "recording " + foreign + " belongs to another project"},
        {{"Anna", {{"mode", "custom"}, {"speaker", "Ryan"}, {"language", "xx"}}}, "unknown language 'xx'"},
    };
    for (const auto& [args, error] : refused)
        EXPECT_EQ(errorOf(app.call("SetScriptVoice", {scriptID, args[0], args[1]})), error);

    // Both names are given in lower case on purpose: the voice must land under "Anna" with the
    // preset spelled "Vivian", as the read-back below checks.
    ASSERT_TRUE(
        app.result("SetScriptVoice", {scriptID, "anna", {{"mode", "custom"}, {"speaker", "vivian"}}}).is_null());
    app.result("SetScriptVoice", {scriptID, "Ben", {{"mode", "design"}, {"instruct", "A deep, calm male voice."}}});
    app.result("SetScriptVoice", {scriptID,
                                  "Narrator",
                                  {{"mode", "clone"},
                                   {"audio_ids", json::array({reference})},
                                   {"ref_text", "The birch canoe slid on the smooth planks."}}});
    EXPECT_EQ(app.result("GetScript", json::array({scriptID}))["voices"]["Anna"]["speaker"], "Vivian");

    // Lines are queued only once the service answers, so a slow start is not mistaken for failing
    // lines. On a timeout the application's error output is shown.
    ASSERT_TRUE(waitFor([&] { return serviceHealthy(rig.ttsPort); }, 180s)) << app.err();
    json generated = app.result("GenerateScript", json::array({scriptID}));
    std::string storylineID = generated["storyline_id"];
    ASSERT_EQ(generated["job_ids"].size(), 8u);
    // The storyline exists at once, one track per speaker.
    EXPECT_EQ(app.result("GetStoryline", json::array({storylineID}))["tracks"].size(), 3u);

    json script = waitSettled(app, scriptID);
    // Stops at the first line that is not completed, because the lookups by generated_id below
    // throw when a take has no clip.
    for (const auto& l : script["lines"]) ASSERT_EQ(l["status"], "completed") << l.dump();
    json storyline = app.result("GetStoryline", json::array({storylineID}));
    ASSERT_EQ(storyline["tracks"].size(), 3u);
    auto clips = clipsByTake(storyline);
    auto prompts = promptsByTake(app, project);
    ASSERT_EQ(clips.size(), 8u) << storyline.dump();
    std::map<std::string, std::string> trackOf;
    double expectedStart = 0;
    std::vector<double> starts, durations;
    for (const auto& l : script["lines"]) {
        const auto& clip = clips.at(l["generated_id"]);
        SCOPED_TRACE(l.dump());
        EXPECT_GT(clip.duration, 0.5);
        EXPECT_NEAR(clip.start, expectedStart, 1e-6);
        EXPECT_NEAR(l["clip_start"].get<double>(), clip.start, 1e-6);
        EXPECT_EQ(prompts.at(l["generated_id"]), l["text"]);
        // One track per speaker.
        auto [it, fresh] = trackOf.emplace(l["speaker"], clip.track);
        // emplace() inserts only the first time a speaker is seen and otherwise returns the
        // existing entry, so this compares each later clip with the track of that speaker's first
        // one.
        EXPECT_EQ(it->second, clip.track);
        // Continues from the measured start rather than the expected one, so one misplaced clip
        // does not make the following ones fail too.
        expectedStart = clip.start + clip.duration + kGap;
        starts.push_back(clip.start);
        durations.push_back(clip.duration);
    }
    EXPECT_EQ(trackOf.size(), 3u);

    // Line 3 again, longer: its clip is replaced in place and lines 4 to 8 move by the difference.
    std::string oldTake = script["lines"][2]["generated_id"];
    std::string job = app.result("RegenerateScriptLine",
                                 {scriptID, 3, "Then we wait, and we wait, and we wait a little longer still."});
    // Has to come before the wait: the refusal exists only while the job above is unfinished.
    EXPECT_EQ(errorOf(app.call("RegenerateScriptLine", {scriptID, 3})), "line 3 is already being generated");
    EXPECT_EQ(errorOf(app.call("RegenerateScriptLine", {scriptID, 9})), "no line 9 in this script");
    json again = waitSettled(app, scriptID);
    const auto& line3 = again["lines"][2];
    ASSERT_EQ(line3["status"], "completed") << line3.dump();
    EXPECT_EQ(line3["job_id"], job);
    EXPECT_NE(line3["generated_id"], oldTake);
    auto clipsAfter = clipsByTake(app.result("GetStoryline", json::array({storylineID})));
    ASSERT_EQ(clipsAfter.size(), 8u);
    double newDuration = clipsAfter.at(line3["generated_id"]).duration;
    double delta = newDuration - durations[2];
    EXPECT_GT(delta, 0.5);
    for (std::size_t i = 0; i < 8; ++i) {
        double expected = starts[i] + (i > 2 ? delta : 0);
        EXPECT_NEAR(clipsAfter.at(again["lines"][i]["generated_id"]).start, expected, 1e-6) << "line " << i + 1;
    }
    auto promptsAfter = promptsByTake(app, project);
    EXPECT_TRUE(promptsAfter.contains(oldTake)) << "the earlier take stays in generated audio";
    EXPECT_EQ(promptsAfter.at(line3["generated_id"]), "Then we wait, and we wait, and we wait a little longer still.");

    // Subtitles, read back with the script reader, are the clips with their speakers and texts.
    ASSERT_TRUE(app.result("ExportStorylineSubtitles", {storylineID, "srt"}).is_null());
    ASSERT_TRUE(app.result("ExportStorylineSubtitles", {storylineID, "vtt"}).is_null());
    for (const auto& [path, format] : {std::pair{srtPath, "srt"}, std::pair{vttPath, "vtt"}}) {
        SCOPED_TRACE(format);
        auto cues = service::ParseScript(readFile(path), format);
        ASSERT_OK(cues);
        ASSERT_EQ(cues->lines.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto& l = again["lines"][i];
            const auto& c = clipsAfter.at(l["generated_id"]);
            EXPECT_EQ(cues->lines[i].speaker, l["speaker"]);
            EXPECT_EQ(cues->lines[i].text, l["text"]);
            // Both formats write whole milliseconds, so rounding moves a time by up to 0.0005 s:
            // 2.3456 becomes 2.346, off by 0.0004.
            EXPECT_NEAR(*cues->lines[i].start, c.start, 0.0006);
            EXPECT_NEAR(*cues->lines[i].end, c.start + c.duration, 0.0006);
        }
    }
    EXPECT_EQ(errorOf(app.call("ExportStorylineSubtitles", {storylineID, "ass"})),
              "unknown subtitle format 'ass' (use srt or vtt)");

    // SubRip: takes start at their cues, a take longer than its cue is kept and reported, and a
    // line whose reference recording is deleted while it waits fails alone.
    std::string ref2Path = rig.at("reference2.wav");
    speak("Glue the sheet to the dark blue background.", ref2Path);
    std::string doomed = app.result("UploadAudio", {project, ref2Path})["id"];
    // The cues are deliberately out of time order. The script's lines follow their starts, so
    // cueLines[0] is cue 2 (0.5 s), cueLines[1] is cue 3 (3 s) and cueLines[2] is cue 1 (7 s).
    const char* srt =
        "1\n00:00:07,000 --> 00:00:12,000\nAnna: And here we are again.\n\n"
        "2\n00:00:00,500 --> 00:00:00,900\nAnna: A sentence far too long for its short cue.\n\n"
        "3\n00:00:03,000 --> 00:00:06,000\nBen: I will not be heard.\n";
    json sub = app.result("CreateScript", {project, "Cues", srt, "subtitles.srt"});
    ASSERT_EQ(sub["format"], "srt");
    ASSERT_EQ(sub["warnings"].size(), 1u) << sub.dump();
    std::string subID = sub["id"];
    app.result("SetScriptVoice", {subID, "Anna", {{"mode", "custom"}, {"speaker", "Ryan"}}});
    app.result("SetScriptVoice", {subID, "Ben", {{"mode", "clone"}, {"audio_ids", json::array({doomed})}}});
    json subGen = app.result("GenerateScript", json::array({subID}));
    // Follows GenerateScript directly, so that the recording disappears while Ben's line is still
    // waiting for it.
    app.result("DeleteAudio", json::array({doomed}));
    json subScript = waitSettled(app, subID);
    const auto& cueLines = subScript["lines"];
    ASSERT_EQ(cueLines.size(), 3u);
    EXPECT_EQ(cueLines[0]["status"], "completed") << cueLines[0].dump();
    // The cue lasts 0.4 s, too short for the sentence. The take still starts at 0.5, and the line
    // is marked instead of being cut or moved.
    EXPECT_EQ(cueLines[0]["overrun"], true);
    EXPECT_NEAR(cueLines[0]["clip_start"].get<double>(), 0.5, 1e-9);
    EXPECT_EQ(cueLines[1]["status"], "failed") << cueLines[1].dump();
    EXPECT_TRUE(cueLines[1]["clip_start"].is_null());
    EXPECT_EQ(cueLines[2]["status"], "completed") << cueLines[2].dump();
    EXPECT_EQ(cueLines[2]["overrun"], false);
    EXPECT_NEAR(cueLines[2]["clip_start"].get<double>(), 7.0, 1e-9);
    auto subClips = clipsByTake(app.result("GetStoryline", json::array({subGen["storyline_id"]})));
    // Anna's two takes; the failed line leaves no clip behind.
    EXPECT_EQ(subClips.size(), 2u);

    // Deleting a script keeps its storyline and takes.
    app.result("DeleteScript", json::array({scriptID}));
    EXPECT_EQ(clipsByTake(app.result("GetStoryline", json::array({storylineID}))).size(), 8u);
    EXPECT_EQ(errorOf(app.call("GetScript", json::array({scriptID}))), "script not found: " + scriptID);
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}

// What a script's lines rely on goes away while they are being spoken: the storyline (the takes
// stay and "Generate" lays them out again on a new one, without speaking anything twice), then
// the whole project (its jobs end, nothing of it is left, the application carries on).
TEST(SpokenScripts, StorylineOrProjectDeletedWhileLinesAreSpoken) {
    if (!fs::exists(kPython) || !fs::exists("/usr/bin/text2wave")) GTEST_SKIP() << "python3.11 or festival missing";
    FaultRig rig;
    rig.installQwen();
    useOfflineService(rig);
    AppProcess app = rig.start();
    std::string project = app.result("CreateProject", {"Station", ""})["id"];
    json created = app.result("CreateScript", {project, "Platform", kDialogue, ""});
    std::string scriptID = created["id"];
    for (const char* speaker : {"Anna", "Ben", "Narrator"})
        app.result("SetScriptVoice", {scriptID, speaker, {{"mode", "custom"}, {"speaker", "Ryan"}}});
    ASSERT_TRUE(waitFor([&] { return serviceHealthy(rig.ttsPort); }, 180s)) << app.err();

    json generated = app.result("GenerateScript", json::array({scriptID}));
    std::string first = generated["storyline_id"];
    // Sent right after GenerateScript, while the lines are being spoken. Some may already have
    // been placed by then, which is why both "completed" and "failed" are accepted below.
    ASSERT_TRUE(app.result("DeleteStoryline", json::array({first})).is_null());
    json script = waitSettled(app, scriptID);
    // Every line was spoken; none has a place, and the view says why.
    for (const auto& l : script["lines"]) {
        SCOPED_TRACE(l.dump());
        EXPECT_TRUE(l["generated_id"].is_string());
        EXPECT_TRUE(l["clip_start"].is_null());
        if (l["status"] == "failed") {
            EXPECT_EQ(l["error"], "the storyline was deleted; Generate places the take on a new one");
        }
    }

    json again = app.result("GenerateScript", json::array({scriptID}));
    EXPECT_NE(again["storyline_id"], first);
    EXPECT_EQ(again["job_ids"].size(), 0u) << "no line is spoken twice";
    // One read is enough: no job was queued, so there is nothing to wait for.
    json placed = app.result("GetScript", json::array({scriptID}));
    auto clips = clipsByTake(app.result("GetStoryline", json::array({again["storyline_id"]})));
    ASSERT_EQ(clips.size(), 8u);
    double expectedStart = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& l = placed["lines"][i];
        SCOPED_TRACE(l.dump());
        EXPECT_EQ(l["status"], "completed");
        // The same take as before the storyline was deleted, which together with the empty job
        // list shows that the audio was reused.
        EXPECT_EQ(l["generated_id"], script["lines"][i]["generated_id"]);
        const auto& clip = clips.at(l["generated_id"]);
        EXPECT_NEAR(clip.start, expectedStart, 1e-6);
        expectedStart = clip.start + clip.duration + kGap;
    }

    // The project goes while its lines are queued and running.
    for (std::size_t i = 1; i <= 8; ++i) app.result("RegenerateScriptLine", {scriptID, i});
    // The job ids and the folder are read before the deletion, since afterwards the script can no
    // longer be fetched.
    json regenerated = app.result("GetScript", json::array({scriptID}));
    std::string projectFolder = app.result("GetProject", json::array({project}))["path"];
    ASSERT_TRUE(app.result("DeleteProject", json::array({project})).is_null());
    EXPECT_EQ(errorOf(app.call("GetScript", json::array({scriptID}))), "script not found: " + scriptID);
    // Its jobs went with it (their rows too), none left queued or running.
    for (const auto& l : regenerated["lines"]) {
        std::string status = jobStatus(app, l["job_id"]);
        EXPECT_TRUE(status != "queued" && status != "running") << status;
    }
    // Nothing brings the project back: no folder, no script, no storyline, and the application
    // still speaks for another project.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(projectFolder));
    EXPECT_EQ(app.result("ListScripts", json::array({project})).size(), 0u);
    std::string other = app.result("CreateProject", {"Next", ""})["id"];
    json next = app.result("CreateScript", {other, "Short", "Anna: One more.", ""});
    app.result("SetScriptVoice", {next["id"], "Anna", {{"mode", "custom"}, {"speaker", "Ryan"}}});
    app.result("GenerateScript", json::array({next["id"]}));
    EXPECT_EQ(waitSettled(app, next["id"])["lines"][0]["status"], "completed");
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}
