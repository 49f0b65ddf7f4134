#include "service/audio_export.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include "osexec/osexec.h"

namespace orvane::service {

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::generic_category().message(err));
}

#ifdef _WIN32
int openIn(const std::string& p) {
    int fd = -1;
    _sopen_s(&fd, p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    return fd;
}
int openOut(const std::string& p) {
    int fd = -1;
    _sopen_s(&fd, p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
             _S_IREAD | _S_IWRITE);
    return fd;
}
bool isDirectory(int fd, int& err) {
    struct _stat64 st{};
    if (_fstat64(fd, &st) != 0) return err = errno, false;
    return (st.st_mode & _S_IFDIR) != 0;
}
long long readSome(int fd, char* b, size_t n) { return _read(fd, b, unsigned(n)); }
long long writeSome(int fd, const char* b, size_t n) { return _write(fd, b, unsigned(n)); }
int syncFile(int fd) { return _commit(fd); }
int closeFd(int fd) { return _close(fd); }
#else
int openIn(const std::string& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
int openOut(const std::string& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }
bool isDirectory(int fd, int& err) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return err = errno, false;
    return S_ISDIR(st.st_mode);
}
long long readSome(int fd, char* b, size_t n) { return ::read(fd, b, n); }
long long writeSome(int fd, const char* b, size_t n) { return ::write(fd, b, n); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFd(int fd) { return ::close(fd); }
#endif

class FileDesc {
public:
    explicit FileDesc(int fd) : fd_(fd) {}
    ~FileDesc() {
        if (fd_ >= 0) closeFd(fd_);
    }
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst, bool sync) {
    FileDesc in(openIn(src));
    if (in.get() < 0) return fail(sysError("open", src, errno));
    int statErr = 0;
    if (isDirectory(in.get(), statErr)) return fail(sysError("read", src, EISDIR));
    if (statErr != 0) return fail(sysError("stat", src, statErr));
    // Truncating the destination would destroy the source when both are the same file.
    if (sameFile(src, dst)) return {};
    FileDesc out(openOut(dst));
    if (out.get() < 0) return fail(sysError("open", dst, errno));
    std::vector<char> buf(256 * 1024);
    for (;;) {
        long long n = readSome(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read", src, errno));
        }
        if (n == 0) break;
        for (long long off = 0; off < n;) {
            long long w = writeSome(out.get(), buf.data() + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(sysError("write", dst, errno));
            }
            off += w;
        }
    }
    if (sync && syncFile(out.get()) != 0) return fail(sysError("sync", dst, errno));
    if (closeFd(out.release()) != 0) return fail(sysError("close", dst, errno));
    return {};
}

Status exportStoredFile(const std::string& storedPath, const std::string& format, const std::string& destination) {
    if (storedPath.empty()) return fail("file path missing");
    if (format == "wav") return copyFile(storedPath, destination, true);
    if (format == "mp3") {
        osexec::Command cmd;
        cmd.program = "ffmpeg";
        cmd.args = {"-y", "-i", storedPath, "-vn", "-ar", "44100", "-ac", "2", "-b:a", "192k", destination};
        cmd.out = osexec::Stdio::pipe;
        cmd.errToOut = true;
        auto r = osexec::run(Context::background(), cmd);
        if (!r) return failf("ffmpeg error: {}\n{}", r.error().message(), "");
        if (!r->status.success()) return failf("ffmpeg error: {}\n{}", r->status.text(), r->out);
        return {};
    }
    return failf("unsupported format: {}", format);
}

std::string baseName(const std::string& path) {
#ifdef _WIN32
    constexpr std::string_view seps = "/\\";
#else
    constexpr std::string_view seps = "/";
#endif
    std::string p = path;
    while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.pop_back();
    auto pos = p.find_last_of(seps);
    if (pos == std::string::npos || p.size() == 1) return p;
    return p.substr(pos + 1);
}

SaveDialogRequest downloadDialogRequest(const std::string& base, const std::string& format) {
    return SaveDialogRequest{"Save Audio", (base.empty() ? std::string("audio") : base) + "." + format,
                             {{"Audio Files", "*." + format}}};
}

}  // namespace orvane::service
