// OpenAI's request and error shapes into Orvane's jobs and back.

#include <string>

#include <gtest/gtest.h>

#include "api/mcp.h"
#include "api/openai.h"
#include "service/api_settings.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::api;
using nlohmann::json;

namespace {

// Each body breaks one rule, and the error must carry both the HTTP status and the field at fault.
// An empty param stands for a fault of the body as a whole.
TEST(SpeechCall, RefusesWhatOpenAIRefuses) {
    struct Case {
        const char* name;
        json body;
        int status;
        const char* param;
    };
    // Several rows name no voice and still expect another field's error: parseSpeechCall lets a
    // missing voice pass and leaves it to planJob to refuse. Text that is one character over the
    // limit gets 413, every other fault 400.
    const Case cases[] = {
        {"not an object", json::array(), 400, ""},
        {"no input", {{"voice", "Ryan"}}, 400, "input"},
        {"empty input", {{"input", ""}, {"voice", "Ryan"}}, 400, "input"},
        {"blank input", {{"input", " \n\t"}, {"voice", "Ryan"}}, 400, "input"},
        {"input of 100,001 characters", {{"input", std::string(100001, 'a')}, {"voice", "Ryan"}}, 413, "input"},
        {"unknown format", {{"input", "hi"}, {"response_format", "ogg"}}, 400, "response_format"},
        {"speed below 0.25", {{"input", "hi"}, {"speed", 0.2}}, 400, "speed"},
        {"speed above 4", {{"input", "hi"}, {"speed", 4.5}}, 400, "speed"},
        {"speed as text", {{"input", "hi"}, {"speed", "1"}}, 400, "speed"},
        {"voice as a number", {{"input", "hi"}, {"voice", 3}}, 400, "voice"},
        {"unknown stream format", {{"input", "hi"}, {"stream_format", "chunks"}}, 400, "stream_format"},
        {"unknown task type", {{"input", "hi"}, {"task_type", "Clone"}}, 400, "task_type"},
    };
    for (const auto& c : cases) {
        auto r = parseSpeechCall(c.body);
        // Ends the test if the body was accepted, since there is an error to read only after a
        // refusal.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_EQ(r.error().param, c.param) << c.name;
    }
}

TEST(SpeechCall, ReadsTheFieldsAndClampsTheSpeed) {
    // 100,000 characters of several bytes each are within the limit: characters count, not bytes.
    std::string longest;
    // In UTF-8 this letter takes two bytes, so the text is 200,000 bytes long and exactly at the
    // limit of 100,000 characters.
    for (int i = 0; i < 100000; ++i) longest += "é";
    // A voice may also be an object, whose id is taken. Speed 3 lies inside the accepted 0.25 to
    // 4, yet it is brought down to 2.0, and clampedFrom keeps the 3.0 that was asked for.
    auto r = parseSpeechCall({{"input", longest}, {"voice", {{"id", "v1"}}}, {"speed", 3}, {"response_format", "pcm"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->voiceID, "v1");
    EXPECT_EQ(r->format, "pcm");
    EXPECT_EQ(r->speed, 2.0);
    ASSERT_TRUE(r->clampedFrom);
    EXPECT_EQ(*r->clampedFrom, 3.0);

    // 0.75 is used as it stands, so clampedFrom stays empty. Without a response_format the call
    // asks for mp3.
    auto d = parseSpeechCall({{"input", "hi"}, {"voice", "Ryan"}, {"speed", 0.75}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format, "mp3");
    EXPECT_EQ(d->speed, 0.75);
    EXPECT_FALSE(d->clampedFrom);
}

// Runs parseSpeechCall and planJob one after the other. The voice is handed over already looked
// up, so what is tested is the choice of mode and settings, not the search by name.
TEST(SpeechCall, PlansTheJobOfEachVoiceAndModel) {
    const VoiceInfo preset{
        .id = "preset:Ryan", .name = "Ryan", .mode = "custom", .language = "auto", .speaker = "Ryan", .preset = true};
    const VoiceInfo designed{
        .id = "v-d", .name = "Narrator", .mode = "design", .language = "English", .instruction = "a calm low voice"};
    struct Case {
        const char* name;
        json body;
        // Empty when the request names no voice or one that does not exist.
        std::optional<VoiceInfo> voice;
        std::string mode;  // "" when refused
        json settings;
    };
    // The language comes from the request first, then from the voice, and is "Auto" otherwise: the
    // preset's "auto" gives "Auto", and a request for English replaces it. The clone row expects
    // the reference text among the settings, but not the audio.
    const Case cases[] = {
        {"preset with tts-1",
         {{"model", "tts-1"}, {"input", "hi"}, {"voice", "Ryan"}},
         preset,
         "custom",
         {{"speed", 1.0}, {"language", "Auto"}, {"timbre", "Ryan"}}},
        {"preset with instructions and a language",
         {{"model", "Qwen3-TTS-12Hz-1.7B-CustomVoice"},
          {"input", "hi"},
          {"voice", "Ryan"},
          {"instructions", "happy"},
          {"language", "English"}},
         preset,
         "custom",
         {{"speed", 1.0}, {"language", "English"}, {"timbre", "Ryan"}, {"instruct", "happy"}}},
        {"a designed library voice keeps its description",
         {{"input", "hi"}, {"voice", "narrator"}},
         designed,
         "design",
         {{"speed", 1.0}, {"language", "English"}, {"instruct", "a calm low voice"}}},
        {"a design model with a preset voice",
         {{"model", "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"}, {"input", "hi"}, {"voice", "Ryan"}},
         preset,
         "",
         {}},
        {"unknown voice", {{"input", "hi"}, {"voice", "Nobody"}}, std::nullopt, "", {}},
        {"no voice", {{"input", "hi"}}, std::nullopt, "", {}},
        {"vLLM-Omni's design task",
         {{"input", "hi"}, {"task_type", "VoiceDesign"}, {"instructions", "old sailor"}},
         std::nullopt,
         "design",
         {{"speed", 1.0}, {"language", "Auto"}, {"instruct", "old sailor"}}},
        {"design task without a description", {{"input", "hi"}, {"task_type", "VoiceDesign"}}, std::nullopt, "", {}},
        {"vLLM-Omni's clone task",
         {{"input", "hi"},
          {"task_type", "Base"},
          {"ref_audio", "data:audio/wav;base64,UklGRg=="},
          {"ref_text", "hello"}},
         std::nullopt,
         "clone",
         {{"speed", 1.0}, {"language", "Auto"}, {"ref_text", "hello"}}},
        {"clone task without audio", {{"input", "hi"}, {"task_type", "Base"}}, std::nullopt, "", {}},
        {"unknown model", {{"model", "eleven-v2"}, {"input", "hi"}, {"voice", "Ryan"}}, preset, "", {}},
    };
    for (const auto& c : cases) {
        auto call = parseSpeechCall(c.body);
        // Even the rows that end in a refusal must parse; their faults are for planJob to find.
        ASSERT_TRUE(call) << c.name << ": " << call.error().message;
        auto plan = planJob(*call, c.voice);
        if (c.mode.empty()) {
            EXPECT_FALSE(plan) << c.name;
            // EXPECT_FALSE does not end the test, so the error is read only after asking again
            // whether there is one.
            if (!plan) {
                EXPECT_EQ(plan.error().status, 400) << c.name;
            }
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
        EXPECT_EQ(plan->mode, c.mode) << c.name;
        // Compares the whole object, so a setting too many fails just like a missing one.
        EXPECT_EQ(plan->settings, c.settings) << c.name;
    }
    // The same body has passed the parser in the table above, so the result is used without a
    // check. With no voice handed over, the name in the message has to come from the parsed call.
    auto unknown = planJob(*parseSpeechCall({{"input", "hi"}, {"voice", "Nobody"}}), std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "voice not found: Nobody");
}

TEST(SpeechCall, ReferenceAudioComesOnlyInsideTheRequest) {
    EXPECT_EQ(decodeDataURL("data:audio/wav;base64,UklGRg==", "ref_audio").value(), "RIFF");
    // In turn: a web address, a local file, a data URL not marked as base64, one with no content
    // and one with characters outside the base64 alphabet.
    for (const char* url : {"https://example.com/a.wav", "file:///etc/passwd", "data:audio/wav,RIFF",
                            "data:audio/wav;base64,", "data:audio/wav;base64,@@@"})
        EXPECT_FALSE(decodeDataURL(url, "ref_audio")) << url;
}

TEST(Errors, HaveOpenAIsShape) {
    // An error that sets no type counts as an invalid_request_error.
    EXPECT_EQ(errorBody({.status = 400, .message = "voice not found: X", .param = "voice", .code = "voice_not_found"}),
              json::parse(R"({"error":{"message":"voice not found: X","type":"invalid_request_error",
                              "param":"voice","code":"voice_not_found"}})"));
    // A param and code left unset appear as null instead of being dropped, and the status is not
    // part of the body.
    EXPECT_EQ(errorBody({.status = 500, .message = "m", .type = "server_error"}),
              json::parse(R"({"error":{"message":"m","type":"server_error","param":null,"code":null}})"));
}

TEST(Transcripts, InEachFormat) {
    EXPECT_EQ(renderTranscript("hello", 2.5, "json")->body, R"({"text":"hello"})");
    EXPECT_EQ(renderTranscript("hello", 2.5, "text")->body, "hello\n");
    // 3725.25 seconds are 1 hour (3600), 2 minutes (120) and 5.25 seconds. The whole text is a
    // single cue that runs from zero to that time.
    EXPECT_EQ(renderTranscript("hello", 3725.25, "srt")->body, "1\n00:00:00,000 --> 01:02:05,250\nhello\n\n");
    // VTT puts a dot before the milliseconds where SRT has a comma, and the cue here carries no
    // number.
    EXPECT_EQ(renderTranscript("hello", 2.5, "vtt")->body, "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nhello\n\n");
    EXPECT_FALSE(renderTranscript("hello", 1, "docx"));
}

TEST(MCP, ToolsHaveNamesEveryClientTakesAndObjectSchemas) {
    // Adding or removing a tool means changing this count too.
    ASSERT_EQ(mcpTools().size(), 8u);
    for (const auto& t : mcpTools()) {
        EXPECT_TRUE(validToolName(t.name)) << t.name;
        EXPECT_EQ(t.inputSchema["type"], "object") << t.name;
        // Each required argument must also be described among the properties. The schema is const
        // here, so operator[] cannot add a missing key: required has to be present in each tool,
        // even if it is empty.
        for (const auto& r : t.inputSchema["required"]) EXPECT_TRUE(t.inputSchema["properties"].contains(r)) << t.name;
    }
    // Besides the empty name, these hold a dot, a space, a letter outside ASCII and a slash.
    for (const char* bad : {"", "speak.now", "speak now", "spéak", "a/b"}) EXPECT_FALSE(validToolName(bad)) << bad;
    // A known version is echoed back; an unknown one is answered with the first entry of
    // kMCPVersions.
    EXPECT_EQ(negotiateVersion("2025-03-26"), "2025-03-26");
    EXPECT_EQ(negotiateVersion("1999-01-01"), kMCPVersions[0]);
}

TEST(APISettings, RefuseBadValues) {
    using service::validateAPISetting;
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    // The refused ports 0 and 65536 lie just outside the range on either side. Lists may be
    // separated by commas or spaces, an origin needs a scheme and must not have a path, and
    // whisper_model shows that a key without a rule here is accepted.
    const Case cases[] = {
        {"api_enabled", "1", true},
        {"api_enabled", "yes", false},
        {"api_port", "12806", true},
        {"api_port", "0", false},
        {"api_port", "65536", false},
        {"api_port", "80a", false},
        {"api_bind", "127.0.0.1", true},
        {"api_bind", "0.0.0.0", true},
        {"api_bind", "10.0.0.2", false},
        {"api_allowed_origins", "https://a.example, http://localhost:3000", true},
        {"api_allowed_origins", "a.example", false},
        {"api_allowed_origins", "https://a.example/path", false},
        {"api_allowed_hosts", "studio.lan box:9000", true},
        {"api_allowed_hosts", "bad/host", false},
        {"api_keep_outputs", "0", true},
        {"api_project", " ", false},
        {"whisper_model", "anything", true},
    };
    // Only acceptance is compared, not the message, so a row does not tell why a value was
    // refused.
    for (const auto& c : cases) EXPECT_EQ(bool(validateAPISetting(c.key, c.value)), c.ok) << c.key << "=" << c.value;
}

}  // namespace
