#include "http/file_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "system/file_span.h"
#include "system/files.h"

namespace orvane::http {

namespace {

constexpr size_t kPiece = 256 * 1024;

// ---- platform ----

struct Stat {
    bool regular = false;
    std::int64_t size = 0;
    std::time_t mtime = 0;
    std::int64_t mtimeNanos = 0;
};

#ifdef _WIN32
bool statFile(int fd, Stat& out) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) return false;
    out = {(st.st_mode & _S_IFREG) != 0, st.st_size, st.st_mtime, std::int64_t(st.st_mtime) * 1'000'000'000};
    return true;
}
// Each response has its own descriptor, so seeking before the read races with nothing.
long long readAt(int fd, char* buf, size_t n, std::int64_t off) {
    if (_lseeki64(fd, off, SEEK_SET) < 0) return -1;
    return _read(fd, buf, unsigned(n));
}
void utcTm(std::time_t t, std::tm& tm) { gmtime_s(&tm, &t); }
std::time_t fromUtcTm(std::tm& tm) { return _mkgmtime(&tm); }
#else
bool statFile(int fd, Stat& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out = {S_ISREG(st.st_mode), st.st_size, st.st_mtim.tv_sec,
           std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    return true;
}
long long readAt(int fd, char* buf, size_t n, std::int64_t off) {
    ssize_t r;
    do {
        r = ::pread(fd, buf, n, off_t(off));
    } while (r < 0 && errno == EINTR);
    return r;
}
void utcTm(std::time_t t, std::tm& tm) { gmtime_r(&t, &tm); }
std::time_t fromUtcTm(std::tm& tm) { return timegm(&tm); }
#endif

// HTTP's optional white space is SP and HTAB only, so this is no case of text::trim.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ---- dates ----

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Built by hand: strftime would follow a locale that the window toolkit may have changed.
std::string httpDate(std::time_t t) {
    std::tm tm{};
    utcTm(t, tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int monthIndex(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i;
    return -1;
}

// IMF-fixdate, the obsolete RFC 850 form and asctime, as RFC 9110 asks recipients to accept.
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    const std::string s(trimOWS(text));
    char mon[4] = {0};
    char zone[4] = {0};
    char wd[4] = {0};
    int day = 0, year = 0, h = 0, mi = 0, sec = 0, n = -1;
    auto comma = s.find(", ");
    if (comma == 3) {
        std::sscanf(s.c_str() + 5, "%2d %3s %4d %2d:%2d:%2d %3s%n", &day, mon, &year, &h, &mi, &sec, zone, &n);
        if (n >= 0) n += 5;
    } else if (comma != std::string::npos) {
        std::sscanf(s.c_str() + comma + 2, "%2d-%3s-%2d %2d:%2d:%2d %3s%n", &day, mon, &year, &h, &mi, &sec, zone, &n);
        if (n >= 0) n += int(comma + 2);
        year += year < 70 ? 2000 : 1900;
    } else {
        std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &mi, &sec, &year, &n);
        std::memcpy(zone, "GMT", 4);
    }
    // %n is only stored when every field matched; anything after the date spoils it.
    if (n < 0 || size_t(n) != s.size() || std::string_view(zone) != "GMT") return std::nullopt;
    int m = monthIndex(mon);
    if (m < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    return fromUtcTm(tm);
}

// ---- entity tags ----

struct ETag {
    std::string value;  // with quotes
    bool weak = false;
};

// One entity tag from the front of s; s is advanced past it. Nothing when s does not start with one.
std::optional<ETag> scanETag(std::string_view& s) {
    s = trimOWS(s);
    ETag t;
    if (s.starts_with("W/")) {
        t.weak = true;
        s.remove_prefix(2);
    }
    if (s.size() < 2 || s[0] != '"') return std::nullopt;
    for (size_t i = 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            t.value = std::string(s.substr(0, i + 1));
            s.remove_prefix(i + 1);
            return t;
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return std::nullopt;
    }
    return std::nullopt;
}

enum class Cond { none, yes, no };

// Whether any tag in the list matches ours ("*" matches any current representation).
Cond listMatches(std::string_view header, const std::string& ours, bool weakComparison) {
    if (trimOWS(header).empty()) return Cond::none;
    std::string_view s = header;
    for (;;) {
        s = trimOWS(s);
        if (s.empty()) return Cond::no;
        if (s.front() == ',') {
            s.remove_prefix(1);
            continue;
        }
        if (s.front() == '*') return Cond::yes;
        auto t = scanETag(s);
        if (!t) return Cond::no;
        if (t->value == ours && (weakComparison || !t->weak)) return Cond::yes;
    }
}

// ---- ranges ----

struct Span {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

enum class RangeResult { ok, invalid, noOverlap };

RangeResult parseRanges(std::string_view header, std::int64_t size, std::vector<Span>& out) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return RangeResult::invalid;
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view part = trimOWS(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (part.empty()) continue;
        auto dash = part.find('-');
        if (dash == std::string_view::npos) return RangeResult::invalid;
        std::string_view a = trimOWS(part.substr(0, dash)), b = trimOWS(part.substr(dash + 1));
        auto number = [](std::string_view d, std::int64_t& v) {
            if (d.empty() || d.size() > 18 ||
                !std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                return false;
            v = std::stoll(std::string(d));
            return true;
        };
        Span sp;
        if (a.empty()) {
            std::int64_t suffix = 0;
            if (!number(b, suffix)) return RangeResult::invalid;
            // A zero-length suffix selects nothing.
            if (suffix == 0 || size == 0) {
                noOverlap = true;
                continue;
            }
            suffix = std::min(suffix, size);
            sp = {size - suffix, suffix};
        } else {
            std::int64_t first = 0, last = 0;
            if (!number(a, first)) return RangeResult::invalid;
            if (first >= size) {
                noOverlap = true;
                continue;
            }
            if (b.empty()) {
                last = size - 1;
            } else {
                if (!number(b, last) || last < first) return RangeResult::invalid;
                last = std::min(last, size - 1);
            }
            sp = {first, last - first + 1};
        }
        out.push_back(sp);
    }
    if (out.empty() && noOverlap) return RangeResult::noOverlap;
    return RangeResult::ok;
}

// ---- body ----

// What the response body consists of: literal texts (multipart framing) and spans of the file.
struct Segment {
    std::string text;
    Span span;
    bool isFile = false;
    std::int64_t length() const { return isFile ? span.length : std::int64_t(text.size()); }
};

struct BodyStream {
    std::shared_ptr<Fd> file;
    std::vector<Segment> segments;
    std::unique_ptr<char[]> buffer;  // kPiece bytes once a span of the file is read
    size_t index = 0;
    std::int64_t segmentStart = 0;  // body offset where segments[index] begins

    // Writes the next piece at body offset off; false ends the response (read failure, file
    // shrunk, client gone).
    bool next(size_t off, httplib::DataSink& sink) {
        auto offset = std::int64_t(off);
        while (index < segments.size() && offset >= segmentStart + segments[index].length()) {
            segmentStart += segments[index].length();
            ++index;
        }
        if (index == segments.size()) return false;
        const Segment& seg = segments[index];
        std::int64_t within = offset - segmentStart;
        if (!seg.isFile) return sink.write(seg.text.data() + within, size_t(seg.length() - within));
        // Not zero-filled: every byte written is one just read.
        if (!buffer) buffer.reset(new char[kPiece]);
        size_t want = size_t(std::min<std::int64_t>(seg.span.length - within, std::int64_t(kPiece)));
        long long n = readAt(file->get(), buffer.get(), want, seg.span.start + within);
        if (n <= 0) return false;
        return sink.write(buffer.get(), size_t(n));
    }
};

void sendSegments(const httplib::Request& req, httplib::Response& res, std::shared_ptr<Fd> file,
                  std::vector<Segment> segments, const std::string& contentType) {
    std::int64_t total = 0;
    for (const auto& s : segments) total += s.length();
    if (total == 0) {
        res.set_header("Content-Length", "0");
        res.set_header("Content-Type", contentType);
        return;
    }
    // A body that is one span of the file goes from the page cache to the socket when the server
    // can take it that way: no read into a buffer of ours and no copy out of it.
    auto* direct = files::FileSpanSink::current();
    if (direct && segments.size() == 1 && segments[0].isFile && req.method != "HEAD") {
        res.set_header("Content-Length", std::to_string(total));
        res.set_header("Content-Type", contentType);
        direct->sendAfterHead(std::move(file), segments[0].span.start, segments[0].span.length);
        return;
    }
    auto stream = std::make_shared<BodyStream>();
    stream->file = std::move(file);
    stream->segments = std::move(segments);
    res.set_content_provider(
        size_t(total), contentType,
        [stream](size_t offset, size_t, httplib::DataSink& sink) { return stream->next(offset, sink); },
        // Closing here too means a stalled or aborted response does not hold the file until the
        // Response object itself goes away.
        [stream](bool) { stream->file.reset(); });
}

struct FileInfo {
    std::int64_t size = 0;
    std::time_t mtime = 0;
    std::int64_t mtimeNanos = 0;
    std::string etag;
};

bool isGetOrHead(const httplib::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// RFC 9110 section 13.2.2 order. Returns the status to answer with, or 0 to go on.
int checkPreconditions(const httplib::Request& req, const FileInfo& fi) {
    Cond c = listMatches(req.get_header_value("If-Match"), fi.etag, false);
    if (c == Cond::none && req.has_header("If-Unmodified-Since")) {
        if (auto t = parseHTTPDate(req.get_header_value("If-Unmodified-Since")))
            c = fi.mtime <= *t ? Cond::yes : Cond::no;
    }
    if (c == Cond::no) return 412;
    switch (listMatches(req.get_header_value("If-None-Match"), fi.etag, true)) {
        case Cond::yes:
            return isGetOrHead(req) ? 304 : 412;
        case Cond::none:
            if (isGetOrHead(req) && req.has_header("If-Modified-Since")) {
                if (auto t = parseHTTPDate(req.get_header_value("If-Modified-Since")); t && fi.mtime <= *t) return 304;
            }
            break;
        case Cond::no:
            break;
    }
    return 0;
}

// Whether a Range header may be used: an If-Range that no longer describes the file turns the
// request into a plain one for the whole file.
bool rangeAllowed(const httplib::Request& req, const FileInfo& fi) {
    if (!req.has_header("If-Range") || !isGetOrHead(req)) return true;
    const std::string v = req.get_header_value("If-Range");
    std::string_view probe = v;
    if (auto tag = scanETag(probe)) return !tag->weak && tag->value == fi.etag;
    auto t = parseHTTPDate(v);
    return t && *t == fi.mtime;
}

}  // namespace

void writeNotFound(httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

std::string contentTypeFor(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : text::lower(name.substr(dot));
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".wav") return "audio/wave";
    // Recordings are kept in the format they came in.
    if (ext == ".flac") return "audio/flac";
    if (ext == ".ogg" || ext == ".oga" || ext == ".opus") return "audio/ogg";
    if (ext == ".m4a") return "audio/mp4";
    if (ext == ".aac") return "audio/aac";
    if (ext == ".webm") return "audio/webm";
    // A book's cover, shown by the page.
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    return "application/octet-stream";
}

std::string idFromPath(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    // The file layer never blocks in open(): a FIFO at a stored path would otherwise hold the
    // worker (and with it the server's shutdown) for ever.
    auto opened = files::openRegular(path);
    if (!opened) return false;
    auto file = std::make_shared<Fd>(std::move(*opened));
    Stat st;
    if (!statFile(file->get(), st) || !st.regular) return false;

    FileInfo fi;
    fi.size = st.size;
    fi.mtime = st.mtime;
    fi.mtimeNanos = st.mtimeNanos;
    fi.etag = fmt::format("\"{:x}-{:x}\"", fi.mtimeNanos, fi.size);
    const std::string type = contentTypeFor(path);

    // httplib slices a body by the request's Range on its own; the ranges are ours to apply.
    const_cast<httplib::Request&>(req).ranges.clear();

    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Last-Modified", httpDate(fi.mtime));
    res.set_header("ETag", fi.etag);

    if (int status = checkPreconditions(req, fi)) {
        res.status = status;
        if (status == 304) return true;
        res.set_header("Content-Type", type);
        res.set_header("Content-Length", "0");
        return true;
    }

    std::vector<Span> spans;
    if (req.has_header("Range") && rangeAllowed(req, fi)) {
        switch (parseRanges(req.get_header_value("Range"), fi.size, spans)) {
            case RangeResult::ok:
                break;
            case RangeResult::invalid:
                res.status = 416;
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_content("invalid range\n", "text/plain; charset=utf-8");
                return true;
            case RangeResult::noOverlap:
                res.status = 416;
                res.set_header("Content-Range", fmt::format("bytes */{}", fi.size));
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_content("invalid range: failed to overlap\n", "text/plain; charset=utf-8");
                return true;
        }
        std::int64_t sum = 0;
        for (const auto& s : spans) sum += s.length;
        // Overlapping ranges that add up to more than the file are a way to amplify a request.
        if (sum > fi.size) spans.clear();
    }

    if (spans.empty()) {
        res.status = 200;
        sendSegments(req, res, std::move(file), {Segment{{}, {0, fi.size}, true}}, type);
        return true;
    }
    res.status = 206;
    auto contentRange = [&](const Span& s) {
        return fmt::format("bytes {}-{}/{}", s.start, s.start + s.length - 1, fi.size);
    };
    if (spans.size() == 1) {
        res.set_header("Content-Range", contentRange(spans[0]));
        sendSegments(req, res, std::move(file), {Segment{{}, spans[0], true}}, type);
        return true;
    }
    std::string hex = randomHex(16);
    std::vector<Segment> segments;
    for (size_t i = 0; i < spans.size(); ++i) {
        segments.push_back(Segment{fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                               i == 0 ? "" : "\r\n", hex, contentRange(spans[i]), type),
                                   {},
                                   false});
        segments.push_back(Segment{{}, spans[i], true});
    }
    segments.push_back(Segment{fmt::format("\r\n--{}--\r\n", hex), {}, false});
    sendSegments(req, res, std::move(file), std::move(segments), "multipart/byteranges; boundary=" + hex);
    return true;
}

}  // namespace orvane::http
