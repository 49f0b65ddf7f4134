/*
 * Writes a voice's manifest and audio files as one zip, and unpacks such a zip under strict
 * bounds. Writing goes through a pending file that is committed only after the archive is closed.
 * Reading takes one header at a time and checks name, type, repetition and declared size before
 * the data is streamed to disk. A byte budget for the whole archive is passed from member to
 * member, so the total is bounded as well as each file. The first failure ends either call.
 */
#include "service/voice_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "system/files.h"

namespace orvane::service {

namespace {

// 1 MiB: the size of the copy buffer in both directions and the block size of the reader.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaxMemberName = 100;

struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Error archiveError(archive* a) {
    const char* m = archive_error_string(a);
    std::string text = m ? m : "archive error";
    // libarchive also has codes that are no errno, such as ARCHIVE_ERRNO_MISC, which is -1; only
    // positive ones go to strerror. The search avoids saying the same reason twice.
    if (int err = archive_errno(a); err > 0 && text.find(std::strerror(err)) == std::string::npos)
        text += std::string(": ") + std::strerror(err);
    return Error(text);
}

// For data already in memory, here the manifest. The size goes into the header, so it has to be
// set before the header is written; empty data leaves a member with a header alone.
Status addMember(archive* a, const std::string& name, std::string_view data) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(wrap(archiveError(a), name));
    if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) return fail(wrap(archiveError(a), name));
    return {};
}

Status addFileMember(archive* a, const std::string& name, const std::string& path, std::vector<char>& buf) {
    files::Fd in = TRY(files::openRegular(path));
    struct stat st {};
    // The size is asked of the open descriptor and not of the path, so it belongs to the very file
    // that is read below even if the path is replaced meanwhile.
    if (::fstat(in.get(), &st) != 0) return fail(files::sysError("stat", path, errno));
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(wrap(archiveError(a), name));
    for (;;) {
        std::size_t n = 0;
        TRY(files::readSome(in.get(), buf.data(), buf.size(), n, path));
        if (n == 0) break;
        if (archive_write_data(a, buf.data(), n) < 0) return fail(wrap(archiveError(a), name));
    }
    return {};
}

// The UTF-8 form is null when the stored name cannot be converted; the raw name is tried then.
// Both can be null, which the caller has to handle.
const char* memberName(archive_entry* e) {
    if (const char* n = archive_entry_pathname_utf8(e)) return n;
    return archive_entry_pathname(e);
}

// The member's bytes into path, counted as they come: a header may understate the size.
Status extractMember(archive* a, const std::string& name, const std::string& path, std::uint64_t limit,
                     std::uint64_t& budget, std::uint64_t totalLimit, std::vector<char>& buf) {
    files::Fd out = TRY(files::openWrite(path, 0644, true));
    std::uint64_t written = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return fail(wrap(archiveError(a), name));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Both bounds are tested before the chunk is written, so the bytes that would cross a
        // bound never reach the disk.
        if (written > limit) return failf("{} is larger than {} bytes", name, limit);
        // Compared before the subtraction because budget is unsigned: with 10 bytes left and a
        // chunk of 12, subtracting first would wrap round to a huge remainder.
        if (static_cast<std::uint64_t>(n) > budget)
            return failf("the archive unpacks to more than {} bytes", totalLimit);
        budget -= static_cast<std::uint64_t>(n);
        TRY(files::writeAll(out.get(), buf.data(), static_cast<std::size_t>(n), path));
    }
    // A write error may show up only on closing, so the result of the close is the member's
    // result.
    return out.close(path);
}

}  // namespace

bool isPlainMemberName(std::string_view name) {
    // Refusing a leading dot rules out ".", ".." and hidden files in one test. A space is refused
    // only in front: "my take.wav" passes, " take.wav" does not.
    if (name.empty() || name.size() > kMaxMemberName || name.front() == '.' || name.front() == ' ') return false;
    // Neither slash nor backslash is in the set, so a name that passes can be appended to a folder
    // without leaving it. Letters outside ASCII are refused too.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ' ';
    });
}

Status writeVoiceArchive(const std::string& archivePath, std::string_view manifest,
                         const std::vector<std::pair<std::string, std::string>>& members) {
    files::PendingFile out = TRY(files::PendingFile::create(archivePath, 0644, ".zip"));
    {
        // The inner block frees the writer before the commit. On an early return it is also freed
        // before the pending file, whose descriptor it writes to.
        std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
        if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
            archive_write_set_option(a.get(), "zip", "compression", "deflate") != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
            archive_write_open_fd(a.get(), out.fd()) != ARCHIVE_OK)
            return fail(archiveError(a.get()));
        TRY(addMember(a.get(), kVoiceManifest, manifest));
        std::vector<char> buf(kChunk);
        for (const auto& [name, path] : members) {
            // The rule that unpacking applies, so an export does not produce a name that an import
            // would refuse.
            if (!isPlainMemberName(name)) return failf("illegal file path: {}", name);
            TRY(addFileMember(a.get(), name, path, buf));
        }
        // Closing writes the central directory; without it the archive is broken.
        if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archiveError(a.get()));
    }
    return out.commit();
}

Result<std::vector<std::string>> unpackVoiceArchive(const std::string& archivePath, const std::string& dest,
                                                    const VoiceArchiveLimits& limits) {
    std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
    // The seekable reader goes by the central directory, where a zip keeps each member's file
    // type: read as a stream, a link would pass for a regular file holding its target.
    archive_read_support_format_zip_seekable(a.get());
    files::Fd in = TRY(files::openRegular(archivePath));
    if (archive_read_open_fd(a.get(), in.get(), kChunk) != ARCHIVE_OK)
        return failf("{} is not a voice archive: {}", archivePath, archiveError(a.get()));
    std::vector<char> buf(kChunk);
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::uint64_t budget = limits.maxTotalBytes;
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        // Codes at or above ARCHIVE_WARN still deliver a usable entry, so a warning does not
        // refuse the archive; ARCHIVE_FAILED and ARCHIVE_FATAL lie below it.
        if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
        // Tested before the next member is taken, with the manifest counted: at the default of 34,
        // the 35th header fails.
        if (names.size() >= limits.maxMembers)
            return failf("the archive holds more than {} members", limits.maxMembers);
        const char* raw = memberName(e);
        std::string name = raw ? raw : "";
        if (!isPlainMemberName(name)) return failf("illegal file path: {}", raw ? name : "(unreadable name)");
        // libarchive reports a hard link apart from the file type, so the type alone would not
        // reveal it.
        if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e))
            return failf("{} is not a regular file", name);
        if (!seen.insert(name).second) return failf("the archive holds {} twice", name);
        // The manifest is later read into memory whole and has the tighter bound, 1 MiB against 64
        // MiB by default. A negative declared size counts as 0 below, since the cast to unsigned
        // would make it enormous.
        const std::uint64_t limit = name == kVoiceManifest ? limits.maxManifestBytes : limits.maxMemberBytes;
        // Refused before anything is written when the header already says it will not fit.
        if (archive_entry_size_is_set(e) &&
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) > limit)
            return failf("{} is larger than {} bytes", name, limit);
        // The name has passed isPlainMemberName, so this plain join stays in dest. It joins the
        // result only after its data is completely written.
        TRY(extractMember(a.get(), name, dest + "/" + name, limit, budget, limits.maxTotalBytes, buf));
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace orvane::service
