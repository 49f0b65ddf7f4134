// A cast member's voice is stored as JSON text and shown to the views in that same form; the
// service reads it into a Voice and writes it back. The text must survive the trip unchanged,
// and a stored value that is not a voice must be named, not passed on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_rig.h"

namespace orvane::service {
namespace {

using json = nlohmann::json;

// Leaves Mode at its default, which the round trips below expect to be written as "custom".
Voice custom(std::string speaker, std::string instruct = "") {
    Voice v;
    v.Speaker = std::move(speaker);
    v.Instruct = std::move(instruct);
    return v;
}

Voice design(std::string instruct) {
    Voice v;
    v.Mode = VoiceMode::design;
    v.Instruct = std::move(instruct);
    return v;
}

// The references are IDs of recordings, written as "audio_ids"; the text becomes "ref_text".
Voice clone(std::vector<std::string> references, std::string text) {
    Voice v;
    v.Mode = VoiceMode::clone;
    v.References = std::move(references);
    v.ReferenceText = std::move(text);
    return v;
}

// Takes the voice by value, so it can wrap one of the builders above inside a table entry. A
// nullopt leaves the key out of the written JSON.
Voice tuned(Voice v, std::optional<std::string> language, std::optional<double> speed) {
    v.Language = std::move(language);
    v.Speed = speed;
    return v;
}

struct RoundTrip {
    const char* name;
    std::string stored;  // as SetScriptVoice writes it: keys in order, speed as a real
    Voice voice;
};

// Shows which empty values are still written: a custom voice keeps an empty "instruct" and a clone
// an empty "ref_text", while an unset language or speed has no key at all. A speed of 2 is written
// as 2.0.
const std::vector<RoundTrip> kRoundTrips = {
    {"custom", R"({"instruct":"","mode":"custom","speaker":"Vivian"})", custom("Vivian")},
    {"custom with everything",
     R"({"instruct":"Slowly, with a smile.","language":"de","mode":"custom","speaker":"Uncle_Fu","speed":1.25})",
     tuned(custom("Uncle_Fu", "Slowly, with a smile."), "de", 1.25)},
    {"design", R"({"instruct":"A deep, calm male voice.","mode":"design"})", design("A deep, calm male voice.")},
    {"design with speed", R"({"instruct":"Brisk.","mode":"design","speed":0.5})",
     tuned(design("Brisk."), std::nullopt, 0.5)},
    {"clone with references",
     R"({"audio_ids":["a1","g2"],"language":"ja","mode":"clone","ref_text":"The birch canoe."})",
     tuned(clone({"a1", "g2"}, "The birch canoe."), "ja", std::nullopt)},
    {"clone without its text", R"({"audio_ids":["a1"],"mode":"clone","ref_text":"","speed":2.0})",
     tuned(clone({"a1"}, ""), std::nullopt, 2)},
};

// Checks reading and writing separately as well as together: the text must give the expected
// voice, and both the voice read and the one built by hand must produce the text byte for byte. A
// mistake made alike in both directions would pass a plain round trip, but not the comparison with
// c.voice.
TEST(VoiceText, StoredVoicesReadAndWriteBackUnchanged) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        auto read = readVoice(c.stored);
        ASSERT_OK(read);
        EXPECT_EQ(*read, c.voice);
        EXPECT_EQ(json(*read).dump(), c.stored);
        EXPECT_EQ(json(c.voice).dump(), c.stored);
    }
}

// Keys of other modes are not part of the voice, an empty language is none, and null reads as
// absent; the same voice comes back in its stored form.
TEST(VoiceText, ReadingKeepsOnlyWhatTheModeUses) {
    // Values of the wrong type under keys that the mode does not use are no error: a designed
    // voice may carry the speaker 5. The whole number 1 for speed comes back as 1.0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"mode":"design","instruct":"Warm.","speaker":5,"audio_ids":"x","ref_text":[],"language":""})",
         R"({"instruct":"Warm.","mode":"design"})"},
        {R"({"mode":"custom","speaker":"Ryan","instruct":null,"language":null,"speed":null,"audio_ids":[1]})",
         R"({"instruct":"","mode":"custom","speaker":"Ryan"})"},
        {R"({"mode":"clone","audio_ids":["a1"],"speaker":{},"instruct":7,"speed":1})",
         R"({"audio_ids":["a1"],"mode":"clone","ref_text":"","speed":1.0})"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto read = readVoice(in);
        ASSERT_OK(read);
        EXPECT_EQ(json(*read).dump(), out);
    }
}

