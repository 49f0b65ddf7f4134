// The voice library: voices of each mode made, renamed and refused; a clone voice that outlives
// the project its recordings came from (and speaks for another program under its mark); a design
// take kept as a clone voice; a preview that becomes the voice's sample.

#include "service_voices/voice_rig.h"

namespace orvane::service::test {
namespace {

TEST_F(VoiceTest, EachModeIsMadeRenamedAndRefusedByItsOwnRules) {
    world.addRecording("p1", "r1", "first reference");
    world.addRecording("p1", "r2", "second reference");

    auto clone = voices.CreateVoice({{"name", "Anna"},
                                     {"mode", "clone"},
                                     {"language", "de"},
                                     {"reference_audio_ids", {"r1", "r2"}},
                                     {"ref_text", "Guten Morgen."},
                                     {"tags", {" warm ", "Warm", "calm"}}});
    ASSERT_OK(clone);
    auto design = voices.CreateVoice({{"name", "bert"}, {"mode", "design"}, {"description", "a low, slow voice"}});
    ASSERT_OK(design);
    auto custom =
        voices.CreateVoice({{"name", "Clara"}, {"mode", "custom"}, {"speaker", "vivian"}, {"instruction", "cheerful"}});
    ASSERT_OK(custom);

    // The record as the views and the API read it.
    json c = *clone;
    EXPECT_EQ(c["mode"], "clone");
    EXPECT_EQ(c["language"], "de");
    EXPECT_EQ(c["ref_text"], "Guten Morgen.");
    // Tags are trimmed and repeats dropped regardless of case, with the first spelling kept: "
    // warm ", "Warm", "calm" become "warm", "calm".
    EXPECT_EQ(c["tags"], json({"warm", "calm"}));
    // Null until the voice has a sample; the preview test shows one arriving.
    EXPECT_EQ(c["sample_url"], nullptr);
    ASSERT_EQ(c["references"].size(), 2u);
    EXPECT_EQ(c["references"][0]["file"], "reference-1.wav");
    EXPECT_GT(c["references"][0]["duration"].get<double>(), 0);
    for (const char* key : {"id", "description", "speaker", "instruction", "note", "created_at", "updated_at"})
        EXPECT_TRUE(c.contains(key)) << key;
    // The references are copies in the voice's own folder.
    auto paths = voices.ReferencePaths(*clone);
    ASSERT_EQ(paths.size(), 2u);
    // Files are numbered from 1 in the order of reference_audio_ids, so index 1 is reference-2.wav
    // and holds r2.
    EXPECT_EQ(paths[1], world.voicesRoot() + "/" + clone->ID + "/reference-2.wav");
    EXPECT_EQ(samplesOf(testing::readFile(paths[1])), "second reference");
    // No language was given for this voice, so this is the default.
    EXPECT_EQ(json(*design)["language"], "en");
    // Asked for as "vivian": presets match regardless of case and are stored in their own
    // spelling.
    EXPECT_EQ(custom->Speaker, "Vivian");

    auto list = voices.ListVoices();
    ASSERT_OK(list);
    std::vector<std::string> names;
    for (auto& v : *list) names.push_back(v.Name);
    // Sorted without regard to case. Plain byte order would put "Clara" before "bert", since
    // capitals come first.
    EXPECT_EQ(names, (std::vector<std::string>{"Anna", "bert", "Clara"}));
    // The lookup trims and ignores case, by the same rule that decides name clashes.
    auto found = voices.FindVoiceByName(" ANNA ");
    ASSERT_OK(found);
    // There are two layers: the outer result says whether the lookup worked, the inner one whether
    // a voice was found.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->ID, clone->ID);

    // An update touches only the fields it names; the description checked below was not sent and
    // must stay.
    auto renamed = voices.UpdateVoice(design->ID, {{"name", "Bertha"}, {"tags", {"narrator"}}, {"note", "for books"}});
    ASSERT_OK(renamed);
    EXPECT_EQ(renamed->Name, "Bertha");
    EXPECT_EQ(renamed->Tags, std::vector<std::string>{"narrator"});
    EXPECT_EQ(renamed->Description, "a low, slow voice");
    // A change of case of its own name is no clash.
    EXPECT_OK(voices.UpdateVoice(clone->ID, {{"name", "ANNA"}}));

    // A complete input for CreateVoice and the message it must be refused with. Apart from the
    // rule under test the fields are acceptable, or the missing ones would come under that same
    // rule.
    struct Refused {
        json fields;
        std::string error;
    };
    const std::vector<Refused> refused = {
        {{{"name", "  "}, {"mode", "design"}, {"description", "x"}}, "name is required"},
        {{{"name", "anna"}, {"mode", "design"}, {"description", "x"}}, "a voice named anna exists"},
        {{{"name", "Dora"}, {"mode", "clone"}}, "a clone voice needs at least one recording"},
        {{{"name", "Dora"}, {"mode", "clone"}, {"reference_audio_ids", json::array()}},
         "a clone voice needs at least one recording"},
        {{{"name", "Dora"}, {"mode", "clone"}, {"reference_audio_ids", {"gone"}}}, "recording not found: gone"},
        {{{"name", "Dora"}, {"mode", "design"}, {"description", " "}}, "a designed voice needs a description"},
        {{{"name", "Dora"}, {"mode", "custom"}}, "a preset voice needs a speaker"},
        {{{"name", "Dora"}, {"mode", "custom"}, {"speaker", "Nobody"}}, "unknown preset speaker 'Nobody'"},
        {{{"name", "Dora"}, {"mode", "sing"}}, "unknown voice mode 'sing' (use clone, design or custom)"},
        {{{"name", "Dora"}, {"mode", "design"}, {"description", "x"}, {"language", "xx"}}, "unknown language 'xx'"},
        {{{"name", "Dora"}, {"mode", "design"}, {"description", 3}}, "description must be a text"},
    };
    // The clone voice is called "ANNA" by now, so the refusal of "anna" shows again that case
    // doesn't separate names.
    for (const auto& r : refused) EXPECT_ERROR(voices.CreateVoice(r.fields), r.error) << r.fields.dump();
    // Clashes with the design voice under its new name, "Bertha".
    EXPECT_ERROR(voices.UpdateVoice(custom->ID, {{"name", "bertha"}}), "a voice named bertha exists");
    EXPECT_ERROR(voices.UpdateVoice(custom->ID, {{"speaker", "Nobody"}}), "unknown preset speaker 'Nobody'");
    // The mode is fixed at creation; an update treats it as a field it doesn't know.
    EXPECT_ERROR(voices.UpdateVoice(custom->ID, {{"mode", "design"}}), "unknown voice field 'mode'");
    EXPECT_ERROR(voices.GetVoice("missing"), "voice not found: missing");
    EXPECT_ERROR(voices.UpdateVoice("missing", {{"name", "x"}}), "voice not found: missing");
    EXPECT_ERROR(voices.DeleteVoice("missing"), "voice not found: missing");
    // Nothing refused left a row or a folder behind.
    EXPECT_EQ(world.voiceRows(), 3u);
    for (const auto& f : world.voiceFiles()) EXPECT_FALSE(f.starts_with(".staging")) << f;

    ASSERT_OK(voices.DeleteVoice(clone->ID));
    // Deleting takes the voice's folder with its copied references, not just its row.
    EXPECT_FALSE(fs::exists(world.voicesRoot() + "/" + clone->ID));
    EXPECT_ERROR(voices.GetVoice(clone->ID), "voice not found: " + clone->ID);
    // Its name is free again.
    EXPECT_OK(voices.CreateVoice({{"name", "Anna"}, {"mode", "design"}, {"description", "x"}}));
}

TEST_F(VoiceTest, ACloneVoiceSpeaksAfterTheProjectOfItsRecordingsIsDeleted) {
    world.addRecording("p1", "r1", "the reference speech");
    auto voice = voices.CreateVoice({{"name", "Anna"},
                                     {"mode", "clone"},
                                     {"language", "fr"},
                                     {"reference_audio_ids", {"r1"}},
                                     {"ref_text", "Bonjour."}});
    ASSERT_OK(voice);
    // Removes the folder holding the original recording, as the next check confirms. From here on
    // the voice's own copy is the only source for its reference.
    ASSERT_OK(world.projects.DeleteProject("p1"));
    ASSERT_FALSE(fs::exists(world.p.workspace.Root() + "/p1"));

    // Spoken into p2, which never held r1. The settings leave out the language on purpose, so that
    // the voice has to supply it.
    auto job = voices.GenerateWithVoice("p2", voice->ID, "Line", "Say it again.", {{"speed", 1.0}, {"top_k", 7}});
    ASSERT_OK(job);
    ASSERT_EQ(world.finish(*job), "completed") << world.jobError(*job);
    // "qwen" is the type of a clone take.
    EXPECT_EQ(world.takeOf("p2", *job).GenerationType.String, "qwen");

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/clone");
    EXPECT_EQ(sent[0].references, std::vector<std::string>{"the reference speech"});
    EXPECT_EQ(sent[0].fields["ref_text"], "Bonjour.");
    EXPECT_EQ(sent[0].fields["text"], "Say it again.");
    // The caller's settings stay; the voice's language fills the one they left out.
    EXPECT_EQ(sent[0].fields["language"], "fr");

    // A language the caller chose wins over the voice's.
    auto english = voices.GenerateWithVoice("p2", voice->ID, "Line", "Once more.", {{"language", "en"}});
    ASSERT_OK(english);
    ASSERT_EQ(world.finish(*english), "completed") << world.jobError(*english);
    // The job has finished, so its request is the latest one the service received.
    EXPECT_EQ(requests().back().fields["language"], "en");

    // Another program's request: queued under the id it chose and marked with its name, which the
    // queue view shows; the user's own jobs carry no such mark.
    const std::string chosen = "00000000-0000-4000-8000-0000000000a1";
    auto asked = voices.GenerateWithVoice("p2", voice->ID, "Line", "From a program.", json::object(),
                                          {.JobID = chosen, .Client = "API"});
    ASSERT_OK(asked);
    // The id the caller chose is the one returned, so another program can follow its job without
    // learning a new id.
    EXPECT_EQ(*asked, chosen);
    ASSERT_EQ(world.finish(chosen), "completed") << world.jobError(chosen);
    // An absent "client" key reads as null through value(), so the marked job and the user's own
    // job are checked by one comparison.
    for (const auto& [id, client] : {std::pair{chosen, json("API")}, std::pair{*english, json()}}) {
        auto row = world.p.jobRepo->GetByID(id);
        ASSERT_OK(row);
        EXPECT_EQ(json::parse(row->Payload).value("client", json()), client) << id;
    }

    // p1 was deleted above, so a valid voice doesn't help without a project to hold the take.
    EXPECT_ERROR(voices.GenerateWithVoice("p1", voice->ID, "Line", "x", json::object()), "project not found: p1");
    EXPECT_ERROR(voices.GenerateWithVoice("p2", "missing", "Line", "x", json::object()), "voice not found: missing");
}

TEST_F(VoiceTest, ADesignTakeKeptAsAVoiceIsCloneOfThatTake) {
    auto designed = voices.CreateVoice({{"name", "Narrator"}, {"mode", "design"}, {"description", "an old sailor"}});
    ASSERT_OK(designed);
    // Real audio as long as each chunk's text: the pause makes two requests, joined around it.
    json answer = {{"status", 200}, {"steps", {{{"result_wav", {{"rate", 24000}, {"ms_per_char", 20}}}}}}};
    // Replaces the rig's default script, whose takes have the same fixed samples for any text.
    // Here the length follows the text: at 20 ms per character, "Ahoy" lasts 80 ms, or 1920
    // samples at 24 kHz.
    tts.setScript({{"health", {200}}, {"routes", {{"/design", answer}, {"/clone", answer}, {"/custom", answer}}}});
    auto job = voices.GenerateWithVoice("p1", designed->ID, "Intro", "Ahoy [pause 1s] there.", {{"language", "en"}});
    ASSERT_OK(job);
    ASSERT_EQ(world.finish(*job), "completed") << world.jobError(*job);
    ASSERT_EQ(requests().back().fields["instruct"], "an old sailor");
    auto take = world.takeOf("p1", *job);
    // Read now because the file goes with p1 below, while the bytes are still needed to compare
    // with the reference sent later.
    const std::string takeSamples = samplesOf(testing::readFile(take.OutputPath));
    // One second at 24000 samples of two bytes is 48000 bytes. The speech on both sides of the
    // pause must push the take past that.
    ASSERT_GT(takeSamples.size(), 24000u * 2) << "the pause of one second is part of the take";

    auto kept = voices.SaveVoiceFromGenerated(take.ID, "Sailor");
    ASSERT_OK(kept);
    EXPECT_EQ(kept->Mode, "clone");
    // The words as spoken: the pause mark is gone, since a reference text has to match what is
    // heard.
    EXPECT_EQ(kept->RefText, "Ahoy there.");
    // The description that shaped the design is kept as a note, because a clone voice is driven by
    // its reference instead.
    EXPECT_EQ(kept->Note, "an old sailor");
    // A kept take gives the voice a sample at once, with no preview needed.
    EXPECT_EQ(json(*kept)["sample_url"], "/voices/" + kept->ID + "/sample");
    ASSERT_EQ(kept->References.size(), 1u);

    // The take goes with its project; the voice keeps speaking as that speaker.
    ASSERT_OK(world.projects.DeleteProject("p1"));
    auto again = voices.GenerateWithVoice("p2", kept->ID, "Next", "Hoist the sails.", json::object());
    ASSERT_OK(again);
    ASSERT_EQ(world.finish(*again), "completed") << world.jobError(*again);
    auto sent = requests().back();
    EXPECT_EQ(sent.path, "/clone");
    // The whole take is the reference, its pause included, byte for byte in the samples.
    EXPECT_EQ(sent.references, std::vector<std::string>{takeSamples});
    EXPECT_EQ(sent.fields["ref_text"], "Ahoy there.");
    // The old description must not be sent along: the clone request relies on the recording and
    // its text.
    EXPECT_EQ(sent.fields.count("instruct"), 0u);

    // A clone take keeps its references, a custom take its speaker and instruction.
    auto source = world.addRecording("p2", "r1", "cloned from this");
    // Queued directly, without a library voice, so saving has to rebuild the voice from what the
    // job and its take recorded.
    auto cloneJob = world.p.queue->Qwen("p2", "c", "Hello.", {source}, {{"ref_text", "Hi."}, {"language", "es"}});
    // The job calls the speaker "timbre"; the saved voice holds it as Speaker.
    auto customJob = world.p.queue->QwenCustom("p2", "c", "Hello.", {{"timbre", "Ryan"}, {"instruct", "whisper"}});
    ASSERT_OK(cloneJob);
    ASSERT_OK(customJob);
    ASSERT_EQ(world.finish(*cloneJob), "completed");
    ASSERT_EQ(world.finish(*customJob), "completed");
    auto fromClone = voices.SaveVoiceFromGenerated(world.takeOf("p2", *cloneJob).ID, "Cloned");
    ASSERT_OK(fromClone);
    EXPECT_EQ(fromClone->RefText, "Hi.");
    EXPECT_EQ(fromClone->Language, "es");
    ASSERT_EQ(fromClone->References.size(), 1u);
    // The reference is the recording the take was cloned from, not the generated take, so cloning
    // isn't repeated on its own output.
    EXPECT_EQ(samplesOf(testing::readFile(voices.ReferencePaths(*fromClone)[0])), "cloned from this");
    auto fromCustom = voices.SaveVoiceFromGenerated(world.takeOf("p2", *customJob).ID, "Ryan whispering");
    ASSERT_OK(fromCustom);
    EXPECT_EQ(fromCustom->Mode, "custom");
    EXPECT_EQ(fromCustom->Speaker, "Ryan");
    EXPECT_EQ(fromCustom->Instruction, "whisper");

    // This take went with p1, though the voice made from it lives on.
    EXPECT_ERROR(voices.SaveVoiceFromGenerated(take.ID, "Other"), "generated audio not found: " + take.ID);
    // "sailor" clashes with the kept voice "Sailor"; saving a take follows the same name rule as
    // creating a voice.
    EXPECT_ERROR(voices.SaveVoiceFromGenerated(world.takeOf("p2", *customJob).ID, "sailor"),
                 "a voice named sailor exists");
}

TEST_F(VoiceTest, APreviewTakeBecomesTheVoicesSampleOutsideEveryProject) {
    auto voice = voices.CreateVoice({{"name", "Clara"}, {"mode", "custom"}, {"speaker", "Serena"}});
    ASSERT_OK(voice);
    // Gives the take known samples, so that the sample file can be recognised by its content.
    json answer = {{"status", 200}, {"steps", {{{"result_wav_text", "how Clara sounds"}}}}};
    tts.setScript({{"health", {200}}, {"routes", {{"/custom", answer}}}});
    auto job = voices.PreviewVoice(voice->ID, "");
    ASSERT_OK(job);
    ASSERT_EQ(world.finish(*job), "completed") << world.jobError(*job);
    EXPECT_EQ(requests().back().fields["speaker"], "Serena");

    std::optional<VoiceData> now;
    // The sample may be attached a little after the job turns final, so the voice is read again
    // until its URL appears. The lambda keeps the last voice it read for the check below.
    ASSERT_TRUE(eventually([&] {
        auto v = voices.GetVoice(voice->ID);
        if (v) now = *v;
        return v && v->SampleURL;
    }));
    EXPECT_EQ(*now->SampleURL, "/voices/" + voice->ID + "/sample");
    // The take's audio now sits in the voice's own folder, beside where a clone's references would
    // be.
    EXPECT_EQ(samplesOf(testing::readFile(world.voicesRoot() + "/" + voice->ID + "/sample.wav")), "how Clara sounds");
    // No project holds the take, and the folder it passed through is never taken for one.
    EXPECT_EQ(world.p.generated.ListByProject("p1", 10).value_or(std::nullopt), std::nullopt);
    // The preview's output must have been moved or removed from the place where the worker wrote
    // it.
    EXPECT_FALSE(fs::exists(world.p.workspace.Root() + "/unknown/generated/qwen_custom/" + *job + ".wav"));
    // Run on purpose after the preview: the sync is what could turn a leftover workspace folder
    // into a project.
    ASSERT_OK(world.projects.SyncWorkspaceProjects());
    EXPECT_ERROR(world.projectRepo.GetByID("unknown"), "no rows");
}

}  // namespace
}  // namespace orvane::service::test
