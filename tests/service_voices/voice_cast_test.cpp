// A script's cast chooses from the library: the choice holds what generation needs, so the
// script keeps speaking after the library voice is deleted.

#include "repository/script_repository.h"
#include "repository/storyline_repository.h"
#include "service/script_service.h"
#include "service/storyline_service.h"
#include "service_voices/voice_rig.h"

namespace orvane::service::test {
namespace {

TEST_F(VoiceTest, AScriptCastFromTheLibrarySpeaksAfterTheVoiceIsDeleted) {
    repository::ScriptRepository scriptRepo(*world.p.db);
    repository::StorylineRepository storylineRepo(*world.p.db);
    StorylineService storylines(storylineRepo);
    // Built on the same database, queue, workspace and events as the voice library, so its jobs
    // run in the world's pipeline. The last argument is the library in which a "voice_id" is
    // looked up.
    ScriptService scripts(scriptRepo, world.p.settings, storylines, *world.p.queue, world.p.workspace, world.events,
                          &voices);

    // The recording belongs to p2 while the script below lives in p1, so the voice has to cross
    // projects through the library.
    world.addRecording("p2", "r1", "anna is speaking");
    auto anna = voices.CreateVoice({{"name", "Anna"},
                                    {"mode", "clone"},
                                    {"language", "de"},
                                    {"reference_audio_ids", {"r1"}},
                                    {"ref_text", "Hallo."}});
    auto ben = voices.CreateVoice({{"name", "Ben"}, {"mode", "design"}, {"description", "a tired conductor"}});
    ASSERT_OK(anna);
    ASSERT_OK(ben);
    auto script = scripts.CreateScript("p1", "Platform", "Anna: Is the train late?\nBen: It always is.\n", "");
    ASSERT_OK(script);

    ASSERT_OK(scripts.SetScriptVoice(script->ID, "Anna", {{"voice_id", anna->ID}, {"speed", 1.0}}));
    ASSERT_OK(scripts.SetScriptVoice(script->ID, "Ben", {{"voice_id", ben->ID}}));
    // This and the next refusal come after Ben was cast. The checks on the shown cast then prove
    // that a refused choice leaves the earlier one as it was.
    EXPECT_ERROR(scripts.SetScriptVoice(script->ID, "Ben", {{"voice_id", "gone"}}), "voice not found: gone");
    // Copies in the project come from the library only.
    EXPECT_ERROR(
        scripts.SetScriptVoice(script->ID, "Ben", {{"mode", "clone"}, {"reference_files", {"../../../etc/passwd"}}}),
        "\"reference_files\" come only from a library voice");

    auto shown = scripts.GetScript(script->ID);
    ASSERT_OK(shown);
    // The cast carries the voice's own values beside its id. A designed voice's description turns
    // up here as "instruct", the field the TTS request uses.
    json cast = json(*shown)["voices"];
    EXPECT_EQ(cast["Anna"]["voice_id"], anna->ID);
    EXPECT_EQ(cast["Anna"]["name"], "Anna");
    EXPECT_EQ(cast["Anna"]["language"], "de");
    EXPECT_EQ(cast["Ben"]["mode"], "design");
    EXPECT_EQ(cast["Ben"]["instruct"], "a tired conductor");

    // Both voices go before generation starts, so the jobs can use only what the cast kept.
    ASSERT_OK(voices.DeleteVoice(anna->ID));
    ASSERT_OK(voices.DeleteVoice(ben->ID));
    auto generated = scripts.GenerateScript(script->ID);
    ASSERT_OK(generated);
    // One job for each spoken line of the script.
    ASSERT_EQ(generated->JobIDs.size(), 2u);
    for (const auto& job : generated->JobIDs) ASSERT_EQ(world.finish(job), "completed") << world.jobError(job);

    // Keyed by text so that the checks don't depend on which job reached the service first. The
    // size check matters because operator[] would quietly add an empty request for a missing text.
    std::map<std::string, Request> byText;
    for (auto& r : requests()) byText[r.fields["text"]] = r;
    ASSERT_EQ(byText.size(), 2u);
    const auto& first = byText["Is the train late?"];
    EXPECT_EQ(first.path, "/clone");
    EXPECT_EQ(first.references, std::vector<std::string>{"anna is speaking"});
    EXPECT_EQ(first.fields.at("ref_text"), "Hallo.");
    EXPECT_EQ(first.fields.at("language"), "de");
    const auto& second = byText["It always is."];
    EXPECT_EQ(second.path, "/design");
    EXPECT_EQ(second.fields.at("instruct"), "a tired conductor");
}

}  // namespace
}  // namespace orvane::service::test
