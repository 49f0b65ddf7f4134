#include "service/transcription_source.h"

#include <filesystem>

#include "media/probe.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

// path relative to folder, both resolved; empty when path is not strictly inside it.
fs::path inside(const fs::path& path, const std::string& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) return {};
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
    return rel;
}

bool allowed(const fs::path& real, const TranscriptionPlaces& places) {
    // A file in a project's folder; not one lying loose in the root, nor one in the runtime or
    // another folder of the application's that shares the root in development mode.
    if (auto rel = inside(real, places.projectsRoot); !rel.empty()) {
        auto first = rel.begin();
        if (std::next(first) != rel.end() && !isAppFolder(first->string())) return true;
    }
    for (const char* own : {"voices", "scratch"})
        if (!places.dataRoot.empty() && !inside(real, joinPath(places.dataRoot, own)).empty()) return true;
    return false;
}

}  // namespace

Result<std::string> transcriptionSource(const Context& ctx, const TranscriptionPlaces& places,
                                        const std::string& path) {
    if (path.empty()) return fail("no audio file given");
    std::error_code ec;
    // Every link resolved, so that a link inside a project cannot point out of it.
    fs::path real = fs::canonical(fs::absolute(path, ec), ec);
    if (ec) return failf("open {}: {}", path, ec.message());
    if (!allowed(real, places)) return failf("{} lies outside the projects and saved voices", path);
    // ffprobe would wait for ever on a FIFO, and a device is no recording.
    if (!fs::is_regular_file(real, ec)) return failf("open {}: not a regular file", path);
    TRY(media::probe(ctx, media::Tools::from(places.installRoot), real.string()));
    return real.string();
}

}  // namespace orvane::service
