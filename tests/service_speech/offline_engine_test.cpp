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

#include "media/wav_join.h"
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

// ai/services/tts_service.py in its own process group, for the lifetime of the object.
class OfflineTTS {
public:
    OfflineTTS() : port_(freePort()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string script = std::string(ORVANE_SOURCE_DIR) + "/ai/services/tts_service.py";
            std::string port = std::to_string(port_);
            ::execl("/usr/bin/python3.11", "python3.11", script.c_str(), "--port", port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OfflineTTS() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
};

class OfflineEngineTest : public SpeechHandlersTest {
protected:
    OfflineEngineTest() {
        EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100"));
        p.registry[kTypeQwenDesign] = &offlineDesign;
    }
    OfflineTTS tts;
    client::QwenClient offline{tts.url(), std::chrono::seconds(300),
                               client::ReadinessWait{.attempts = 240, .pause = std::chrono::milliseconds(500)}};
    handlers::QwenDesign offlineDesign{readiness, offline};
};

TEST_F(OfflineEngineTest, ChunksAndPauseJoinAndSpeedShortensSpeechOnly) {
    for (const char* tool : {"festival", "flite", "sox"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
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

}  // namespace
}  // namespace orvane::jobs::test
