// The remote speech and transcription client against the stand-in GPU server on loopback.

#include <cstdint>

#include <gtest/gtest.h>

#include "client/base64.h"
#include "client/remote_client.h"
#include "support/scripted_service.h"
#include "support/testing.h"

namespace orvane::client {
namespace {

using nlohmann::json;
using testing::ScriptedService;

// A mono 16-bit PCM WAV of the given length, every sample the same value.
std::string pcmWav(double seconds, int rate = 24000, std::int16_t sample = 7) {
    // The length becomes a whole number of samples, any fraction dropped: 20 s at 24000 gives
    // 480000 samples, which is 960000 bytes of data.
    auto n = static_cast<std::uint32_t>(seconds * rate);
    // Appends the low bytes of v, lowest first, whatever the byte order of the host. The shift
    // binds tighter than the mask, so each turn takes one byte: 24000 (0x5DC0) in 4 bytes goes out
    // as C0 5D 00 00.
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    std::string w = "RIFF";
    // The RIFF size counts what follows its own field: 36 more header bytes plus two per sample.
    // With the 8 bytes before it the header is 44 bytes long, an offset the clone test relies on
    // when it splices clips.
    le(w, 36 + n * 2, 4);
    w += "WAVEfmt ";
    // The format chunk is 16 bytes: PCM (1), one channel, the rate, bytes per second (rate * 2), 2
    // bytes per frame and 16 bits per sample. The middle values must agree with each other, so a
    // change to stereo or another sample width touches several of these lines and both size
    // fields.
    le(w, 16, 4);
    le(w, 1, 2);
    le(w, 1, 2);
    le(w, rate, 4);
    le(w, rate * 2, 4);
    le(w, 2, 2);
    le(w, 16, 2);
    w += "data";
    le(w, n * 2, 4);
    for (std::uint32_t i = 0; i < n; ++i) le(w, static_cast<std::uint16_t>(sample), 2);
    return w;
}

// An empty key is the default for the tests that do not care about authorization. The 10 s timeout
// keeps a stuck request from holding the test run, and the limits stay at their defaults unless
// the caller replaces them.
RemoteAccess access(const std::string& key = "") {
    RemoteAccess a;
    a.apiKey = key;
    a.timeout = std::chrono::seconds(10);
    return a;
}

// Looks at the request body alone, without a server. Whole objects are compared, so a field that
// should have been left out fails a case just as a missing one does.
TEST(RemoteClient, SpeechBodyOfEachMode) {
    struct Case {
        std::string name;
        RemoteSpeech in;
        json want;
    };
    // The rows pin how fields are translated or dropped: "de" becomes "German", an empty language
    // and "auto" both become "Auto", and the voice name is lowercased. An empty instruction or
    // voice, a speed of 1 and an unset seed do not appear in the body at all.
    std::vector<Case> cases = {
        {"custom voice with an instruction and a speed",
         {.taskType = "CustomVoice",
          .input = "Hello",
          .language = "de",
          .voice = "Vivian",
          .instructions = "cheerful",
          .references = {},
          .refText = "",
          .speed = 1.25,
          .seed = {}},
         {{"input", "Hello"},
          {"task_type", "CustomVoice"},
          {"language", "German"},
          {"response_format", "wav"},
          {"voice", "vivian"},
          {"instructions", "cheerful"},
          {"speed", 1.25}}},
        {"custom voice without instruction, speed 1",
         {.taskType = "CustomVoice",
          .input = "Hi",
          .language = "",
          .voice = "Ryan",
          .instructions = "",
          .references = {},
          .refText = "",
          .speed = 1.0,
          .seed = {}},
         {{"input", "Hi"},
          {"task_type", "CustomVoice"},
          {"language", "Auto"},
          {"response_format", "wav"},
          {"voice", "ryan"}}},
        {"voice design",
         {.taskType = "VoiceDesign",
          .input = "Hi",
          .language = "auto",
          .voice = "",
          .instructions = "a deep voice",
          .references = {},
          .refText = "",
          .speed = 1.0,
          .seed = {}},
         {{"input", "Hi"},
          {"task_type", "VoiceDesign"},
          {"language", "Auto"},
          {"response_format", "wav"},
          {"instructions", "a deep voice"}}},
        // Another attempt at a chunk that failed its check asks for another reading.
        {"voice design with a seed",
         {.taskType = "VoiceDesign",
          .input = "Hi",
          .language = "auto",
          .voice = "",
          .instructions = "a deep voice",
          .references = {},
          .refText = "",
          .speed = 1.0,
          .seed = 1234567},
         {{"input", "Hi"},
          {"task_type", "VoiceDesign"},
          {"language", "Auto"},
          {"response_format", "wav"},
          {"instructions", "a deep voice"},
          {"seed", 1234567}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing the text first makes the comparison independent of key order and spacing.
        EXPECT_EQ(json::parse(speechBody(c.in)), c.want);
    }
}

// The references go out as one WAV that decodes, joined and cut at 30 s.
TEST(RemoteClient, CloneSendsTheReferencesAsOneWavDataURL) {
    ScriptedService server("remote_standin.py", json{{"latency", 0}});
    // Each clip has its own sample value (1, 2, 3), so the joined audio shows which clip every
    // stretch came from. The first two add up to 40 s, past the 30 s cut, and the third differs in
    // its sample rate.
    RemoteSpeech s{.taskType = "Base",
                   .input = "Say this",
                   .language = "en",
                   .voice = "",
                   .instructions = "",
                   .references = {pcmWav(20, 24000, 1), pcmWav(20, 24000, 2), pcmWav(1, 16000, 3)},
                   .refText = "the reference",
                   .speed = 1.0,
                   .seed = {}};
    auto reply = remoteSpeech(Context::background(), server.url(), s, access());
    ASSERT_EQ(reply.outcome, RemoteOutcome::ok) << reply.error;
    EXPECT_TRUE(reply.body.starts_with("RIFF"));

    auto posts = server.posts();
    // The references travel inside the speech request itself, so one post is the whole exchange.
    // The fatal check also guards the indexing below.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"], "/v1/audio/speech");
    EXPECT_EQ(posts[0]["content_type"], "application/json");
    const json& body = posts[0]["json"];
    EXPECT_EQ(body["task_type"], "Base");
    EXPECT_EQ(body["language"], "English");
    EXPECT_EQ(body["ref_text"], "the reference");
    // The voice is empty and the speed is 1, and both are left out rather than sent as empty or
    // default values.
    EXPECT_FALSE(body.contains("voice"));
    EXPECT_FALSE(body.contains("speed"));
    std::string url = body["ref_audio"];
    const std::string prefix = "data:audio/wav;base64,";
    // Fatal because the substr below would throw on a string shorter than the prefix.
    ASSERT_TRUE(url.starts_with(prefix));
    auto joined = decodeBase64(url.substr(prefix.size()));
    ASSERT_OK(joined);
    // 20 s of the first, 10 s of the second; the 16 kHz one does not fit the format and is left out.
    std::string want = pcmWav(30, 24000, 1);
    // The expected file starts as 30 s of the first clip, so its header already carries the right
    // sizes for 30 s. The last 10 s are then overwritten with the second clip's samples, its own
    // 44-byte header skipped.
    std::string second = pcmWav(10, 24000, 2);
    // The offset is 44 + 960000 = 960044 and the stretch is 480000 bytes, the same length as what
    // replaces it. The total therefore stays 1440044 bytes and the header stays true.
    want.replace(44 + 20 * 24000 * 2, 10 * 24000 * 2, second.substr(44));
    // The size is compared on its own so that a wrong cut shows as two numbers. The content check
    // below reports only true or false, where EXPECT_EQ would print both strings of over a
    // megabyte.
    EXPECT_EQ(joined->size(), want.size());
    EXPECT_TRUE(*joined == want);
}

TEST(RemoteClient, TranscriptionForm) {
    ScriptedService server("remote_standin.py", json{{"transcript", "bonjour"}});
    // The order matters further down: post 0 is the request without a language, post 1 the one
    // with "fr".
    for (std::string language : {"", "fr"}) {
        auto reply = remoteTranscription(Context::background(), server.url(), "RIFFbytes", "whisper-large-v3", language,
                                         access("sk-stt"));
        ASSERT_EQ(reply.outcome, RemoteOutcome::ok) << reply.error;
        // The body of a successful reply is the bare transcript, although the form asks the server
        // for JSON.
        EXPECT_EQ(reply.body, "bonjour");
    }
    auto posts = server.posts();
    ASSERT_EQ(posts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posts[i]["path"], "/v1/audio/transcriptions");
        EXPECT_EQ(posts[i]["authorization"], "Bearer sk-stt");
        std::vector<std::string> names;
        for (const auto& p : posts[i]["parts"]) names.push_back(p["name"]);
        // Returns the decoded content of the first part with that name. A part that does not
        // decode gives "<bad>" and a missing one "<absent>", so either shows up in the failure
        // text instead of passing for an empty value.
        auto value = [&](const std::string& name) {
            for (const auto& p : posts[i]["parts"])
                if (p["name"] == name) return decodeBase64(p["data_b64"].get<std::string>()).value_or("<bad>");
            return std::string("<absent>");
        };
        if (i == 0) {
            // The list is compared in order and in full. An empty language drops its part from the
            // form, rather than sending it with no content.
            EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "response_format"}));
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "language", "response_format"}));
            EXPECT_EQ(value("language"), "fr");
        }
        EXPECT_EQ(value("file"), "RIFFbytes");
        // The name checks above put the file first, so index 0 is the file part. Its name is
        // fixed, since the caller passes only bytes.
        EXPECT_EQ(posts[i]["parts"][0]["filename"], "audio.wav");
        EXPECT_EQ(value("model"), "whisper-large-v3");
        EXPECT_EQ(value("response_format"), "json");
    }
}

