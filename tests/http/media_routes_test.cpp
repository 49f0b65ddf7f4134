/*
 * Asks a running server for recordings and compares status, headers and body byte for byte. The
 * fixture starts the server of its base class, stores a 5000-byte recording and a 300-byte
 * generated one, and fetches the first to learn the validators that conditional requests send
 * back. Tests then add rows and files of their own, or spoil the file behind a row. Server and
 * test share one process, so a test can also count the server's open descriptors.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "media_server.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace orvane::http::test {
namespace {

constexpr size_t kSize = 5000;

class Media : public MediaServer {
protected:
    void SetUp() override {
        MediaServer::SetUp();
        bytes = patterned(kSize);
        addAudio("a", "voice.wav", bytes);
        addGenerated("g", "speech.wav", bytes.substr(0, 300));
        // The ETag and date depend on the stored file, so they are taken from a real answer; this
        // needs the base SetUp to have the server listening.
        auto first = client().Get("/audio/a");
        ASSERT_TRUE(first);
        etag = first->get_header_value("ETag");
        lastModified = first->get_header_value("Last-Modified");
        ASSERT_FALSE(etag.empty());
        ASSERT_FALSE(lastModified.empty());
    }
    std::string bytes, etag, lastModified;
};

struct Case {
    const char* name;
    std::string method;
    httplib::Headers headers;
    int status;
    std::string body;          // expected exact body ("" for none)
    std::string contentRange;  // expected "Content-Range", "" for absent
};

// An end beyond the file is cut to its last byte, so 4000-9999 gives 4000-4999, while a start
// beyond it, 6000, gives 416. The ranges 0-2999 and 1000-4999 add up to 3000 + 4000 = 7000 bytes,
// more than the 5000 stored, so the whole file is sent with 200.
TEST_F(Media, RangeAndConditionalRequests) {
    const std::string full = bytes;
    // A mismatched If-Range drops the range and gives the full file, whereas a failed If-Match or
    // If-Unmodified-Since ends in 412. If-None-Match compares weakly, so W/ before the stored tag
    // still matches. When it is present the date is not consulted: "x" gives 200 although
    // lastModified alone would give 304.
    const Case cases[] = {
        {"plain", "GET", {}, 200, full, ""},
        {"head", "HEAD", {}, 200, "", ""},
        {"one range", "GET", {{"Range", "bytes=100-199"}}, 206, bytes.substr(100, 100), "bytes 100-199/5000"},
        {"open range", "GET", {{"Range", "bytes=4990-"}}, 206, bytes.substr(4990), "bytes 4990-4999/5000"},
        {"suffix", "GET", {{"Range", "bytes=-100"}}, 206, bytes.substr(4900), "bytes 4900-4999/5000"},
        {"end past size", "GET", {{"Range", "bytes=4000-9999"}}, 206, bytes.substr(4000), "bytes 4000-4999/5000"},
        {"unsatisfiable",
         "GET",
         {{"Range", "bytes=6000-7000"}},
         416,
         "invalid range: failed to overlap\n",
         "bytes */5000"},
        {"overlaps sum past size", "GET", {{"Range", "bytes=0-2999,1000-4999"}}, 200, full, ""},
        {"etag matches", "GET", {{"If-None-Match", etag}}, 304, "", ""},
        {"etag in a list, weak", "GET", {{"If-None-Match", "\"x\", W/" + etag}}, 304, "", ""},
        {"other etag", "GET", {{"If-None-Match", "\"x\""}}, 200, full, ""},
        {"not modified", "GET", {{"If-Modified-Since", lastModified}}, 304, "", ""},
        {"modified", "GET", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, full, ""},
        {"none-match wins over modified-since",
         "GET",
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lastModified}},
         200,
         full,
         ""},
        {"if-range mismatch", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "\"old\""}}, 200, full, ""},
        {"if-range old date",
         "GET",
         {{"Range", "bytes=100-199"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         200,
         full,
         ""},
        {"if-range etag",
         "GET",
         {{"Range", "bytes=100-199"}, {"If-Range", etag}},
         206,
         bytes.substr(100, 100),
         "bytes 100-199/5000"},
        {"if-range date",
         "GET",
         {{"Range", "bytes=100-199"}, {"If-Range", lastModified}},
         206,
         bytes.substr(100, 100),
         "bytes 100-199/5000"},
        {"if-match fails", "GET", {{"If-Match", "\"nope\""}}, 412, "", ""},
        {"if-match star", "GET", {{"If-Match", "*"}}, 200, full, ""},
        {"unmodified-since old", "GET", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, "", ""},
        {"unmodified-since now", "GET", {{"If-Unmodified-Since", lastModified}}, 200, full, ""},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto res = tc.method == "HEAD" ? c.Head("/audio/a", tc.headers) : c.Get("/audio/a", tc.headers);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, tc.status);
        EXPECT_TRUE(res->body == tc.body) << "body of " << res->body.size() << " bytes";
        // A missing header reads as an empty string, so "" in the table also asserts that no
        // Content-Range was sent.
        EXPECT_EQ(res->get_header_value("Content-Range"), tc.contentRange);
        EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
        EXPECT_EQ(res->get_header_value("ETag"), etag);
        if (tc.status == 200 || tc.status == 206) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wave");
            // HEAD announces the 5000 bytes a GET would send although its own body is empty; the
            // range 100-199 announces 100.
            size_t length = tc.method == "HEAD" ? kSize : tc.body.size();
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(length));
        }
        if (tc.status == 304) {
            EXPECT_FALSE(res->has_header("Content-Type"));
        }
    }
}

