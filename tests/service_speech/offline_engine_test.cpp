// A long text spoken by the real TTS service with its offline engines (Festival, flite, sox) on
// loopback: the joined WAV is as long as the chunks the job logged plus its pause, and speed 1.5
// gives two thirds of that.

#include <cmath>
#include <csignal>
#include <regex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/whisper_client.h"
#include "jobs/handlers/quality_check.h"
#include "media/wav_join.h"
#include "repository/quality_repository.h"
#include "service_speech/speech_fixture.h"

namespace orvane::jobs::test {
namespace {

int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), n);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// One of ai/services/ (tts_service.py, whisper_service.py) in its own process group, for the
// lifetime of the object.
class OfflineService {
public:
    explicit OfflineService(const char* script) : port_(freePort()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string path = std::string(ORVANE_SOURCE_DIR) + "/ai/services/" + script;
            std::string port = std::to_string(port_);
            ::execl("/usr/bin/python3.11", "python3.11", path.c_str(), "--port", port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OfflineService() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
};

// The offline transcription service as the check's ear; the first chunk waits while the service
// loads its model.
class OfflineEar : public Transcriber {
public:
    explicit OfflineEar(std::string url) : client_(std::move(url)) {}
    bool Available(std::string&) override { return true; }
    Result<std::string> Transcribe(const Context& ctx, const std::string& path, const std::string& language) override {
        for (int tries = 1;; ++tries) {
            auto text = client_.Transcribe(ctx, path, language);
            if (text || heard_ || tries >= 240) {
                heard_ = heard_ || text.has_value();
                return text;
            }
            if (!ctx.sleepFor(std::chrono::milliseconds(500))) return fail(ctx.check().error());
        }
    }

private:
    client::WhisperClient client_;
    bool heard_ = false;
};

bool offlineToolsMissing(std::string& which) {
    for (const char* tool : {"festival", "flite", "sox"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
            which = tool;
            return true;
        }
    return false;
}

class OfflineEngineTest : public SpeechHandlersTest {
protected:
    OfflineEngineTest() {
        EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100"));
        p.registry[kTypeQwenDesign] = &offlineDesign;
    }
    OfflineService tts{"tts_service.py"};
    client::QwenClient offline{tts.url(), std::chrono::seconds(300),
                               client::ReadinessWait{.attempts = 240, .pause = std::chrono::milliseconds(500)}};
    handlers::QwenDesign offlineDesign{readiness, offline};
};

TEST_F(OfflineEngineTest, ChunksAndPauseJoinAndSpeedShortensSpeechOnly) {
    if (std::string tool; offlineToolsMissing(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string text =
        "The birch canoe slid on the smooth planks, and the sheet was glued to the dark blue background. "
        "[pause 1.5s] It is easy to tell the depth of a well. These days a chicken leg is a rare dish. "
        "Rice is often served in round bowls.";
    json settings = {{"language", "en"}, {"instruct", "A calm female voice."}, {"sample_rate", 24000}};
    auto plain = run("p1", kTypeQwenDesign, {{"text", text}, {"settings", settings}});
    ASSERT_EQ(p.status(plain), "completed") << error(plain);
    settings["speed"] = 1.5;
    auto fast = run("p1", kTypeQwenDesign, {{"text", text}, {"settings", settings}});
    ASSERT_EQ(p.status(fast), "completed") << error(fast);

    // The seconds each chunk gave, from the job's log.
    double chunks = 0;
    int count = 0;
    std::regex line(R"(Chunk \d+/(\d+): ([0-9.]+) s of audio in [0-9.]+ s)");
    for (const auto& l : logLines(plain)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            chunks += std::stod(m[2]);
            ++count;
        }
    }
    ASSERT_EQ(count, 3);
    auto read = [&](const std::string& id) {
        std::string bytes = testing::readFile(ws.Root() + "/p1/generated/qwen_design/" + id + ".wav");
        auto wav = media::parseWav(bytes);
        EXPECT_TRUE(wav) << (wav ? "" : wav.error().message());
        return wav ? wav->seconds() : 0.0;
    };
    // Two chunks touch (one crossfade); the logged seconds are rounded to hundredths.
    double joined = read(plain);
    EXPECT_NEAR(joined, chunks + 1.5 - 0.010, 0.02);
    // Speech goes 1.5 times as fast; the pause keeps its 1.5 s.
    EXPECT_NEAR(read(fast), (joined - 1.5) / 1.5 + 1.5, 0.05);
}

// Plain speech of twenty chunks, spoken and heard back by the offline pair with the check's
// defaults ("retry", WER limit 0.2, two retries). Clean speech never shows a fault of the audio;
// what the weaker transcriber mishears is spoken again with seeds the real service takes, and what
// it still mishears after every attempt is flagged for its words alone. The offline transcriber
// mishears some plain sentences whatever the reading ("bought" as "got", "come out" as
// "comment"), so a clean text does not always come through without a flag: the counts go to the
// output (see the calibration in README.md).
TEST_F(OfflineEngineTest, CleanTextOfTwentyChunksShowsNoAudioFault) {
    if (std::string tool; offlineToolsMissing(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::vector<std::string> sentences = {
        "The morning train to the city was late again, so we walked to the office.",
        "She opened the window and let the cool air fill the small kitchen.",
        "My brother plays the piano every evening after he finishes his homework.",
        "The old dog slept in the sun by the front door for most of the day.",
        "We bought fresh bread, a bag of apples and some cheese at the market.",
        "The children ran across the field to see the horses near the fence.",
        "He wrote a long letter to his friend who lives on the other side of the world.",
        "The rain stopped just before noon, and the streets began to dry.",
        "Our teacher told us a story about a ship that was lost at sea.",
        "I found my keys under a pile of papers on the kitchen table.",
        "The little boat moved slowly down the river toward the bridge.",
        "They planted tomatoes and beans in the garden behind the house.",
        "A strong wind blew the leaves off the trees in the park last night.",
        "The doctor said that he should drink more water and sleep longer.",
        "We waited at the station for an hour, but the bus never came.",
        "Her favorite color is blue, and she painted her room to match the sky.",
        "The store on the corner sells milk, eggs and newspapers every morning.",
        "After dinner the family sat outside and watched the stars come out.",
        "The book on the top shelf is about the history of the town.",
        "Please close the door quietly when you leave, because the baby is asleep.",
    };
    std::string text;
    for (const auto& s : sentences) text += (text.empty() ? "" : " ") + s;
    OfflineService whisper("whisper_service.py");
    OfflineEar ear(whisper.url());
    repository::QualityRepository quality(*p.db);
    p.jc.Hearing = &ear;
    p.jc.QualityRepo = &quality;

    auto id = run("p1", kTypeQwenDesign,
                  {{"text", text}, {"settings", {{"language", "en"}, {"instruct", "A calm male voice."}}}});
    ASSERT_EQ(p.status(id), "completed") << error(id);
    auto rows = quality.ListByJob(id);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), sentences.size());
    const int attempts = 1 + speech::kQualityRetriesDefault;
    int retried = 0, flagged = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& r = (*rows)[i];
        SCOPED_TRACE(r.text + " / heard: " + r.transcript);
        EXPECT_EQ(r.text, sentences[i]);
        EXPECT_TRUE(r.faults.empty() || r.faults == std::vector<std::string>{"words"})
            << ::testing::PrintToString(r.faults);
        if (r.state == "flagged") {
            ++flagged;
            EXPECT_EQ(r.attempts, attempts) << "flagged before its retries were spent";
            EXPECT_GT(r.wer, 0.2);
        } else {
            EXPECT_EQ(r.state, "passed");
            EXPECT_LE(r.wer, 0.2);
        }
        retried += r.attempts > 1;
    }
    const std::string summary = fmt::format("Quality check: 20 chunks heard back, {} flagged for review", flagged);
    auto lines = logLines(id);
    EXPECT_NE(std::find(lines.begin(), lines.end(), summary), lines.end()) << summary;
    std::cout << "clean chunks misheard on their first attempt: " << retried << " of 20; still flagged after "
              << attempts << " attempts: " << flagged << "\n";
}

}  // namespace
}  // namespace orvane::jobs::test