// What each kind of failure answer becomes.
TEST(RemoteClient, FailureAnswers) {
    struct Case {
        json script;
        RemoteOutcome outcome;
        long status;
        std::string error;
        std::optional<int> retryAfter;
    };
    // The outcome groups the statuses while reply.status keeps the exact one: 401 and 403 are both
    // keyRefused. Each busy row carries a number of seconds to wait; the other outcomes carry
    // none.
    std::vector<Case> cases = {
        {{{"answer", "401"}}, RemoteOutcome::keyRefused, 401, "invalid API key", std::nullopt},
        {{{"answer", "403"}}, RemoteOutcome::keyRefused, 403, "forbidden", std::nullopt},
        {{{"answer", "429"}, {"retry_after", 5}}, RemoteOutcome::busy, 429, "too many requests", 5},
        // A 429 that says no time is still a wait, a short one.
        {{{"answer", "429"}}, RemoteOutcome::busy, 429, "too many requests", 2},
        {{{"answer", "503"}, {"retry_after", 1}}, RemoteOutcome::busy, 503, "model loading", 1},
        // Without Retry-After a 503 is a server that cannot serve: another one may.
        {{{"answer", "503"}}, RemoteOutcome::unreachable, 503, "model loading", std::nullopt},
        {{{"answer", "500"}}, RemoteOutcome::unreachable, 500, "CUDA out of memory", std::nullopt},
    };
    ScriptedService server("remote_standin.py");
    // One request serves every row, so a difference between replies can come only from the
    // scripted answer.
    RemoteSpeech s{.taskType = "VoiceDesign",
                   .input = "x",
                   .language = "",
                   .voice = "",
                   .instructions = "d",
                   .references = {},
                   .refText = "",
                   .speed = 1.0,
                   .seed = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.dump());
        // The server keeps running between rows and only its script changes, so this must come
        // before the request it is meant for.
        server.setScript(c.script);
        auto reply = remoteSpeech(Context::background(), server.url(), s, access("sk-test"));
        EXPECT_EQ(reply.outcome, c.outcome);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.retryAfterSeconds, c.retryAfter);
        // The server's words go into reply.error; the body stays empty so that an error text
        // cannot be taken for audio.
        EXPECT_TRUE(reply.body.empty());
    }
}

