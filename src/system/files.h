#pragma once
// The file layer: an owning descriptor, whole-file reads, writes that replace a file in one step,
// copies and folder walks. Error texts read "op path: reason" (e.g. "open /x/y: No such file or
// directory"), the form every caller and test relies on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace orvane::files {

// "op path: strerror(err)".
Error sysError(std::string_view op, const std::string& path, int err);

// The owning descriptor of the core layer.
using Fd = orvane::Fd;

// Opens a regular file for reading without ever blocking in open(): a FIFO, device or socket at
// the path is refused ("open <path>: not a regular file"), a folder gives "read <path>: Is a
// directory".
Result<Fd> openRegular(const std::string& path);

// Creates or truncates a file for writing. O_NOFOLLOW where noFollow is set: a link planted at
// the path must not redirect the write.
Result<Fd> openWrite(const std::string& path, unsigned mode = 0666, bool noFollow = false);

// Size of an open file.
Result<std::uint64_t> fileSize(int fd, const std::string& path);

Status readSome(int fd, char* buf, std::size_t n, std::size_t& got, const std::string& path);
Status writeAll(int fd, const char* p, std::size_t n, const std::string& path);

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The whole content of a regular file; refused before reading when it holds more than limit
// bytes ("<path>: larger than <limit> bytes").
Result<std::string> readFile(const std::string& path, std::size_t limit = kNoLimit);

// Replaces path with data in one step: written to a temporary file in the same folder, given
// mode, synced to disk and renamed over path. Readers see the old or the new content, never a
// part; after a crash the old file is still there.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

struct CopyOptions {
    bool sync = false;      // fsync the copy before reporting success
    bool noFollow = false;  // refuse to write through a link at the destination
    unsigned mode = 0666;   // for a newly created destination (the umask applies)
};

// Copies a regular file's bytes. Copying a file onto itself does nothing (truncating the
// destination would destroy the source).
Status copyFile(const std::string& from, const std::string& to, const CopyOptions& options = {});

// Creates dir and its missing parents with exactly mode (0755 by default) whatever the process
// umask; folders that exist already are left as they are. An existing non-folder at the path is
// an error (not_a_directory).
std::error_code createFolders(const std::string& dir, unsigned mode = 0755);

// Copies a folder tree (folders 0755, regular files; links and special files are skipped).
Status copyTree(const std::string& from, const std::string& to);

// One entry of a walk. rel is the path below the root with '/' separators ("." for the root).
struct Entry {
    std::string path;
    std::string rel;
    bool dir = false;
    bool regular = false;
};

enum class Visit { descend, skip };

// Visits root and everything below it, each folder's children in lexical order, never following
// links into folders. A folder whose visit answers skip is not entered.
Status walk(const std::string& root, const std::function<Result<Visit>(const Entry&)>& visit);

// Every regular file below root, in walk order.
Result<std::vector<std::string>> listFiles(const std::string& root);

}  // namespace orvane::files
