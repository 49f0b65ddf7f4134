#include "service/backup_archive.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

constexpr size_t kChunk = 1 << 20;

Error sysError(std::string_view op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, std::generic_category().message(err));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive converts entry names through the thread's character set; under the "C" locale
// every non-ASCII name would fail. A UTF-8 character set for this thread keeps them intact.
class Utf8Names {
public:
    Utf8Names() {
        loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (loc_) old_ = ::uselocale(loc_);
    }
    ~Utf8Names() {
        if (!loc_) return;
        ::uselocale(old_);
        ::freelocale(loc_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t loc_ = nullptr;
    locale_t old_ = nullptr;
};

Error archiveError(archive* a) {
    const char* m = archive_error_string(a);
    return Error(m ? m : "archive error");
}

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(sysError("open", dir, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err) return fail(sysError("readdir", dir, err));
    std::sort(names.begin(), names.end());
    return names;
}

// Calls visit(fullPath, relativeName, stat) for every regular file below dir, in lexical order.
template <class Visit>
Status walk(const std::string& dir, const std::string& rel, Visit& visit) {
    auto names = sortedNames(dir);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
        std::string full = dir + "/" + n;
        std::string r = rel.empty() ? n : rel + kSep + n;
        struct stat st{};
        if (::lstat(full.c_str(), &st) != 0) return fail(sysError("lstat", full, errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto s = walk(full, r, visit); !s) return s;
        } else if (S_ISREG(st.st_mode)) {
            if (auto s = visit(full, r, st); !s) return s;
        }
    }
    return {};
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path, errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

Status addFile(archive* a, const std::string& full, const std::string& name, const struct stat& st,
               std::vector<char>& buf) {
    Fd in(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", full, errno));
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // Recorded so that command-line unzip tools restore readable files.
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(wrap(archiveError(a), name));
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read", full, errno));
        }
        if (n == 0) break;
        if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) return fail(wrap(archiveError(a), name));
    }
    return {};
}

Status zipInto(int fd, const std::string& folder, const struct stat& self) {
    Utf8Names utf8;
    std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_option(a.get(), "zip", "compression", "deflate") != ARCHIVE_OK ||
        // Names are UTF-8 whatever the process locale; the flag tells readers so.
        archive_write_set_option(a.get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
        return fail(archiveError(a.get()));
    std::vector<char> buf(kChunk);
    auto visit = [&](const std::string& full, const std::string& rel, const struct stat& st) -> Status {
        if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) return {};
        return addFile(a.get(), full, rel, st, buf);
    };
    if (auto s = walk(folder, "", visit); !s) return s;
    // Closing writes the central directory; a failure here means a broken archive.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archiveError(a.get()));
    return {};
}

// The destination of an entry name under dest, or nothing when it would leave dest. Both
// separators count because archives written on Windows use backslashes.
std::optional<std::string> entryDestination(const std::string& dest, std::string_view name) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        std::string part(name.substr(i, j - i));
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
#ifdef _WIN32
        if (part.find(':') != std::string::npos) return std::nullopt;
#endif
        parts.push_back(std::move(part));
    }
    std::string out = dest;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

Status mkdirAll(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(errorf("mkdir {}: {}", dir, ec.message()));
    if (!fs::is_directory(dir, ec)) return fail(errorf("mkdir {}: not a directory", dir));
    return {};
}

Status extractFile(archive* a, const std::string& path, std::vector<char>& buf) {
    if (auto s = mkdirAll(fs::path(path).parent_path().string()); !s) return s;
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) return fail(sysError("open", path, errno));
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return fail(archiveError(a));
        if (n == 0) break;
        if (auto s = writeAll(out.get(), buf.data(), static_cast<size_t>(n), path); !s) return s;
    }
    if (::close(out.release()) != 0) return fail(sysError("close", path, errno));
    return {};
}

}  // namespace

Result<std::vector<std::string>> walkFiles(const std::string& root) {
    std::vector<std::string> files;
    auto visit = [&](const std::string& full, const std::string&, const struct stat&) -> Status {
        files.push_back(full);
        return {};
    };
    if (auto s = walk(root, "", visit); !s) return fail(s.error());
    return files;
}

Status zipFolder(const std::string& folder, const std::string& archivePath) {
    Fd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(sysError("open", archivePath, errno));
    struct stat self{};
    if (::fstat(fd.get(), &self) != 0) return fail(sysError("stat", archivePath, errno));
    Status s = zipInto(fd.get(), folder, self);
    if (s && ::close(fd.release()) != 0) s = fail(sysError("close", archivePath, errno));
    if (!s) ::unlink(archivePath.c_str());
    return s;
}

Status unzip(const std::string& archivePath, const std::string& dest) {
    Utf8Names utf8;
    std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), kChunk) != ARCHIVE_OK)
        return fail(archiveError(a.get()));
    std::vector<char> buf(kChunk);
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) raw = archive_entry_pathname(e);
        if (!raw) return fail("illegal file path: (unreadable name)");
        std::string name = raw;
        auto target = entryDestination(dest, name);
        bool isDir = archive_entry_filetype(e) == AE_IFDIR || name.ends_with('/') || name.ends_with('\\');
        if (!target) return failf("illegal file path: {}", name);
        if (*target == dest) {
            if (isDir) continue;
            return failf("illegal file path: {}", name);
        }
        if (isDir) {
            if (auto s = mkdirAll(*target); !s) return s;
            continue;
        }
        if (auto s = extractFile(a.get(), *target, buf); !s) return s;
    }
    return {};
}

Status copyTree(const std::string& from, const std::string& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return fail(sysError("lstat", from, errno));
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0777) != 0 && errno != EEXIST) return fail(sysError("mkdir", to, errno));
        auto names = sortedNames(from);
        if (!names) return fail(names.error());
        for (const auto& n : *names)
            if (auto s = copyTree(from + "/" + n, to + "/" + n); !s) return s;
        return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", from, errno));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) return fail(sysError("open", to, errno));
    std::vector<char> buf(kChunk);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read", from, errno));
        }
        if (n == 0) break;
        if (auto s = writeAll(out.get(), buf.data(), static_cast<size_t>(n), to); !s) return s;
    }
    if (::close(out.release()) != 0) return fail(sysError("close", to, errno));
    return {};
}

}  // namespace orvane::service