// A small voice design request for tests that examine only the answer. It needs no voice name and
// no reference clips.
RemoteSpeech designRequest() {
    return RemoteSpeech{.taskType = "VoiceDesign",
                        .input = "x",
                        .language = "",
                        .voice = "",
                        .instructions = "d",
                        .references = {},
                        .refText = "",
                        .speed = 1.0,
                        .seed = {}};
}

// Whatever answers 200 in place of a speech server (a proxy's login page, an empty answer) fails
// the request; audio passes by its label or, unlabelled, by its RIFF header.
TEST(RemoteClient, SpeechAnswerThatIsNotAudioFails) {
    struct Case {
        json reply;
        std::string error;  // empty: taken as audio
    };
    // The markup takes 33 bytes (19 before the padding, 14 after), so 1499 spaces bring the page
    // to the 1532 bytes named in the expected error.
    const std::string loginPage = "<html><body>Sign in" + std::string(1532 - 33, ' ') + "</body></html>";
    // The error gives the media type without its parameters, so "text/html; charset=utf-8" is
    // reported as text/html, followed by the body size. An audio label does not save an empty
    // body, while a RIFF header outweighs a text/plain label. Labels match in any letter case, as
    // "Audio/MPEG" shows, and application/octet-stream is taken as audio too.
    std::vector<Case> cases = {
        {{{"content_type", "text/html"}, {"body", loginPage}},
         "the speech server did not answer with audio (text/html, 1532 bytes)"},
        {{{"content_type", "text/html; charset=utf-8"}, {"body", "<p>hi</p>"}},
         "the speech server did not answer with audio (text/html, 9 bytes)"},
        {{{"content_type", "application/json"}, {"body", R"({"ok":true})"}},
         "the speech server did not answer with audio (application/json, 11 bytes)"},
        {{{"body", ""}}, "the speech server did not answer with audio (no content type, 0 bytes)"},
        {{{"content_type", "audio/wav"}, {"body", ""}},
         "the speech server did not answer with audio (audio/wav, 0 bytes)"},
        {{{"content_type", "text/plain"}, {"body", "RIFF....WAVE"}}, ""},
        {{{"body", "RIFF....WAVE"}}, ""},
        {{{"content_type", "Audio/MPEG"}, {"body", "ID3 mp3 frames"}}, ""},
        {{{"content_type", "application/octet-stream"}, {"body", "raw"}}, ""},
    };
    ScriptedService server("remote_standin.py");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        server.setScript({{"reply", c.reply}});
        auto reply = remoteSpeech(Context::background(), server.url(), designRequest(), access());
        // Accepted and rejected answers alike report 200, so a caller has to go by the outcome and
        // not by the status.
        EXPECT_EQ(reply.status, 200);
        if (c.error.empty()) {
            EXPECT_EQ(reply.outcome, RemoteOutcome::ok) << reply.error;
            // Accepted audio is handed over byte for byte, whatever its format.
            EXPECT_EQ(reply.body, c.reply["body"].get<std::string>());
        } else {
            EXPECT_EQ(reply.outcome, RemoteOutcome::failed);
            EXPECT_EQ(reply.error, c.error);
            EXPECT_TRUE(reply.body.empty());
        }
    }
}

