#pragma once
// The zip side of voice export and import: one flat archive with "voice.json" and the voice's
// audio files. An archive to import comes from anyone, so reading it is strict: plain member
// names, regular files only, sizes bounded whatever the headers claim.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvane::service {

inline constexpr const char* kVoiceManifest = "voice.json";

// A voice is a few references of seconds to minutes and a sample; generous bounds that still
// keep an archive from filling the disk.
struct VoiceArchiveLimits {
    std::uint64_t maxMemberBytes = 64u << 20;
    std::uint64_t maxTotalBytes = 256u << 20;
    std::uint64_t maxMembers = 34;
    std::uint64_t maxManifestBytes = 1u << 20;
};

// A name a member may have: a plain file name of letters, digits, '.', '-', '_' and spaces,
// not starting with a dot, at most 100 characters. Folders, absolute paths and ".." never pass.
bool isPlainMemberName(std::string_view name);

// The manifest as the member kVoiceManifest, then each (member name, file path) in order, as
// Deflate entries of one zip that appears at archivePath only once complete.
Status writeVoiceArchive(const std::string& archivePath, std::string_view manifest,
                         const std::vector<std::pair<std::string, std::string>>& members);

// Unpacks every member of the zip into dest, an existing empty folder, and returns their names
// in archive order. Refused, with what was written left for the caller to remove: a member
// whose name is not plain ("illegal file path: <name>"), a folder, link, device or other
// non-regular member ("<name> is not a regular file"), a name twice, more than maxMembers
// members, a member larger than its bound ("<name> is larger than <n> bytes", counted as
// written) or all of them larger than maxTotalBytes.
Result<std::vector<std::string>> unpackVoiceArchive(const std::string& archivePath, const std::string& dest,
                                                    const VoiceArchiveLimits& limits = {});

}  // namespace orvane::service
