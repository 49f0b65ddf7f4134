#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;
using namespace orvane::shell::testing;
using orvane::testing::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A WAV header followed by silence.
std::string wav(std::size_t dataBytes) {
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    u32(static_cast<std::uint32_t>(36 + dataBytes));
    h += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    h += "data";
    u32(static_cast<std::uint32_t>(dataBytes));
    return h + std::string(dataBytes, '\0');
}

// Stands in for the audio service: keeps a copy of what it was handed under the name it saw.
struct Library {
    TempDir root;  // root/p1 is the one project's folder
    std::mutex mu;
    std::vector<std::string> stored;  // file names handed to store
    bool failStore = false;

    Library() { fs::create_directories(root.file("p1")); }
    UploadHook hook() {
        return {
            .stagingFolder = [this](const std::string& id) -> Result<std::string> {
                if (id != "p1") return failf("project not found: {}", id);
                return root.file(id);
            },
            .store = [this](const std::string& id, const std::string& path) -> Result<json> {
                std::error_code ec;
                if (!fs::is_regular_file(path, ec)) return fail("not handed a file");
                if (failStore) return fail("insert audio: disk I/O error");
                std::string name = fs::path(path).filename().string();
                // The audio service probes what it is handed; this stand-in knows three signatures.
                std::string head = orvane::testing::readFile(path).substr(0, 4);
                if (head != "RIFF" && head != "ID3\x04" && head != "\x1a\x45\xdf\xa3")
                    return failf("not an audio file: {}", name);
                fs::copy_file(path, root.file(id) + "/stored-" + name);
                std::lock_guard lock(mu);
                stored.push_back(name);
                return json{{"filename", name}, {"size", fs::file_size(path)}};
            },
        };
    }
    // Everything left in the project folder apart from the stored copies.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root.file("p1"))) {
            if (!e.path().filename().string().starts_with("stored-")) out.push_back(e.path().string());
        }
        return out;
    }
};

TEST(BridgeUpload, StoresDroppedFilesUnderTheirNameOrRefusesClearly) {
    Library lib;
    Bridge b(true, kToken, lib.hook());
    const std::string good = wav(3200);
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
        json answer;
    } cases[] = {
        {"a wav",
         "/bridge/upload/p1?name=take%201.wav",
         good,
         {},
         200,
         {{"result", {{"filename", "take 1.wav"}, {"size", good.size()}}}}},
        {"an mp3",
         "/bridge/upload/p1?name=b.MP3",
         "ID3\x04" + std::string(100, 'x'),
         {},
         200,
         {{"result", {{"filename", "b.MP3"}, {"size", 104}}}}},
        {"a way out of the folder",
         "/bridge/upload/p1?name=..%2Fx.wav",
         good,
         {},
         400,
         {{"error", "upload: \"../x.wav\" is not a plain file name"}}},
        {"a backslash",
         "/bridge/upload/p1?name=..%5Cx.wav",
         good,
         {},
         400,
         {{"error", "upload: \"..\\x.wav\" is not a plain file name"}}},
        {"a NUL",
         "/bridge/upload/p1?name=x%00.wav",
         good,
         {},
         400,
         {{"error", "upload: the file name contains a control character"}}},
        {"no name", "/bridge/upload/p1", good, {}, 400, {{"error", "upload: the file name is missing"}}},
        // What a file holds is the store's to judge, whatever its name says: a recording made in
        // the page arrives as WebM.
        {"a take recorded in the page",
         "/bridge/upload/p1?name=take%202.webm",
         "\x1a\x45\xdf\xa3 webm",
         {},
         200,
         {{"result", {{"filename", "take 2.webm"}, {"size", 9}}}}},
        {"not audio by content",
         "/bridge/upload/p1?name=fake.wav",
         "just some text",
         {},
         200,
         {{"error", "not an audio file: fake.wav"}}},
        {"empty", "/bridge/upload/p1?name=empty.wav", "", {}, 200, {{"error", "not an audio file: empty.wav"}}},
        {"unknown project", "/bridge/upload/p2?name=a.wav", good, {}, 400, {{"error", "project not found: p2"}}},
        {"no token", "/bridge/upload/p1?name=a.wav", good, {{"X-Orvane-Token", ""}}, 403, nullptr},
        {"foreign origin", "/bridge/upload/p1?name=a.wav", good, {{"Origin", "http://attacker.example"}}, 403, nullptr},
    };
    for (const auto& c : cases) {
        httplib::Headers h = c.headers;
        if (!h.contains("X-Orvane-Token")) h.emplace("X-Orvane-Token", kToken);
        auto res = b.client().Post(c.path.c_str(), h, c.body, "application/octet-stream");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(json::parse(res->body, nullptr, false), c.answer) << c.name;
        }
        EXPECT_EQ(lib.leftovers(), std::vector<std::string>{}) << c.name << ": temporary files left behind";
    }
    EXPECT_EQ(lib.stored, (std::vector<std::string>{"take 1.wav", "b.MP3", "take 2.webm"}));
    EXPECT_EQ(orvane::testing::readFile(lib.root.file("p1/stored-take 1.wav")), good);
    EXPECT_FALSE(fs::exists(lib.root.file("x.wav")));
}

TEST(BridgeUpload, AFailingStoreAnswersItsErrorAndLeavesNothing) {
    Library lib;
    lib.failStore = true;
    Bridge b(true, kToken, lib.hook());
    auto res = b.client().Post("/bridge/upload/p1?name=a.wav", {{"X-Orvane-Token", kToken}}, wav(100),
                               "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"error", "insert audio: disk I/O error"}}));
    EXPECT_EQ(lib.leftovers(), std::vector<std::string>{});
}

// Larger than any call may be, sent in chunks: streamed to disk, not refused.
TEST(BridgeUpload, StreamsBodiesLargerThanACall) {
    Library lib;
    Bridge b(true, kToken, lib.hook());
    const std::size_t size = kMaxCallBody + (4u << 20);
    std::string body = wav(size);
    auto res = b.client().Post(
        "/bridge/upload/p1?name=long.wav", {{"X-Orvane-Token", kToken}},
        [&](std::size_t offset, httplib::DataSink& sink) {
            std::size_t n = std::min<std::size_t>(1 << 20, body.size() - offset);
            sink.write(body.data() + offset, n);
            if (offset + n == body.size()) sink.done();
            return true;
        },
        "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(fs::file_size(lib.root.file("p1/stored-long.wav")), body.size());
    EXPECT_EQ(lib.leftovers(), std::vector<std::string>{});
}

TEST(BridgeUpload, AnOverLimitLengthIsRefusedBeforeTheBody) {
    Library lib;
    Bridge b(true, kToken, lib.hook());
    RawConn conn(b.port());
    conn.send("POST /bridge/upload/p1?name=huge.wav HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
              "\r\nContent-Length: " + std::to_string(kMaxUploadBody + 1) + "\r\n\r\n" + wav(16));
    std::string got = conn.readUntil("}");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_NE(got.find("upload: the file is larger than 2 GiB"), std::string::npos) << got;
    EXPECT_TRUE(lib.stored.empty());
    EXPECT_EQ(lib.leftovers(), std::vector<std::string>{});
}

}  // namespace
