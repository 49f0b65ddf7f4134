#include "media/reference.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "media/encoders.h"
#include "system/files.h"

namespace orvane::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheFolder = ".references";

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The "<size>-<mtime>" of "<size>-<mtime>.<rate>.wav", the part of a cache name after
// "<file name>."; nothing for anything else in the folder (a pending conversion, another
// original's cache), which is not ours to remove.
std::optional<std::string_view> versionPart(std::string_view s) {
    if (!s.ends_with(".wav")) return std::nullopt;
    s.remove_suffix(4);
    auto dot = s.rfind('.');
    auto dash = s.find('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dash > dot) return std::nullopt;
    // A modification time before 1970 is negative.
    std::string_view mtime = s.substr(dash + 1, dot - dash - 1);
    if (mtime.starts_with('-')) mtime.remove_prefix(1);
    if (!allDigits(s.substr(0, dash)) || !allDigits(mtime) || !allDigits(s.substr(dot + 1))) return std::nullopt;
    return s.substr(0, dot);
}

std::string versionText(const SourceVersion& v) { return fmt::format("{}-{}", v.size, v.mtimeNs); }

// Every cached conversion of original, at any rate, but those of the version keep.
void removeCaches(const std::string& original, std::optional<std::string> keep) {
    const fs::path path(original);
    const fs::path folder = path.parent_path() / kCacheFolder;
    const std::string prefix = path.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        auto version = versionPart(std::string_view(name).substr(prefix.size()));
        if (!version || (keep && *version == *keep)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

Result<SourceVersion> versionOf(const std::string& original) {
    // Opened first so that a FIFO planted at the path is refused instead of blocking ffmpeg.
    files::Fd fd = TRY(files::openRegular(original));
    const std::uint64_t size = TRY(files::fileSize(fd.get(), original));
    std::error_code ec;
    auto mtime = fs::last_write_time(original, ec);
    if (ec) return failf("stat {}: {}", original, ec.message());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    return SourceVersion{size, static_cast<std::int64_t>(ns)};
}

}  // namespace

std::string referenceCachePath(const std::string& original, const SourceVersion& version, int rate) {
    const fs::path path(original);
    return (path.parent_path() / kCacheFolder /
            fmt::format("{}.{}.{}.wav", path.filename().string(), versionText(version), rate))
        .string();
}

Result<std::string> referenceWav(const Context& ctx, const Tools& tools, const std::string& original, int rate) {
    const SourceVersion version = TRY(versionOf(original));
    const std::string cache = referenceCachePath(original, version, rate);
    std::error_code ec;
    if (fs::is_regular_file(cache, ec)) return cache;
    const std::string folder = fs::path(cache).parent_path().string();
    if (auto err = files::createFolders(folder, 0755)) return failf("create {}: {}", folder, err.message());
    TRY(convertToWav(ctx, tools, original, cache, rate, 1, 0,
                     fmt::format("reference {}", fs::path(original).filename().string())));
    removeCaches(original, versionText(version));
    return cache;
}

void removeReferenceCaches(const std::string& original) {
    removeCaches(original, std::nullopt);
    std::error_code ec;
    // Only when nothing else is cached there: remove() leaves a folder that still holds files.
    fs::remove(fs::path(original).parent_path() / kCacheFolder, ec);
}

}  // namespace orvane::media