TEST(VoiceText, MalformedValuesAreNamed) {
    // The checks go from the outside in: the text must be JSON, then an object, then have a known
    // mode, and only then are the fields of that mode looked at. A null mode counts as missing,
    // while a mode of 1 is reported as the wrong type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"mode":"custom",)", "a stored voice is not JSON"},
        {"", "a stored voice is not JSON"},
        {R"(["custom"])", R"(a voice is an object with a "mode")"},
        {R"("custom")", R"(a voice is an object with a "mode")"},
        {R"({"speaker":"Ryan"})", R"(a voice needs a "mode": custom, design or clone)"},
        {R"({"mode":null})", R"(a voice needs a "mode": custom, design or clone)"},
        {R"({"mode":1})", R"(voice "mode" must be a text)"},
        {R"({"mode":"sing"})", "unknown voice mode 'sing' (use custom, design or clone)"},
        {R"({"mode":"custom","speaker":7})", R"(voice "speaker" must be a text)"},
        {R"({"mode":"custom","speaker":"Ryan","instruct":["x"]})", R"(voice "instruct" must be a text)"},
        {R"({"mode":"design","instruct":true})", R"(voice "instruct" must be a text)"},
        {R"({"mode":"clone","audio_ids":"a1"})",
         R"(a cloned voice needs "audio_ids": one or more reference recordings)"},
        {R"({"mode":"clone","audio_ids":["a1",2]})", R"("audio_ids" must hold texts)"},
        {R"({"mode":"clone","audio_ids":["a1"],"ref_text":{}})", R"(voice "ref_text" must be a text)"},
        {R"({"mode":"design","instruct":"x","language":3})", R"(voice "language" must be a text)"},
        {R"({"mode":"design","instruct":"x","speed":"fast"})", R"(voice "speed" must be a number from 0.5 to 2)"},
    };
    for (const auto& [stored, error] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_ERROR(readVoice(stored), error);
    }
}

using ScriptVoices = ScriptRig;

