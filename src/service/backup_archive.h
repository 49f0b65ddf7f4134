#pragma once
// The zip side of project backups: packing a project folder and unpacking an archive into a
// folder without letting any entry land outside it.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::service {

// One Deflate entry per regular file under folder (lexical walk, names relative to folder with
// the platform's separator, no folder entries). Symbolic links are not followed: their targets
// may lie outside the project. The archive file itself is never taken in, so it may be chosen
// inside folder. The archive is written beside archivePath and takes its place only when complete
// and synced: on any failure an earlier file at archivePath is left as it was and nothing else
// remains.
Status zipFolder(const std::string& folder, const std::string& archivePath);

// How much an unpack may write: the data of all entries together and the number of entries.
struct UnzipLimits {
    std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max();
};

// Unpacks every entry of the zip archive under dest; slash and backslash both separate folder
// names. An entry that would resolve outside dest fails with "illegal file path: <name>". Only
// folders and regular files are ever created. Data beyond limits.maxBytes (counted as written,
// whatever the entries claim) fails with "archive unpacks to more than <n> bytes", more entries
// than limits.maxEntries with "archive holds more than <n> entries"; the caller removes dest.
Status unzip(const std::string& archivePath, const std::string& dest, const UnzipLimits& limits = {});

}  // namespace orvane::service
