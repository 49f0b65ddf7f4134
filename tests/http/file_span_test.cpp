// The file server under a server that takes file spans itself: a body that is one span of the
// file is handed over (with a head that announces exactly it) instead of being read by us, and
// everything else is answered as before.

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/file_server.h"
#include "media_server.h"
#include "support/testing.h"
#include "system/file_span.h"

namespace orvane::http::test {
namespace {

// Records what a handler hands over, as a server would before sending it.
struct Taken final : files::FileSpanSink {
    struct Span {
        std::shared_ptr<const Fd> file;
        std::int64_t offset, length;
    };
    std::optional<Span> span;
    int calls = 0;
    void sendAfterHead(std::shared_ptr<const Fd> file, std::int64_t offset, std::int64_t length) override {
        ++calls;
        span = Span{std::move(file), offset, length};
    }
    std::string bytes() const {
        std::string out(size_t(span->length), '\0');
        EXPECT_EQ(::pread(span->file->get(), out.data(), out.size(), off_t(span->offset)), ssize_t(out.size()));
        return out;
    }
};

class FileSpan : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = patterned(100'000);
        path = tmp.file("voice.wav");
        testing::writeFile(path, bytes);
    }
    httplib::Response serve(const std::string& method, const std::string& range, Taken* sink) {
        httplib::Request req;
        req.method = method;
        req.path = "/audio/a";
        if (!range.empty()) req.set_header("Range", range);
        httplib::Response res;
        std::optional<files::FileSpanSink::Scope> scope;
        if (sink) scope.emplace(*sink);
        EXPECT_TRUE(serveFile(req, res, path));
        return res;
    }
    testing::TempDir tmp;
    std::string bytes, path;
};

TEST_F(FileSpan, OneRangeIsHandedOverWithAHeadThatAnnouncesIt) {
    Taken sink;
    auto res = serve("GET", "bytes=1000-65535", &sink);
    EXPECT_EQ(res.status, 206);
    ASSERT_TRUE(sink.span);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.span->offset, 1000);
    EXPECT_EQ(sink.span->length, 64536);
    EXPECT_EQ(sink.bytes(), bytes.substr(1000, 64536));
    EXPECT_EQ(res.get_header_value("Content-Length"), "64536");
    EXPECT_EQ(res.get_header_value("Content-Range"), "bytes 1000-65535/100000");
    EXPECT_EQ(res.get_header_value("Content-Type"), "audio/wave");
    EXPECT_EQ(res.get_header_value_count("Content-Length"), 1u);
    // The server sends the span; nothing of the library's may follow the head.
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.content_provider_);
}

TEST_F(FileSpan, TheWholeFileIsOneSpanToo) {
    Taken sink;
    auto res = serve("GET", "", &sink);
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(sink.span);
    EXPECT_EQ(sink.span->offset, 0);
    EXPECT_EQ(sink.span->length, 100'000);
    EXPECT_EQ(sink.bytes(), bytes);
    EXPECT_EQ(res.get_header_value("Content-Length"), "100000");
}

TEST_F(FileSpan, HeadSeveralRangesAndNoSinkAreAnsweredAsBefore) {
    Taken sink;
    // A HEAD answer has no body to hand over; the library announces the length.
    auto head = serve("HEAD", "bytes=0-9", &sink);
    EXPECT_EQ(head.status, 206);
    EXPECT_FALSE(sink.span);
    EXPECT_TRUE(head.content_provider_);
    // A multipart body mixes our framing with the file's bytes: read and written by us.
    auto multi = serve("GET", "bytes=0-9,20-29", &sink);
    EXPECT_EQ(multi.status, 206);
    EXPECT_FALSE(sink.span);
    EXPECT_TRUE(multi.content_provider_);
    // An empty range selection or a failed precondition has nothing to send.
    auto invalid = serve("GET", "bytes=5-1", &sink);
    EXPECT_EQ(invalid.status, 416);
    EXPECT_FALSE(sink.span);
    // A server without a sink gets the streamed body.
    auto plain = serve("GET", "bytes=1000-65535", nullptr);
    EXPECT_EQ(plain.status, 206);
    EXPECT_TRUE(plain.content_provider_);
    EXPECT_EQ(sink.calls, 0);
}

}  // namespace
}  // namespace orvane::http::test
