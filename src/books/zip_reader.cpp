/*
 * Lists a zip's regular members once and inflates single ones on request. Opening walks the
 * headers and stores names with their positions; a read starts a fresh libarchive pass over the
 * same bytes and steps forward to the stored position. The bytes are viewed, not copied, so the
 * caller's buffer has to outlive the reader.
 */
#include "books/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace orvane::books {

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Result<ArchivePtr> openZip(std::string_view bytes) {
    ArchivePtr a(archive_read_new());
    if (!a) return fail("zip: out of memory");
    // The seekable reader trusts the central directory, as every zip tool does; the streaming
    // one would read local headers that an EPUB may leave incomplete.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        const char* msg = archive_error_string(a.get());
        return failf("not a zip archive ({})", msg ? msg : "unreadable");
    }
    return a;
}

}  // namespace

Result<ZipReader> ZipReader::open(std::string_view bytes, const Limits& limits) {
    ZipReader z(bytes, limits);
    auto a = TRY(openZip(bytes));
    archive_entry* e = nullptr;
    for (std::size_t i = 0;; ++i) {
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            const char* msg = archive_error_string(a.get());
            return failf("damaged zip archive ({})", msg ? msg : "unreadable");
        }
        // The index counts directories too, because read() steps over every header: with a
        // directory at 0 and a file at 1, the file is stored as 1. With a limit of 3, the fourth
        // header (i = 3) fails.
        if (i >= limits.MaxMembers) return failf("the archive holds more than {} members", limits.MaxMembers);
        const char* name = archive_entry_pathname(e);
        // Of two members with the same name, emplace keeps the first.
        if (name && archive_entry_filetype(e) == AE_IFREG) z.names_.emplace(name, i);
    }
    return z;
}

Result<std::string> ZipReader::read(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) return failf("{} is missing", name);
    auto a = TRY(openZip(bytes_));
    archive_entry* e = nullptr;
    // One header more than the index, so that the loop ends on the wanted member: index 1 takes
    // two steps.
    for (std::size_t i = 0; i <= it->second; ++i) {
        int rc = archive_read_next_header(a.get(), &e);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failf("{}: damaged zip archive", name);
    }
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            const char* msg = archive_error_string(a.get());
            return failf("{}: {}", name, msg ? msg : "unreadable");
        }
        // Tested before the append, so out never outgrows the limit; a member of exactly that size
        // passes.
        if (out.size() + static_cast<std::size_t>(n) > limits_.MaxMember)
            return failf("{} is larger than {} MB", name, limits_.MaxMember >> 20);
        if (total_ + out.size() + static_cast<std::size_t>(n) > limits_.MaxTotal)
            return failf("the archive's members add up to more than {} MB", limits_.MaxTotal >> 20);
        out.append(buf, static_cast<std::size_t>(n));
    }
    // A member read twice counts twice.
    total_ += out.size();
    return out;
}

}  // namespace orvane::books
