// The transcription client against the scripted stand-in service on loopback.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/base64.h"
#include "client/whisper_client.h"
#include "support/scripted_service.h"
#include "support/testing.h"

namespace orvane::client {
namespace {

using nlohmann::json;
using testing::ScriptedService;

// Builds a script in which /transcribe answers with the given status and sends the body in a
// single step. It becomes the whole script, so each call replaces the answer of the case before
// it.
json transcribeAnswer(int status, const std::string& body) {
    return {{"routes", {{"/transcribe", {{"status", status}, {"steps", {{{"send", body}}}}}}}}};
}

TEST(WhisperClient, SendsTheFileUnchangedAsAudioWavWithTheLanguage) {
    testing::TempDir dir;
    // An MP3 frame header and some bytes a text reader would trip on.
    const std::string mp3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64\r\n\x00--x", 20);
    // The content is 20 bytes with its length spelled out, because a string built from the bare
    // literal would end at the first zero byte. The name on disk has a space and an .mp3 ending,
    // neither of which may reach the form.
    testing::writeFile(dir.file("take 1.mp3"), mp3);
    ScriptedService service("fake_whisper.py");
    WhisperClient client(service.url());

    for (std::string language : {"", "en"}) {
        auto text = client.Transcribe(Context::background(), dir.file("take 1.mp3"), language);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, "hello world");
    }
    auto posts = service.posts();
    ASSERT_EQ(posts.size(), 2u);
    // No readiness wait: the first request is the transcription itself.
    EXPECT_EQ(service.requests().front()["path"], "/transcribe");
    for (size_t i = 0; i < posts.size(); ++i) {
        const auto& parts = posts[i]["parts"];
        // There are two parts even when the language is empty, unlike remoteTranscription, which
        // drops the part in that case.
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0]["name"], "file");
        EXPECT_EQ(parts[0]["filename"], "audio.wav");
        EXPECT_EQ(parts[0]["content_type"], "application/octet-stream");
        // Decoding and comparing all 20 bytes shows that neither the zero bytes nor the line break
        // were altered on the way.
        EXPECT_EQ(decodeBase64(parts[0]["data_b64"].get<std::string>()).value_or("<bad>"), mp3);
        EXPECT_EQ(parts[1]["name"], "language");
        // The language is a plain form field: a file name or a content type would turn it into an
        // upload.
        EXPECT_TRUE(parts[1]["filename"].is_null());
        EXPECT_TRUE(parts[1]["content_type"].is_null());
        EXPECT_EQ(decodeBase64(parts[1]["data_b64"].get<std::string>()).value_or("<bad>"), i == 0 ? "" : "en");
    }
}

TEST(WhisperClient, Answers) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string text;   // when no error
        std::string error;  // a part of the message; empty for success
    };
    // An object without "text" is a success with an empty transcript, but a "text" of another type
    // is an error. The leading space of " Hello." is kept, and an error status passes its body on
    // unchanged, down to the final newline.
    std::vector<Case> cases = {
        {"text", 200, R"({"text": " Hello.", "segments": []})", " Hello.", ""},
        {"no text key", 200, R"({"language": "en"})", "", ""},
        {"still loading", 503, "loading", "", "whisper error: loading"},
        {"server error keeps the whole body", 500, "{\"detail\": \"boom\"}\n", "",
         "whisper error: {\"detail\": \"boom\"}\n"},
        {"not JSON", 200, "<html>", "", "json: "},
        {"not an object", 200, "[\"text\"]", "", "json: "},
        {"text not a string", 200, R"({"text": 5})", "", "json: "},
    };
    testing::TempDir dir;
    testing::writeFile(dir.file("a.wav"), "RIFF");
    ScriptedService service("fake_whisper.py");
    WhisperClient client(service.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setScript(transcribeAnswer(c.status, c.body));
        auto got = client.Transcribe(Context::background(), dir.file("a.wav"), "en");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.text);
        } else {
            ASSERT_FALSE(got);
            // The bare "json: " in the table stands for any message with that start, as the rest
            // depends on what was wrong with the JSON. Other errors must match to the last
            // character.
            if (c.error == "json: ")
                EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
            else
                EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(WhisperClient, MissingFileAndUnreachableService) {
    testing::TempDir dir;
    ScriptedService service("fake_whisper.py");
    WhisperClient client(service.url());
    // The path and the system's reason are both in the message, so a caller can show it as it
    // stands.
    auto missing = client.Transcribe(Context::background(), dir.file("gone.wav"), "en");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + dir.file("gone.wav") + ": No such file or directory");
    // A FIFO with no writer: opening it the ordinary way would hold the call for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    EXPECT_ERROR(client.Transcribe(Context::background(), dir.file("fifo.wav"), "en"),
                 "open " + dir.file("fifo.wav") + ": not a regular file");
    // Both file errors have to arise before anything is sent, so the service must have seen no
    // request at all.
    EXPECT_TRUE(service.requests().empty());

    testing::writeFile(dir.file("a.wav"), "RIFF");
    WhisperClient down("http://127.0.0.1:1");
    auto refused = down.Transcribe(Context::background(), dir.file("a.wav"), "en");
    ASSERT_FALSE(refused);
    // The start of the message names the method and the full address, with /transcribe appended to
    // the base. What follows is the reason the connection failed, which is not pinned.
    EXPECT_TRUE(refused.error().message().starts_with("Post \"http://127.0.0.1:1/transcribe\": "))
        << refused.error().message();
}

}  // namespace
}  // namespace orvane::client