// An endless or oversized answer fails once it passes its kind's limit, without waiting for its
// end; an answer of exactly the limit is taken whole.
TEST(RemoteClient, AnswersPastTheirLimitFail) {
    RemoteAccess small = access();
    // The three limits differ, so the size in an error message tells which of them was applied: 1
    // MiB, 256 KiB or 64 KiB.
    small.limits = RemoteLimits{.speech = 1u << 20, .transcription = 256u << 10, .json = 64u << 10};
    enum class Call { speech, transcription };
    struct Case {
        std::string name;
        Call call;
        json reply;
        RemoteOutcome outcome;
        long status;
        std::string error;
    };
    // The limit is inclusive: 1048576 bytes pass and 1048577 fail. Which limit applies depends on
    // the status as well as on the call, since an error page from the speech server is held to the
    // 64 KiB JSON limit and not to the 1 MiB for audio.
    std::vector<Case> cases = {
        {"endless audio",
         Call::speech,
         {{"content_type", "audio/wav"}, {"bytes", -1}},
         RemoteOutcome::failed,
         200,
         "the speech server's answer is larger than 1 MiB"},
        {"audio one byte too long",
         Call::speech,
         {{"content_type", "audio/wav"}, {"bytes", (1 << 20) + 1}},
         RemoteOutcome::failed,
         200,
         "the speech server's answer is larger than 1 MiB"},
        {"audio of exactly the limit",
         Call::speech,
         {{"content_type", "audio/wav"}, {"bytes", 1 << 20}},
         RemoteOutcome::ok,
         200,
         ""},
        // The status still says what kind of failure it is.
        {"endless error page",
         Call::speech,
         {{"status", 500}, {"content_type", "text/html"}, {"bytes", -1}},
         RemoteOutcome::unreachable,
         500,
         "the speech server's error answer is larger than 64 KiB"},
        {"endless refusal",
         Call::speech,
         {{"status", 401}, {"bytes", -1}},
         RemoteOutcome::keyRefused,
         401,
         "the speech server's error answer is larger than 64 KiB"},
        {"endless transcript",
         Call::transcription,
         {{"content_type", "application/json"}, {"bytes", -1}},
         RemoteOutcome::failed,
         200,
         "the transcription server's answer is larger than 256 KiB"},
    };
    ScriptedService server("remote_standin.py");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScript({{"reply", c.reply}});
        // Both calls return the same kind of reply, so one set of checks covers them. They share
        // the small limits, and each has to pick the one for its own kind.
        auto reply = c.call == Call::speech
                         ? remoteSpeech(Context::background(), server.url(), designRequest(), small)
                         : remoteTranscription(Context::background(), server.url(), "RIFF", "m", "en", small);
        EXPECT_EQ(reply.outcome, c.outcome) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error, c.error);
        if (c.outcome == RemoteOutcome::ok) {
            // The only row with an ok outcome is the audio of exactly the limit, which is why the
            // size can be fixed here.
            EXPECT_EQ(reply.body.size(), 1u << 20);
        } else {
            // What was received before the limit was passed is dropped, not handed on as a shorter
            // answer.
            EXPECT_TRUE(reply.body.empty());
        }
    }
    // The model list has the JSON limit.
    server.setScript({{"reply", {{"content_type", "application/json"}, {"bytes", -1}}}});
    auto h = remoteHealth(Context::background(), server.url(), small);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.error, "the server's answer to /v1/models is larger than 64 KiB");
    // The product's own limits.
    EXPECT_EQ(RemoteLimits{}.speech, 256u << 20);
    EXPECT_EQ(RemoteLimits{}.transcription, 16u << 20);
    EXPECT_EQ(RemoteLimits{}.json, 64u << 10);
}

