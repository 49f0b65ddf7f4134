#include "service/audio_export.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osexec/osexec.h"

namespace orvane::service {

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::generic_category().message(err));
}

class FileDesc {
public:
    explicit FileDesc(int fd) : fd_(fd) {}
    ~FileDesc() {
        if (fd_ >= 0) ::close(fd_);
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
    FileDesc in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", src, errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail(sysError("stat", src, errno));
    if (S_ISDIR(st.st_mode)) return fail(sysError("read", src, EISDIR));
    // Truncating the destination would destroy the source when both are the same file.
    if (sameFile(src, dst)) return {};
    FileDesc out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail(sysError("open", dst, errno));
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read", src, errno));
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.get(), buf.data() + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(sysError("write", dst, errno));
            }
            off += w;
        }
    }
    if (sync && ::fsync(out.get()) != 0) return fail(sysError("sync", dst, errno));
    if (::close(out.release()) != 0) return fail(sysError("close", dst, errno));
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
