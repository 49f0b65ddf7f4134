// The text-to-speech client against the scripted stand-in service on loopback: the request as the
// service received it, the streamed answer, readiness, cancellation and time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/base64.h"
#include "client/qwen_client.h"
#include "support/scripted_service.h"
#include "support/text_wav.h"

namespace orvane::client {
namespace {

using nlohmann::json;
using testing::ScriptedService;

const ReadinessWait kQuickWait{
    .attempts = 3, .requestTimeout = std::chrono::milliseconds(2000), .pause = std::chrono::milliseconds(10)};

// nlohmann::json makes an object of a braced list when each element is a pair that starts with a
// string, and an array otherwise. So {{"send", x}} is one step with a single member, and a list of
// such steps is an array.
json answer(json steps, int status = 200) { return {{"status", status}, {"steps", std::move(steps)}}; }
// Both values are json rather than int and string, so that a case can send 42.9, or a value of the
// wrong type.
json progressStep(json p, json message = "step") {
    return {{"json", {{"type", "progress"}, {"progress", p}, {"message", message}}}};
}

// Health answers 200 at once, so the outcome depends on the route alone.
json scriptFor(const std::string& path, json route) {
    return {{"health", {200}}, {"routes", {{path, std::move(route)}}}};
}

// A part as "name|file name|content type|data"; absent header values are "-".
std::string partText(const json& p) {
    // A null becomes "-", which keeps an absent file name or content type apart from an empty one.
    auto orDash = [](const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
    // The service reports part data in Base64 because a JSON string can't carry arbitrary bytes,
    // and one of the recordings contains 0xff.
    auto data = decodeBase64(p["data_b64"].get<std::string>());
    return orDash(p["name"]) + "|" + orDash(p["filename"]) + "|" + orDash(p["content_type"]) + "|" +
           (data ? *data : "<bad>");
}

std::vector<std::string> partsOf(const json& request) {
    std::vector<std::string> out;
    for (const auto& p : request["parts"]) out.push_back(partText(p));
    return out;
}

// A loopback port with nothing listening on it.
int closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialiser, which lets the system pick a free one at bind.
    // getsockname then reads back the choice, and listen is never called on the socket.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads len as the size of the buffer, so it has to be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// call takes the client as a parameter because the table is built before the service and the
// client exist.
struct RequestCase {
    std::string name;
    std::string path;
    std::function<Result<std::string>(const QwenClient&)> call;
    std::vector<std::string> parts;
};

TEST(QwenClient, MultipartRequestAsTheServiceReceivesIt) {
    // timbre and ref_text are there to show that they are not forwarded from the settings: neither
    // appears in settingParts. A transcript goes out only through Clone's own argument.
    const json settings = {{"sample_rate", 24000}, {"top_k", 40},          {"enhance_audio", true},
                           {"top_p", nullptr},     {"temperature", 0.85},  {"language", "en"},
                           {"timbre", "Vivian"},   {"ref_text", "ignored"}};
    // The order is part of the check and is not that of the json object, which sorts its names and
    // would put enhance_audio first. That setting is sent under the name enhance_audio_flag, and a
    // null value is sent as "<nil>" rather than dropped.
    const std::vector<std::string> settingParts = {"language|-|-|en",       "temperature|-|-|0.85",
                                                   "top_p|-|-|<nil>",       "top_k|-|-|40",
                                                   "sample_rate|-|-|24000", "enhance_audio_flag|-|-|true"};
    // Joins two lists of expected parts; head is taken by value, so settingParts can be reused.
    // Nested calls give text, then settings, then recordings.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Context bg = Context::background();
    std::vector<RequestCase> cases = {
        {"clone with three recordings and no transcript", "/clone",
         [&](const QwenClient& c) {
             // The second recording has a zero byte, a line break and two hyphens, which is how a
             // multipart delimiter begins, so the data must pass through unchanged. Its length 6
             // is given because the literal starts with a zero byte. The empty transcript must
             // yield no ref_text part.
             return c.Clone(bg, "Hello there", {"RIFF0", std::string("\x00\xff\r\n--", 6), "RIFF2"}, settings, "", {});
         },
         with(with({"text|-|-|Hello there"}, settingParts),
              {"speaker_wav|ref_0.wav|application/octet-stream|RIFF0",
               "speaker_wav|ref_1.wav|application/octet-stream|" + std::string("\x00\xff\r\n--", 6),
               "speaker_wav|ref_2.wav|application/octet-stream|RIFF2"})},
        {"clone with a transcript, no recordings, no settings",
         "/clone",
         [&](const QwenClient& c) { return c.Clone(bg, "Hi", {}, json(), "the transcript", {}); },
         {"text|-|-|Hi", "ref_text|-|-|the transcript"}},
        {"design with an empty instruction",
         "/design",
         [&](const QwenClient& c) {
             // Empty text is still sent as a part, whereas an empty instruction is left out.
             return c.Design(bg, "", "", json{{"language", "de"}}, {});
         },
         {"text|-|-|", "language|-|-|de"}},
        // A retry's seed goes out in whole digits: the service refuses "8.31564547e+08".
        {"design with a seed",
         "/design",
         [&](const QwenClient& c) {
             return c.Design(bg, "Again", "", json{{"seed", 831564547u}}, {});
         },
         {"text|-|-|Again", "seed|-|-|831564547"}},
        {"design with an instruction", "/design",
         [&](const QwenClient& c) { return c.Design(bg, "Words", "a calm voice", settings, {}); },
         with({"text|-|-|Words", "instruct|-|-|a calm voice"}, settingParts)},
        {"custom with speaker and instruction", "/custom",
         [&](const QwenClient& c) { return c.Custom(bg, "Words", "Ryan", "cheerful", settings, {}); },
         with({"text|-|-|Words", "speaker|-|-|Ryan", "instruct|-|-|cheerful"}, settingParts)},
        {"custom without speaker",
         "/custom",
         [&](const QwenClient& c) { return c.Custom(bg, "Words", "", "", json::object(), {}); },
         {"text|-|-|Words"}},
    };
    ScriptedService service("fake_tts.py");
    QwenClient client(service.url(), std::chrono::seconds(30), kQuickWait);
    // posts() returns all posts so far, so seen is both the number already checked and the index
    // of the new one. The size check also proves that each call posts exactly once.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = c.call(client);
        ASSERT_TRUE(audio) << audio.error().message();
        // No script was set, so this is the service's default answer.
        EXPECT_EQ(*audio, testing::textWav("RIFF fake audio"));
        auto posts = service.posts();
        ASSERT_EQ(posts.size(), seen + 1);
        const auto& got = posts[seen++];
        EXPECT_EQ(got["path"], c.path);
        EXPECT_TRUE(got["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
        // Assembled in memory and sent with its length, not in chunks.
        EXPECT_TRUE(got["content_length"].is_string());
        EXPECT_TRUE(got["transfer_encoding"].is_null());
        // Comparing whole vectors checks order and repeated names as well, such as the three
        // speaker_wav parts.
        EXPECT_EQ(partsOf(got), c.parts);
    }
}

struct StreamCase {
    std::string name;
    std::string path;  // "/clone", "/design" or "/custom"
    json route;
    std::vector<std::string> progress;  // "p:message" as the callback saw them
    std::string audio;                  // when no error
    std::string error;                  // a part of the message; empty for success
};

// The arguments are fixed and minimal, so that only the scripted answer varies. Any path other
// than the first two goes to Custom.
Result<std::string> callFor(const QwenClient& c, const std::string& path, const Context& ctx, const ProgressFunc& cb) {
    if (path == "/clone") return c.Clone(ctx, "t", {}, json::object(), "", cb);
    if (path == "/design") return c.Design(ctx, "t", "", json::object(), cb);
    return c.Custom(ctx, "t", "Ryan", "", json::object(), cb);
}

TEST(QwenClient, StreamedAnswers) {
    auto result = [](const std::string& bytes) { return json{{"result_text", bytes}}; };
    auto object = [](json o) { return json{{"json", std::move(o)}}; };
    // Progress is truncated toward zero, so 42.9 gives 42 and -3.7 gives -3; a progress that is no
    // number becomes 0 and a message that is no string becomes empty. The split object delivers
    // "Q" and "0M=", which join to "Q0M=" and decode to "CC". An error object ends the call even
    // after a result, and the progress behind it is not reported. A broken transfer fails with the
    // "Post" prefix, while an orderly end inside an object gives "unexpected EOF".
    std::vector<StreamCase> cases = {
        {"progress then result",
         "/clone",
         answer({progressStep(50, "Generating"), progressStep(100, "Done"), result("WAVE")}),
         {"50:Generating", "100:Done"},
         "WAVE",
         ""},
        {"fractions truncated, odd fields defaulted",
         "/design",
         answer({progressStep(42.9), progressStep(-3.7), progressStep("x", 7), result("A")}),
         {"42:step", "-3:step", "0:"},
         "A",
         ""},
        {"a later result replaces an earlier one",
         "/custom",
         answer({result("first"), result("second")}),
         {},
         "second",
         ""},
        {"an empty result is a result", "/clone", answer({result("")}), {}, "", ""},
        {"unknown, typeless and odd objects ignored",
         "/clone",
         answer({object({{"type", "heartbeat"}}), object({{"progress", 10}}), object({{"type", 5}}),
                 object({{"type", "result"}, {"audio_base64", 12}}), object({{"type", "error"}, {"message", 1}}),
                 result("B")}),
         {},
         "B",
         ""},
        {"objects on one line, cut anywhere",
         "/clone",
         answer({{{"send", "{\"type\":\"progress\",\"progress\":10,\"message\":\"a\"} {\"type\":\"pro"}},
                 {{"sleep", 0.05}},
                 {{"send", "gress\",\"progress\":20,\"message\":\"b\"}{\"type\":\"result\",\"audio_base64\":\"Q"}},
                 {{"sleep", 0.05}},
                 {{"send", "0M=\"}"}}}),
         {"10:a", "20:b"},
         "CC",
         ""},
        {"progress only", "/clone", answer({progressStep(100)}), {"100:step"}, "", "no audio returned from qwen"},
        {"nothing at all (design)", "/design", answer(json::array()), {}, "", "no audio returned from qwen design"},
        {"nothing at all (custom)", "/custom", answer(json::array()), {}, "", "no audio returned from qwen custom"},
        {"error after result",
         "/clone",
         answer({result("WAVE"), object({{"type", "error"}, {"message", "CUDA out of memory"}}), progressStep(99)}),
         {},
         "",
         "qwen error: CUDA out of memory"},
        {"error text per mode",
         "/custom",
         answer({object({{"type", "error"}, {"message", "bad speaker"}})}),
         {},
         "",
         "qwen custom error: bad speaker"},
        {"a value that is not an object",
         "/clone",
         answer({progressStep(10), {{"send", "[1, 2]\n"}}, result("X")}),
         {"10:step"},
         "",
         "json: "},
        {"malformed text after a result",
         "/clone",
         answer({result("WAVE"), {{"send", "{\"type\": result}\n"}}}),
         {},
         "",
         "json: "},
        {"stream cut inside an object",
         "/design",
         answer({progressStep(10), {{"send", "{\"type\":\"result\",\"audio_base64\":\"QUFB"}}, {{"cut", true}}}),
         {"10:step"},
         "",
         "Post \""},
        {"stream ended inside an object",
         "/design",
         answer({result("OK"), {{"send", "{\"type\":\"progr"}}}),
         {},
         "",
         "unexpected EOF"},
        {"invalid Base64",
         "/clone",
         answer({object({{"type", "result"}, {"audio_base64", "UklGRg=x"}}), progressStep(100)}),
         {},
         "",
         "illegal base64 data at input byte 7"},
        {"status 500 with a body",
         "/design",
         answer({{{"send", "Traceback: model crashed\n"}}}, 500),
         {},
         "",
         "qwen design error: 500 - Traceback: model crashed\n"},
        {"status 422 on clone",
         "/clone",
         answer({{{"send", "{\"detail\":\"text\"}"}}}, 422),
         {},
         "",
         "qwen error: 422 - {\"detail\":\"text\"}"},
    };
    ScriptedService service("fake_tts.py");
    QwenClient client(service.url(), std::chrono::seconds(30), kQuickWait);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one client and one service, so a call that failed must leave the client
        // fit for the next.
        service.setScript(scriptFor(c.path, c.route));
        std::vector<std::string> seen;
        auto got = callFor(client, c.path, Context::background(),
                           [&](int p, const std::string& m) { seen.push_back(std::to_string(p) + ":" + m); });
        // Checked for failing cases too: reports that came before the error must have reached the
        // callback.
        EXPECT_EQ(seen, c.progress);
        // Success is marked by the empty error, not by the audio, since a result without bytes is
        // valid and differs from no result at all.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.audio);
        } else {
            ASSERT_FALSE(got);
            // Only a part is compared, because some messages carry the service's address, which
            // changes with its port.
            EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
        }
    }
}

TEST(QwenClient, LargeResultAndNoCallback) {
    ScriptedService service("fake_tts.py",
                            scriptFor("/design", answer({progressStep(5), {{"result_bytes", 1 << 20}}})));
    QwenClient client(service.url(), std::chrono::seconds(30), kQuickWait);
    // The script sends a progress report first, so a null callback must be skipped and not called.
    auto got = client.Design(Context::background(), "t", "", json::object(), nullptr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), size_t{1} << 20);
    // Byte i is expected to be i % 251. As 251 doesn't divide a power of two, losing or repeating
    // a block shows up: 4096 lost bytes would shift the pattern by 80. The step of 4099 samples
    // 256 places instead of testing a million.
    for (size_t i = 0; i < got->size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>((*got)[i]), i % 251) << i;
}

// The service holds the stream open after its first report and gives up (sending an error) unless
// the report has reached the caller in the meantime: only an incremental reader passes.
TEST(QwenClient, ProgressArrivesWhileTheStreamIsOpen) {
    ScriptedService service("fake_tts.py");
    json gaveUp = {{"type", "error"}, {"message", "gate timed out"}};
    // The script is set after construction because it needs the gate path, which the service
    // supplies.
    service.setScript(
        scriptFor("/clone", answer({progressStep(30, "warming up"),
                                    {{"wait_file", service.gate()}, {"timeout", 20}, {"on_timeout", gaveUp}},
                                    {{"result_text", "DONE"}}})));
    QwenClient client(service.url(), std::chrono::seconds(30), kQuickWait);
    std::vector<int> seen;
    // Starts as true so that the check at the end also fails if the callback never runs.
    bool gateOpenAtFirstReport = true;
    auto got = client.Clone(Context::background(), "t", {}, json::object(), "", [&](int p, const std::string&) {
        if (seen.empty()) {
            // The file must be looked for before release() lets the service go on; its absence
            // shows that the report came while the service was still waiting.
            gateOpenAtFirstReport = std::filesystem::exists(service.gate());
            service.release();
        }
        seen.push_back(p);
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "DONE");
    // The result itself must not produce a further report.
    EXPECT_EQ(seen, std::vector<int>{30});
    EXPECT_FALSE(gateOpenAtFirstReport);
}

TEST(QwenClient, ReadinessWait) {
    ScriptedService service("fake_tts.py");
    QwenClient client(service.url(), std::chrono::seconds(30), kQuickWait);
    // Counts over the whole life of the service, as setScript doesn't clear the record. That is
    // why 3 is followed by 6 below.
    auto healthCalls = [&] {
        int n = 0;
        for (auto& r : service.requests()) n += r["path"] == "/health";
        return n;
    };

    // Loading twice, then ready: the request goes out after the third health answer.
    service.setScript({{"health", {503, 500, 200}}, {"routes", {{"/design", answer({{{"result_text", "ok"}}})}}}});
    auto ok = client.Design(Context::background(), "t", "", json::object(), {});
    ASSERT_TRUE(ok) << ok.error().message();
    auto all = service.requests();
    // Three health calls and one post.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back()["path"], "/design");
    EXPECT_EQ(healthCalls(), 3);

    // Never ready: three attempts, no request.
    service.setScript({{"health", {503}}, {"routes", json::object()}});
    auto notReady = client.Custom(Context::background(), "t", "s", "", json::object(), {});
    ASSERT_FALSE(notReady);
    EXPECT_EQ(notReady.error().message(), "qwen not ready");
    EXPECT_EQ(healthCalls(), 6);
    // The one post is from the successful call above, so the client that gave up sent nothing.
    EXPECT_EQ(service.posts().size(), 1u);

    // Nothing listening at all.
    QwenClient down("http://127.0.0.1:" + std::to_string(closedPort()), std::chrono::seconds(30), kQuickWait);
    auto refused = down.Clone(Context::background(), "t", {}, json::object(), "", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "qwen not ready");
    // A refused connection must stay distinguishable from a caller who cancelled, though no
    // request went out in either case.
    EXPECT_FALSE(refused.error().is(Errc::cancelled));

    // A cancelled caller is told so at once, before any attempt.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto cancelled = client.Design(ctx, "t", "", json::object(), {});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(Errc::cancelled));
    // Still 6: the cancelled call did not even ask for health.
    EXPECT_EQ(healthCalls(), 6);
}

// A service that reports a download or load is waited for past the attempts, and its reports
// reach the job's progress once each; a plain 202 is no such report.
TEST(QwenClient, ReadinessWaitFollowsALoadingService) {
    ScriptedService service("fake_tts.py");
    ReadinessWait wait = kQuickWait;
    wait.loadingPause = std::chrono::milliseconds(10);
    QwenClient client(service.url(), std::chrono::seconds(30), wait);
    // Both the 202 status and the "loading" body are needed for the answer to count as a loading
    // report.
    auto loading = [](int percent, const char* step) {
        return json{{"status", 202}, {"body", {{"status", "loading"}, {"progress", percent}, {"step", step}}}};
    };
    // Ten answers in all, against a limit of three attempts. The eight loading reports must
    // therefore not use up attempts, while the 503 after them is an ordinary failed one and still
    // leaves room for the 200.
    json health = json::array();
    for (int i = 0; i < 4; ++i) health.push_back(loading(10, "downloaded a: config.json (1 of 2)"));
    for (int i = 0; i < 4; ++i) health.push_back(loading(60, "downloaded a: model.safetensors (2 of 2)"));
    health.push_back(503);
    health.push_back(200);
    service.setScript({{"health", health}, {"routes", {{"/design", answer({{{"result_text", "ok"}}})}}}});
    std::vector<std::pair<int, std::string>> seen;
    auto ok = client.Design(Context::background(), "t", "", json::object(),
                            [&](int p, const std::string& m) { seen.emplace_back(p, m); });
    ASSERT_TRUE(ok) << ok.error().message();
    // Eight reports shrink to two because a repeated one is passed on once. The job's own progress
    // stays at 0, and the service's percentage appears only in the message.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                        {0, "qwen service loading, 10%: downloaded a: config.json (1 of 2)"},
                        {0, "qwen service loading, 60%: downloaded a: model.safetensors (2 of 2)"}}));

    // 202 without a loading body counts as an attempt like any other answer.
    service.setScript({{"health", {json{{"status", 202}, {"body", {{"status", "ok"}}}}}}, {"routes", json::object()}});
    auto notReady = client.Design(Context::background(), "t", "", json::object(), {});
    ASSERT_FALSE(notReady);
    EXPECT_EQ(notReady.error().message(), "qwen not ready");

    // The loading wait has its own bound.
    wait.loadingLimit = std::chrono::milliseconds(0);
    QwenClient impatient(service.url(), std::chrono::seconds(30), wait);
    service.setScript({{"health", {loading(5, "x")}}, {"routes", json::object()}});
    auto bounded = impatient.Design(Context::background(), "t", "", json::object(), {});
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(), "qwen not ready");
}

