#include "installer/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>

#include "system/files.h"

namespace orvane::installer {
namespace {

namespace fs = std::filesystem;

// Entry data goes through this much memory at a time, whatever the entry's size.
constexpr size_t kCopyBuffer = 256 * 1024;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(archive* a) {
    const char* msg = archive_error_string(a);
    return Error(msg ? msg : "archive error");
}

using files::sysError;

class Extractor {
public:
    Extractor(std::string dest, std::string kind)
        : dest_(fs::path(dest).lexically_normal().string()), kind_(std::move(kind)), buf_(new char[kCopyBuffer]) {
        while (dest_.size() > 1 && dest_.back() == '/') dest_.pop_back();
    }

    // The entry's place on disk, or a traversal error: the normalised target must be the
    // destination itself or lie below it. A plain prefix test would let "../python311x/f"
    // through for a destination named python311.
    Result<std::string> target(const std::string& name) const {
        if (name.empty() || name.front() == '/' || fs::path(name).has_root_name()) {
            return failf("{} path traversal: {}", kind_, name);
        }
        std::string t = (fs::path(dest_) / name).lexically_normal().string();
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        if (t == dest_ || (t.size() > dest_.size() && t.compare(0, dest_.size(), dest_) == 0 &&
                           (dest_ == "/" || t[dest_.size()] == '/'))) {
            return t;
        }
        return failf("{} path traversal: {}", kind_, name);
    }

    static Status makeDir(const std::string& path, mode_t mode) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) return {};
        fs::path p(path);
        if (p.has_parent_path()) {
            TRY(makeDir(p.parent_path().string(), 0755));
        }
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
        return {};
    }

    Status writeFile(archive* a, const std::string& path, mode_t mode) {
        TRY(makeDir(fs::path(path).parent_path().string(), 0755));
        if (mode == 0) mode = 0644;
        // A link planted in the destination must not redirect the write elsewhere.
        files::Fd out = TRY(files::openWrite(path, mode, true));
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf_.get(), kCopyBuffer);
            if (n == 0) break;
            if (n < 0) return fail(archiveError(a));
            TRY(files::writeAll(out.get(), buf_.get(), static_cast<size_t>(n), path));
        }
        return out.close(path);
    }

    // Visits every entry; entries that are neither folders nor regular files are skipped.
    Status run(archive* a, bool firstHeaderOpens) {
        for (bool first = true;; first = false) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a, &entry);
            if (rc == ARCHIVE_EOF) return {};
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
                if (first && firstHeaderOpens) return failWrap(archiveError(a), "open zip");
                return fail(archiveError(a));
            }
            const char* raw = archive_entry_pathname(entry);
            if (!raw) raw = archive_entry_pathname_utf8(entry);
            std::string name = raw ? raw : "";
            auto t = TRY(target(name));
            mode_t type = archive_entry_filetype(entry);
            mode_t perm = archive_entry_perm(entry) & 07777;
            if (archive_entry_hardlink(entry) != nullptr) continue;
            if (type == AE_IFDIR) {
                // The owner keeps write access: a read-only folder in a bundle would otherwise stop
                // the files listed after it.
                TRY(makeDir(t, kind_ == "zip" ? 0755 : (perm | 0700)));
            } else if (type == AE_IFREG) {
                TRY(writeFile(a, t, perm));
            }
        }
    }

private:
    std::string dest_;
    std::string kind_;
    std::unique_ptr<char[]> buf_;
};

Status unzip(const std::string& path, const std::string& dest) {
    ArchivePtr a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return failWrap(archiveError(a.get()), "open zip");
    }
    Extractor x(dest, "zip");
    return x.run(a.get(), true);
}

// gzip is recognised by its magic bytes before the tar reader sees anything, so a file that is
// not compressed fails as such rather than as a damaged tar.
Status checkGzipHeader(const std::string& path) {
    auto fd = files::openRegular(path);
    if (!fd) return failWrap(fd.error(), "open tar.gz");
    char magic[2] = {0, 0};
    size_t n = 0;
    if (auto s = files::readSome(fd->get(), magic, 2, n, path); !s) return failWrap(s.error(), "open tar.gz");
    if (n == 0) return fail("gzip reader: EOF");
    if (n < 2) return fail("gzip reader: unexpected EOF");
    if (static_cast<unsigned char>(magic[0]) != 0x1f || static_cast<unsigned char>(magic[1]) != 0x8b)
        return fail("gzip reader: gzip: invalid header");
    return {};
}

Status untarGz(const std::string& path, const std::string& dest) {
    TRY(checkGzipHeader(path));
    ArchivePtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return failWrap(archiveError(a.get()), "gzip reader");
    }
    Extractor x(dest, "tar");
    return x.run(a.get(), false);
}

}  // namespace

Status ExtractArchive(const std::string& archivePath, const std::string& dest) {
    if (archivePath.ends_with(".zip")) return unzip(archivePath, dest);
    if (archivePath.ends_with(".tar.gz")) return untarGz(archivePath, dest);
    return failf("unsupported archive format: {}", archivePath);
}

}  // namespace orvane::installer
