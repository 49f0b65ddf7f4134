/*
 * Names each chunk's audio file by a hash of what shapes its sound, and looks after the per-job
 * folders that hold such files. chunkKey feeds the job type, text, engine, settings and references
 * through Digest. adoptScratch hands one job's folder to another, and removeStaleScratch clears
 * out old ones.
 */
#include "jobs/handlers/speech_scratch.h"

#include <filesystem>
#include <system_error>

#include "jobs/job.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane::jobs::handlers {

namespace fs = std::filesystem;

Digest& Digest::add(std::string_view bytes) {
    for (unsigned char c : bytes) {
        h_ ^= c;
        h_ *= 1099511628211ull;
    }
    // The length too, so that ("ab","c") and ("a","bc") differ.
    auto n = bytes.size();
    // Eight rounds, low byte first, zeros included: a length of 300 mixes in 0x2C, 0x01, then six
    // zeros.
    for (int i = 0; i < 8; ++i) {
        h_ ^= (n >> (8 * i)) & 0xFF;
        h_ *= 1099511628211ull;
    }
    return *this;
}

std::string Digest::hex() const { return fmt::format("{:016x}", h_); }

bool takesInstruction(std::string_view type) { return type == kTypeQwenCustom || type == kTypeQwenDesign; }

std::string styledInstruction(const std::string& instruct, const std::string& style) {
    if (style.empty()) return instruct;
    return instruct.empty() ? style : instruct + ", " + style;
}

std::string chunkKey(const ChunkVoice& voice, const speech::SpeechPiece& piece) {
    Digest d;
    // The order of the fields is part of the key: reordering them gives each chunk a new name, and
    // kept files are no longer found.
    d.add(voice.type).add(piece.text).add(voice.engine);
    // The style reaches the audio only through the instruction; a mode without one speaks the
    // stretch plainly, so its key is the plain chunk's.
    if (!piece.style.empty() && takesInstruction(voice.type)) {
        auto settings = voice.settings;
        auto own = settings.find("instruct");
        // An "instruct" that is missing or not a string counts as empty, since get<std::string>
        // would throw on another type.
        settings["instruct"] =
            styledInstruction(own != settings.end() && own->is_string() ? own->get<std::string>() : "", piece.style);
        d.add(settings.dump());
    } else {
        d.add(voice.settings.dump());
    }
    for (const auto& r : voice.references) d.add(r);
    return d.hex();
}

std::string scratchFolder(const std::string& root, const std::string& jobID) { return joinPath(root, jobID); }

Status adoptScratch(const std::string& root, const std::string& from, const std::string& to) {
    if (root.empty() || !isSingleFolderName(from) || !isSingleFolderName(to)) return {};
    std::error_code ec;
    auto src = scratchFolder(root, from);
    if (!fs::is_directory(src, ec)) return {};
    // A rename moves all the chunks in one step; on POSIX it fails when the target folder exists
    // and is not empty.
    fs::rename(src, scratchFolder(root, to), ec);
    if (ec) return failf("take over chunks of job {}: {}", from, ec.message());
    return {};
}

Status removeStaleScratch(const std::string& root, std::chrono::seconds maxAge) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return {};
    auto limit = fs::file_time_type::clock::now() - maxAge;
    std::string failed;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        std::error_code e2;
        if (!e.is_directory(e2)) continue;
        auto t = fs::last_write_time(e.path(), e2);
        // The error is tested first: on failure last_write_time returns the minimum time, which
        // would make the folder look old enough to delete.
        if (e2 || t >= limit) continue;
        fs::remove_all(e.path(), e2);
        // Only the first failure is kept for the report, and the loop goes on to the remaining
        // folders.
        if (e2 && failed.empty()) failed = e.path().string() + ": " + e2.message();
    }
    if (ec) return failf("list {}: {}", root, ec.message());
    if (!failed.empty()) return failf("remove {}", failed);
    return {};
}

}  // namespace orvane::jobs::handlers