// The three ranges total 10 + 10 + 5 = 25 bytes, far below the file's size, so they come as parts.
// The suffix -5 is reported resolved, as 4995-4999.
TEST_F(Media, SeveralRangesGiveAMultipartBody) {
    auto res = client().Get("/audio/a", {{"Range", "bytes=0-9, 20-29,-5"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    std::string type = res->get_header_value("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string b = type.substr(prefix.size());
    // The line break before a delimiter belongs to the delimiter and not to the preceding data, so
    // the first part starts without one.
    auto part = [&](const std::string& range, const std::string& data, bool first) {
        return std::string(first ? "" : "\r\n") + "--" + b + "\r\nContent-Range: bytes " + range +
               "/5000\r\nContent-Type: audio/wave\r\n\r\n" + data;
    };
    std::string expected = part("0-9", bytes.substr(0, 10), true) + part("20-29", bytes.substr(20, 10), false) +
                           part("4995-4999", bytes.substr(4995), false) + "\r\n--" + b + "--\r\n";
    EXPECT_TRUE(res->body == expected) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
}

// Different causes must give one identical answer. The crossed paths /generated/a and /audio/g use
// ids that exist only in the other table, and /audio/ has no id at all.
TEST_F(Media, FailuresAnswerThePlainNotFound) {
    std::string gone = addAudio("gone", "gone.wav", "x");
    fs::remove(gone);
    addAudio("dir", "folder", "");
    fs::remove(tmp.file("folder"));
    fs::create_directory(tmp.file("folder"));
    // A FIFO without a writer: opening it for reading the ordinary way waits for ever.
    addGenerated("fifo", "pipe.wav", "");
    fs::remove(tmp.file("pipe.wav"));
    ASSERT_EQ(::mkfifo(tmp.file("pipe.wav").c_str(), 0600), 0);
    // Whatever happens, release a worker stuck in open() so that the server can stop.
    struct Unblock {
        std::string path;
        ~Unblock() {
            // Opening the write end lets a reader blocked in open() continue. With O_NONBLOCK the
            // call fails at once when nobody is reading, so it cannot hang here. Being in a
            // destructor, it also runs when an ASSERT leaves the test early, before TearDown joins
            // the server thread.
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    } unblock{tmp.file("pipe.wav")};
    const char* paths[] = {"/audio/gone", "/audio/unknown", "/generated/a",   "/audio/g",
                           "/audio/",     "/audio/dir",     "/generated/fifo"};
    auto c = client();
    c.set_read_timeout(10, 0);
    for (auto p : paths) {
        SCOPED_TRACE(p);
        auto res = c.Get(p);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, "404 page not found\n");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(res->has_header("Accept-Ranges"));
    }
}

// A trailing slash and the query are dropped, then the last element is the id, so
// /audio/deeper/level/up and /audio/up/ both find "up". The type follows the final extension of
// the stored name without regard to case: LOUD.MP3 is audio/mpeg, but d.wav.bak is
// application/octet-stream.
TEST_F(Media, IdIsTheLastPathElementAndTypesFollowTheExtension) {
    addAudio("up", "LOUD.MP3", "mp3");
    addAudio("fl", "x.flac", "flac");
    addAudio("none", "noext", "none");
    addAudio("dotdir", "d.wav.bak", "bak");
    addAudio("sp ace", "s.mp3", "spaced");
    struct {
        const char* path;
        const char* type;
        std::string body;
    } cases[] = {
        {"/audio/up", "audio/mpeg", "mp3"},
        {"/audio/fl", "audio/flac", "flac"},
        {"/audio/none", "application/octet-stream", "none"},
        {"/audio/dotdir", "application/octet-stream", "bak"},
        {"/audio/deeper/level/up", "audio/mpeg", "mp3"},
        {"/audio/up/", "audio/mpeg", "mp3"},
        {"/audio/up?x=1", "audio/mpeg", "mp3"},
        {"/audio/sp%20ace", "audio/mpeg", "spaced"},
        {"/generated/g", "audio/wave", bytes.substr(0, 300)},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto res = c.Get(tc.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), tc.type);
        EXPECT_TRUE(res->body == tc.body);
    }
    // Backslashes separate elements too, and the trailing ones are skipped, which leaves c.
    EXPECT_EQ(idFromPath("/audio/a\\b\\c\\\\"), "c");
    EXPECT_EQ(contentTypeFor("C:\\x.y\\file"), "application/octet-stream");
    EXPECT_EQ(contentTypeFor("dir.mp3/file"), "application/octet-stream");
    for (auto [name, type] : {std::pair{"a.FLAC", "audio/flac"},
                              {"a.ogg", "audio/ogg"},
                              {"a.opus", "audio/ogg"},
                              {"a.m4a", "audio/mp4"},
                              {"take.webm", "audio/webm"}})
        EXPECT_EQ(contentTypeFor(name), type) << name;
}

TEST_F(Media, ConcurrentStreamsOfOneFileEachGetTheirOwnBytes) {
    std::string big = patterned(3 << 20);
    addAudio("shared", "shared.wav", big);
    std::vector<std::thread> clients;
    // Each thread counts in its own element and the sum is read after the joins, so no lock is
    // needed.
    std::vector<int> mismatches(6, 0);
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&, i] {
            auto c = client();
            for (int k = 0; k < 4; ++k) {
                // The highest start is 5 * 400000 + 3 * 100000 = 2300000, and 1 MiB from there
                // passes the end of the 3145728-byte file. The server cuts the range and substr
                // cuts the expected text, both to 845728 bytes.
                size_t start = size_t(i * 400000 + k * 100000);
                auto res =
                    c.Get("/audio/shared", {{"Range", fmt::format("bytes={}-{}", start, start + (1 << 20) - 1)}});
                if (!res || res->status != 206 || res->body != big.substr(start, 1 << 20)) ++mismatches[i];
            }
            auto whole = c.Get("/audio/shared");
            if (!whole || whole->body != big) ++mismatches[i];
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// The hook is called directly here; false leaves the request to other handlers. A media prefix
// needs its closing slash and exact case, so /audio and /Audio/a are not taken.
TEST_F(Media, NonMediaPathsAreLeftToTheAssets) {
    httplib::Request req;
    httplib::Response res;
    for (auto p : {"/", "/audio", "/audiox/a", "/Audio/a", "/index.html"}) {
        req.path = p;
        EXPECT_FALSE(routeMedia(req, res, *audio, *generated)) << p;
    }
}

// An empty file has no position at which a range could start, so 0-10 gives 416 with a total of 0.
TEST_F(Media, EmptyFileIsServedAsEmpty) {
    addAudio("empty", "empty.wav", "");
    auto c = client();
    auto res = c.Get("/audio/empty");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Length"), "0");
    auto ranged = c.Get("/audio/empty", {{"Range", "bytes=0-10"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 416);
    EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes */0");
}

// The number of descriptors this process holds open on path.
int openDescriptors(const std::string& path) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may close between listing and reading its link; the error code form then
        // yields an empty path, which does not match, and does not throw.
        if (fs::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

bool closesWithin(const std::string& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polling is needed because the server closes the file on its own thread; a zero count ends
    // the wait early, so a generous limit costs nothing on success.
    while (openDescriptors(path) > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(Media, FileIsClosedWhenTheClientGoesAwayMidStream) {
    std::string path = tmp.file("big.wav");
    {
        testing::writeFile(path, "");
        // Growing the empty file gives 64 MiB of zero bytes without writing them, far more than
        // socket buffers hold, so the server is still sending when the client leaves.
        fs::resize_file(path, 64u << 20);
    }
    ASSERT_OK(audioRepo->Create("big", "p", "big.wav", path, 0, 0, 0));

    // A raw socket lets the test stop after one recv and close with most of the body unread, where
    // Get() would read to the end.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /audio/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(s, req.data(), req.size(), 0), ssize_t(req.size()));
    char buf[65536];
    ASSERT_GT(::recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    EXPECT_EQ(openDescriptors(path), 1) << "the file is open while it streams";
    ::close(s);

    EXPECT_TRUE(closesWithin(path, std::chrono::seconds(30)));

    auto after = client().Get("/audio/big", {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, std::string(4, '\0'));
    // The server finishes its side just after the client has the last byte.
    EXPECT_TRUE(closesWithin(path, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace orvane::http::test
