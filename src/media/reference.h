#pragma once
// A recording as the speech service takes it for a clone: mono 16-bit PCM WAV at the service's
// rate, whatever format the user brought. Converted once and kept beside the original (in the
// hidden folder ".references" of the original's folder), so a reference used by many takes is
// decoded once; the original is never touched.

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

// The rate Qwen3-TTS's speech tokenizer works at, locally and on vLLM-Omni servers.
inline constexpr int kReferenceRate = 24000;

// What identifies one version of an original: a file replaced by another (an edit in place, a
// copy over it) changes its size or its modification time, and so its cached conversion's name.
struct SourceVersion {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

// The cached conversion's path for that version of original at rate:
// "<folder>/.references/<file name>.<size>-<mtime ns>.<rate>.wav".
std::string referenceCachePath(const std::string& original, const SourceVersion& version, int rate);

// The cached conversion of original at rate, made first when it is missing or stale (conversions
// of earlier versions are removed then). The original must be a regular file ("open <path>: not a
// regular file" otherwise, without waiting on a FIFO); a file ffmpeg cannot decode fails with
// "reference <file name>: " and ffmpeg's words. The conversion is written under a pending name and
// takes its place only when complete, so a crash leaves no half cache.
Result<std::string> referenceWav(const Context& ctx, const Tools& tools, const std::string& original,
                                 int rate = kReferenceRate);

// Removes every cached conversion of original (when the recording itself goes). Nothing cached
// is not an error.
void removeReferenceCaches(const std::string& original);

}  // namespace orvane::media