// The stand-in would answer "late" after 30 s: only an aborted transfer fails.
TEST(QwenClient, CancellationAbortsTheStreamAndTimeOutIsNoCancellation) {
    ScriptedService service(
        "fake_tts.py", scriptFor("/clone", answer({progressStep(10), {{"sleep", 30}}, {{"result_text", "late"}}})));
    {
        // The 60 s limit is longer than the service's 30 s sleep, so a failure here can't come
        // from the time-out.
        QwenClient client(service.url(), std::chrono::seconds(60), kQuickWait);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller;
        // The callback only starts the thread and returns, so cancel() comes about 100 ms later,
        // while the client is waiting for more of the stream. The script sends a single report, so
        // canceller is assigned once; assigning to a thread that is still joinable would end the
        // process.
        auto got = client.Clone(ctx, "t", {}, json::object(), "", [&](int, const std::string&) {
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                cancel();
            });
        });
        // Joined before the assertions, because a failed ASSERT returns from the test and
        // destroying a joinable std::thread calls std::terminate. The thread also uses cancel by
        // reference, so it must finish within this block.
        canceller.join();
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(Errc::cancelled)) << got.error().message();
        // The message gets the request prefix, yet the error must still be recognised as a
        // cancellation.
        EXPECT_TRUE(got.error().message().starts_with("Post \"" + service.url() + "/clone\": "))
            << got.error().message();
    }
    {
        // The first report arrives at once and the rest only after 30 s, so the 400 ms must also
        // cover the wait inside an answer that has already begun.
        QwenClient client(service.url(), std::chrono::milliseconds(400), kQuickWait);
        auto got = client.Clone(Context::background(), "t", {}, json::object(), "", {});
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().is(Errc::cancelled)) << got.error().message();
        EXPECT_NE(got.error().message().find("time-out"), std::string::npos) << got.error().message();
    }
}

}  // namespace
}  // namespace orvane::client