// What SetScriptVoice stores is the checked voice in its stored form, the preset in the views'
// spelling; what it refuses leaves the stored voice alone.
TEST_F(ScriptVoices, SetScriptVoiceStoresTheCheckedVoiceAndRefusesByName) {
    // Ben has lines too, so that the test can show a voice set for Anna leaves his unset.
    auto script = service().CreateScript("p1", "Morning", "Anna: Good morning.\nBen: Hello.\n", "");
    ASSERT_OK(script);
    // Two recordings, a1 in the script's own project and b1 in another, entered as rows only; the
    // test writes no audio files for them.
    ASSERT_OK(
        db->exec("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('a1', 'p1', 'a.wav', 'p1/a.wav')"));
    ASSERT_OK(db->exec("INSERT INTO projects (id, name, path) VALUES ('p2', 'Other', '/w/p2')"));
    ASSERT_OK(
        db->exec("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('b1', 'p2', 'b.wav', 'p2/b.wav')"));
    // Reads through the repository, below the service, to see the text exactly as stored. A
    // speaker without a voice gives "null", and an unknown name gives a text that no expected
    // value matches.
    auto storedOf = [&](const std::string& speaker) -> std::string {
        auto speakers = parts->scripts.ListSpeakers(script->ID);
        for (const auto& sp : speakers.value())
            if (sp.Name == speaker) return sp.Voice.value_or("null");
        return "no such speaker";
    };

    // Each input differs from its stored form: "ryan" becomes the preset's spelling Ryan, the
    // speed 1 becomes 1.0, an empty language is dropped, and a clone loses the speaker it does not
    // use.
    const std::vector<std::pair<json, std::string>> accepted = {
        {{{"mode", "custom"}, {"speaker", "ryan"}, {"language", "de"}, {"speed", 1}},
         R"({"instruct":"","language":"de","mode":"custom","speaker":"Ryan","speed":1.0})"},
        {{{"mode", "design"}, {"instruct", "Calm."}, {"language", ""}}, R"({"instruct":"Calm.","mode":"design"})"},
        {{{"mode", "clone"}, {"audio_ids", {"a1"}}, {"speaker", "Ryan"}},
         R"({"audio_ids":["a1"],"mode":"clone","ref_text":""})"},
    };
    for (const auto& [voice, stored] : accepted) {
        SCOPED_TRACE(voice.dump());
        // The name is sent in lower case although the script says Anna, so the lookup of speakers
        // must ignore case. Each case overwrites the voice of the one before.
        ASSERT_OK(service().SetScriptVoice(script->ID, "anna", voice));
        EXPECT_EQ(storedOf("Anna"), stored);
        auto shown = service().GetScript(script->ID);
        ASSERT_OK(shown);
        // What the views are shown must match the stored text, key order and number format
        // included.
        EXPECT_EQ(json(*shown)["voices"]["Anna"].dump(), stored);
        EXPECT_EQ(json(*shown)["voices"]["Ben"], nullptr);
    }

    // The last accepted voice, the clone of a1, which all the refused calls below must leave in
    // place.
    const std::string kept = storedOf("Anna");
    // These cover values of the right form that still cannot be used: a description of blanks
    // only, a recording that does not exist, one from another project, and a speed of 2.5 where
    // the limit is 2.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"mode", "custom"}}, R"(a custom voice needs a preset "speaker")"},
        {{{"mode", "design"}, {"instruct", "  "}}, R"(a designed voice needs a description ("instruct"))"},
        {{{"mode", "clone"}, {"audio_ids", json::array()}},
         R"(a cloned voice needs "audio_ids": one or more reference recordings)"},
        {{{"mode", "clone"}, {"audio_ids", {"nope"}}}, "recording not found: nope"},
        {{{"mode", "clone"}, {"audio_ids", {"b1"}}}, "recording b1 belongs to another project"},
        {{{"mode", "custom"}, {"speaker", "Ryan"}, {"speed", 2.5}}, R"(voice "speed" must be a number from 0.5 to 2)"},
        {{{"mode", 1}}, R"(voice "mode" must be a text)"},
    };
    for (const auto& [voice, error] : refused) {
        SCOPED_TRACE(voice.dump());
        EXPECT_ERROR(service().SetScriptVoice(script->ID, "Anna", voice), error);
    }
    EXPECT_EQ(storedOf("Anna"), kept);
    // The voice itself is valid, so the unknown script is the only reason to refuse.
    EXPECT_ERROR(service().SetScriptVoice("missing", "Anna", {{"mode", "design"}, {"instruct", "x"}}),
                 "script not found: missing");
}

// A stored value that is not a voice (a damaged database) shows as not chosen, and generating
// names the speaker instead of queuing anything.
TEST_F(ScriptVoices, AnUnreadableStoredVoiceIsShownAsUnchosenAndStopsGeneration) {
    auto script = service().CreateScript("p1", "Morning", "Anna: Good morning.\n", "");
    ASSERT_OK(script);
    // Written through the repository because SetScriptVoice checks a voice before storing it and
    // would refuse an ID that is not a text.
    ASSERT_OK(parts->scripts.SetVoice(script->ID, 0, R"({"mode":"clone","audio_ids":[1]})"));

    auto shown = service().GetScript(script->ID);
    ASSERT_OK(shown);
    EXPECT_EQ(json(*shown)["voices"], json({{"Anna", nullptr}}));
    // The reason given by the voice reader is carried inside the message, in brackets after the
    // speaker's name.
    EXPECT_ERROR(service().GenerateScript(script->ID),
                 R"(the voice of speaker 'Anna' cannot be read ("audio_ids" must hold texts); choose it again)");
    EXPECT_ERROR(service().RegenerateScriptLine(script->ID, 1, std::nullopt), "the voice of speaker 'Anna'");
    // Nothing else in this test creates jobs or storylines, so zero rows show that both calls
    // stopped before writing either.
    EXPECT_EQ(*db->queryRow("SELECT COUNT(*) FROM jobs")->int64(0), 0);
    EXPECT_EQ(*db->queryRow("SELECT COUNT(*) FROM storylines")->int64(0), 0);
}

}  // namespace
}  // namespace orvane::service