// Only a model list makes a server reachable: a page that answers 200 everywhere is not a serving
// engine.
TEST(RemoteClient, HealthNeedsAModelList) {
    struct Case {
        std::string name;
        json script;
        bool ok;
        std::string error;
    };
    // An empty list still counts as a list, so a server without models is reachable. A 200 with
    // anything else is described by media type and size, whereas another status is reported by its
    // number alone, as with the 404.
    std::vector<Case> cases = {
        {"a serving engine", {{"models", {"a", "b"}}}, true, ""},
        {"one without models yet", {{"models", json::array()}}, true, ""},
        {"a proxy's login page",
         {{"reply", {{"content_type", "text/html"}, {"body", "<html>Sign in</html>"}}}},
         false,
         "/v1/models did not answer a model list (text/html, 20 bytes): not a serving engine"},
        {"JSON that is not a list",
         {{"reply", {{"content_type", "application/json"}, {"body", R"({"status":"ok"})"}}}},
         false,
         "/v1/models did not answer a model list (application/json, 15 bytes): not a serving engine"},
        {"no model route", {{"reply", {{"status", 404}, {"body", "not found"}}}}, false, "HTTP 404 from /v1/models"},
    };
    ScriptedService server("remote_standin.py");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScript(c.script);
        auto h = remoteHealth(Context::background(), server.url(), access());
        EXPECT_EQ(h.ok, c.ok);
        EXPECT_EQ(h.error, c.error);
        if (c.ok) {
            // The names must arrive in the order the server listed them. The comparison is limited
            // to the ok rows because the failing scripts have no "models" entry to read.
            EXPECT_EQ(h.models, c.script["models"].get<std::vector<std::string>>());
        }
    }
}

TEST(RemoteClient, HealthFallsBackToTheModelList) {
    // The /health route answers 404 here, so the result has to rest on the model list alone.
    ScriptedService server("remote_standin.py", json{{"health", 404}, {"models", {"Qwen/Qwen3-TTS-12Hz-1.7B-Base"}}});
    auto h = remoteHealth(Context::background(), server.url(), access());
    EXPECT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.models, std::vector<std::string>{"Qwen/Qwen3-TTS-12Hz-1.7B-Base"});

    // Nothing listens on a port that was just closed.
    auto dead = remoteHealth(Context::background(), "http://127.0.0.1:9", access(), std::chrono::seconds(2));
    EXPECT_FALSE(dead.ok);
    // Only the presence of a message is required, in contrast to the exact texts checked for
    // servers that do answer.
    EXPECT_FALSE(dead.error.empty());
}

// A serving engine's /health answers whoever asks; a wrong key shows only in the model list, and a
// server that turns the key down is not reported as ready for work.
TEST(RemoteClient, HealthOfAServerThatChecksTheKey) {
    ScriptedService server("remote_standin.py",
                           json{{"key", "sk-right"}, {"models", {"Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"}}});
    struct Case {
        std::string key;
        bool ok;
        std::string error;
    };
    // Sending no key ends the same way as sending a wrong one. The table is a temporary, which the
    // range-for keeps alive until the loop ends.
    for (const auto& c : std::vector<Case>{{"sk-right", true, ""},
                                           {"sk-wrong", false, "the server refused the API key (HTTP 401)"},
                                           {"", false, "the server refused the API key (HTTP 401)"}}) {
        SCOPED_TRACE(c.key);
        auto h = remoteHealth(Context::background(), server.url(), access(c.key));
        EXPECT_EQ(h.ok, c.ok);
        EXPECT_EQ(h.error, c.error);
        // Models are present exactly when the server is ok, so a refused key leaves no list behind
        // that might be used by mistake.
        EXPECT_EQ(h.models.empty(), !c.ok);
    }
}

}  // namespace
}  // namespace orvane::client
