#include "service/backup_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

#include "system/files.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

constexpr size_t kChunk = 1 << 20;

using files::sysError;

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

// libarchive's write failures read "Write error"; the system's reason ("File too large", "No
// space left on device") is what tells the user what to do.
Error writeError(archive* a) {
    Error e = archiveError(a);
    int err = archive_errno(a);
    if (err <= 0) return e;
    std::string cause = std::strerror(err);
    if (e.message().find(cause) != std::string::npos) return e;
    return Error(e.message() + ": " + cause);
}

// Files of the archive itself (the one being written, and the one it will replace) may lie
// inside the folder; the walk leaves them out.
struct OwnFiles {
    struct Id {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Id> ids;
    bool has(const struct stat& st) const {
        return std::any_of(ids.begin(), ids.end(), [&](const Id& i) { return i.dev == st.st_dev && i.ino == st.st_ino; });
    }
};

Status addFile(archive* a, const std::string& full, const std::string& name, const OwnFiles& own,
               std::vector<char>& buf) {
    files::Fd in = TRY(files::openRegular(full));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(sysError("stat", full, errno));
    if (own.has(st)) return {};
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // Recorded so that command-line unzip tools restore readable files.
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(wrap(writeError(a), name));
    for (;;) {
        size_t n = 0;
        TRY(files::readSome(in.get(), buf.data(), buf.size(), n, full));
        if (n == 0) break;
        if (archive_write_data(a, buf.data(), n) < 0) return fail(wrap(writeError(a), name));
    }
    return {};
}

Status zipInto(int fd, const std::string& folder, const OwnFiles& own) {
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
    TRY(files::walk(folder, [&](const files::Entry& e) -> Result<files::Visit> {
        if (!e.regular) return files::Visit::descend;
        std::string name = e.rel;
        if constexpr (kSep != '/') std::replace(name.begin(), name.end(), '/', kSep);
        TRY(addFile(a.get(), e.path, name, own, buf));
        return files::Visit::descend;
    }));
    // Closing writes the central directory; a failure here means a broken archive.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(writeError(a.get()));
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
    if (auto ec = files::createFolders(dir)) return fail(errorf("mkdir {}: {}", dir, ec.message()));
    return {};
}

Error tooLarge(std::uint64_t maxBytes) { return errorf("archive unpacks to more than {} bytes", maxBytes); }

// budget: what the whole unpack may still write; counted from the data itself, since an entry's
// stated size may lie.
Status extractFile(archive* a, const std::string& path, std::vector<char>& buf, std::uint64_t& budget,
                   std::uint64_t maxBytes) {
    if (auto s = mkdirAll(fs::path(path).parent_path().string()); !s) return s;
    files::Fd out = TRY(files::openWrite(path, 0666, true));
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return fail(archiveError(a));
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > budget) return fail(tooLarge(maxBytes));
        budget -= static_cast<std::uint64_t>(n);
        TRY(files::writeAll(out.get(), buf.data(), static_cast<size_t>(n), path));
    }
    return out.close(path);
}

}  // namespace

Status zipFolder(const std::string& folder, const std::string& archivePath) {
    files::PendingFile out = TRY(files::PendingFile::create(archivePath));
    OwnFiles own;
    struct stat st {};
    if (::fstat(out.fd(), &st) != 0) return fail(sysError("stat", out.tempPath(), errno));
    own.ids.push_back({st.st_dev, st.st_ino});
    if (::stat(archivePath.c_str(), &st) == 0) own.ids.push_back({st.st_dev, st.st_ino});
    TRY(zipInto(out.fd(), folder, own));
    return out.commit();
}

Status unzip(const std::string& archivePath, const std::string& dest, const UnzipLimits& limits) {
    Utf8Names utf8;
    std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), kChunk) != ARCHIVE_OK)
        return fail(archiveError(a.get()));
    std::vector<char> buf(kChunk);
    std::uint64_t budget = limits.maxBytes, entries = 0;
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
        if (++entries > limits.maxEntries) return failf("archive holds more than {} entries", limits.maxEntries);
        // Refused before writing anything when the entry says it will not fit.
        if (archive_entry_size_is_set(e) &&
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) > budget)
            return fail(tooLarge(limits.maxBytes));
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
        if (auto s = extractFile(a.get(), *target, buf, budget, limits.maxBytes); !s) return s;
    }
    return {};
}

}  // namespace orvane::service
