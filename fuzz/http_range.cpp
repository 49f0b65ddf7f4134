// Range and conditional request headers against the file server. Whatever the headers say, the
// answer is one of the statuses the server may give, and every byte it sends is the file's own
// byte at the offset its Content-Range names.
//
// Input: one selector byte (file size and method), then lines "<digit><header value>" where the
// digit picks the header. "@E" in a value stands for the file's current ETag and "@D" for its
// Last-Modified date, so that matching validators are reachable.

#include <sys/stat.h>

#include <charconv>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/file_server.h"

namespace {

using orvane::fuzz::violated;

constexpr const char* kHeaders[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                                    "If-Unmodified-Since"};
constexpr const char* kMethods[] = {"GET", "HEAD", "POST"};
constexpr size_t kSizes[] = {0, 1, 1000};

std::vector<std::string> gPaths;
std::vector<std::string> gContents;

char byteAt(size_t i) { return char((i * 7 + 3) & 0xff); }

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// "bytes A-B/SIZE" with A <= B < SIZE.
bool parseContentRange(std::string_view v, size_t size, size_t& a, size_t& b) {
    auto number = [&](std::string_view& s, size_t& out, char stop) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc() || p == s.data() + s.size() || *p != stop) return false;
        s.remove_prefix(size_t(p - s.data()) + 1);
        return true;
    };
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    size_t total = 0;
    if (!number(v, a, '-') || !number(v, b, '/')) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), total);
    return ec == std::errc() && p == v.data() + v.size() && total == size && a <= b && b < size;
}

std::string drain(httplib::Response& res) {
    std::string body;
    if (!res.content_provider_) return res.body;
    httplib::DataSink sink;
    sink.write = [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    for (int guard = 0; body.size() < res.content_length_; ++guard) {
        if (guard > 100000) violated("body never ends", std::to_string(body.size()));
        size_t before = body.size();
        if (!res.content_provider_(before, res.content_length_ - before, sink))
            violated("body stopped early", fmt::format("{} of {}", before, res.content_length_));
    }
    if (body.size() != res.content_length_)
        violated("body length", fmt::format("{} != {}", body.size(), res.content_length_));
    return body;
}

void checkSlice(const std::string& file, std::string_view contentRange, std::string_view data) {
    size_t a = 0, b = 0;
    if (!parseContentRange(contentRange, file.size(), a, b)) violated("Content-Range", std::string(contentRange));
    if (data != std::string_view(file).substr(a, b - a + 1))
        violated("range bytes differ from the file", std::string(contentRange));
}

void checkMultipart(const std::string& file, const std::string& type, const std::string& body) {
    const std::string prefix = "multipart/byteranges; boundary=";
    if (!type.starts_with(prefix)) violated("multipart type", type);
    const std::string delim = "--" + type.substr(prefix.size());
    size_t at = 0, parts = 0, sent = 0;
    for (;;) {
        size_t start = body.find(delim, at);
        if (start == std::string::npos) violated("multipart delimiter missing", body.substr(at, 80));
        start += delim.size();
        if (body.compare(start, 2, "--") == 0) break;
        size_t headEnd = body.find("\r\n\r\n", start);
        if (headEnd == std::string::npos) violated("multipart part head", body.substr(start, 80));
        std::string head = body.substr(start, headEnd - start);
        size_t cr = head.find("Content-Range: ");
        if (cr == std::string::npos) violated("multipart part without Content-Range", head);
        std::string range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
        size_t a = 0, b = 0;
        if (!parseContentRange(range, file.size(), a, b)) violated("part Content-Range", range);
        size_t dataStart = headEnd + 4, len = b - a + 1;
        if (body.compare(dataStart, len, file, a, len) != 0) violated("part bytes differ from the file", range);
        at = dataStart + len;
        sent += len;
        ++parts;
    }
    if (parts < 2) violated("multipart with fewer than two parts", std::to_string(parts));
    if (sent > file.size()) violated("ranges add up to more than the file", std::to_string(sent));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace std::string_literals;
    orvane::fuzz::writeSeedsIfAsked({
        "\0020bytes=0-99"s,
        "\0020bytes=100-199"s,
        "\0020bytes=-5"s,
        "\0020bytes=900-"s,
        "\0020bytes=0-0,5-9,-3"s,
        "\0020bytes=0-999,0-999"s,
        "\0020bytes=5000-"s,
        "\0020bytes=-0"s,
        "\0020bytes= 1 - 2 , 3-"s,
        "\0020bytes=9-1"s,
        "\0000bytes=0-"s,
        "\0010bytes=0-0"s,
        "\0020bytes=0-9\n1@E"s,
        "\0020bytes=0-9\n1@D"s,
        "\0020bytes=0-9\n1W/@E"s,
        "\0023@E"s,
        "\0013*"s,
        "\0052@E"s,
        "\0052\"other\", @E"s,
        "\0024@D"s,
        "\0025Thu, 01 Jan 1970 00:00:00 GMT"s,
        "\0024Sunday, 06-Nov-94 08:49:37 GMT"s,
        "\0024Sun Nov  6 08:49:37 1994"s,
        "\0022\"nope\""s,
    });
    std::string dir = orvane::fuzz::scratchFolder("range");
    for (size_t size : kSizes) {
        std::string content;
        for (size_t i = 0; i < size; ++i) content.push_back(byteAt(i));
        std::string path = fmt::format("{}/clip-{}.wav", dir, size);
        orvane::fuzz::writeFile(path, content);
        gPaths.push_back(path);
        gContents.push_back(std::move(content));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t which = data[0] % std::size(kSizes);
    const std::string& file = gContents[which];
    httplib::Request req;
    req.method = kMethods[(data[0] / std::size(kSizes)) % std::size(kMethods)];
    req.path = "/audio/x";

    // Validators of the file as the server describes it, for the "@E" and "@D" stand-ins.
    httplib::Response probe;
    if (!orvane::http::serveFile(httplib::Request{}, probe, gPaths[which])) violated("serveFile", "probe failed");
    const std::string etag = probe.get_header_value("ETag"), date = probe.get_header_value("Last-Modified");

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line[0] < '0' || line[0] >= char('0' + std::size(kHeaders))) continue;
        std::string value = replaceAll(replaceAll(std::string(line.substr(1)), "@E", etag), "@D", date);
        req.headers.emplace(kHeaders[line[0] - '0'], value);
    }

    httplib::Response res;
    if (!orvane::http::serveFile(req, res, gPaths[which])) violated("serveFile", "refused an existing file");
    const std::string body = drain(res);
    const std::string type = res.get_header_value("Content-Type");
    switch (res.status) {
        case 200:
            if (body != file) violated("200 without the whole file", std::to_string(body.size()));
            break;
        case 206:
            if (res.has_header("Content-Range")) checkSlice(file, res.get_header_value("Content-Range"), body);
            else checkMultipart(file, type, body);
            break;
        case 416:
            if (res.has_header("Content-Range") && res.get_header_value("Content-Range") != fmt::format("bytes */{}", file.size()))
                violated("416 Content-Range", res.get_header_value("Content-Range"));
            break;
        case 304:
        case 412:
            if (!body.empty()) violated("body on a precondition answer", body.substr(0, 80));
            break;
        default: violated("unexpected status", std::to_string(res.status));
    }
    return 0;
}
