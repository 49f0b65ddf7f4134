#pragma once
// The scratch folder of a long generation: one WAV per finished chunk, named after everything
// that shaped it, so that a retried job sends only the chunks it does not have yet.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::jobs::handlers {

// Scratch folders older than this at start-up belong to jobs nobody will retry.
inline constexpr std::chrono::hours kScratchMaxAge{24 * 7};

// A stable 64-bit digest (FNV-1a) in hexadecimal, for file names.
class Digest {
public:
    Digest& add(std::string_view bytes);
    std::string hex() const;

private:
    std::uint64_t h_ = 1469598103934665603ull;
};

// root/jobID.
std::string scratchFolder(const std::string& root, const std::string& jobID);

// A retry takes over the chunks of the job it repeats: from's folder becomes to's. Nothing to
// take over is no error.
Status adoptScratch(const std::string& root, const std::string& from, const std::string& to);

// Removes the folders under root last changed more than maxAge ago.
Status removeStaleScratch(const std::string& root, std::chrono::seconds maxAge);

}  // namespace orvane::jobs::handlers
