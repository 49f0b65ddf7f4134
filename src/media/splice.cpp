/*
 * Copies a WAV block by block into a WavJoiner, putting the replacement where the given span was.
 * The first block fixes the format and turns seconds into frames; after that, pos tracks how far
 * the source has been read. The insert and keep lambdas share freshRun, which tells the joiner
 * where a new run of speech begins and so where a seam lies.
 */
#include "media/splice.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "media/wav.h"
#include "media/wav_join.h"
#include "system/files.h"

namespace orvane::media {

Status spliceWav(const std::string& source, double start, double end, const std::string& replacement, int fd,
                 const std::string& outPath, std::chrono::milliseconds crossfade) {
    const std::string newBytes = TRY(files::readFile(replacement));
    const WavAudio fresh = TRY(parseWav(newBytes));
    WavJoiner out(fd, outPath, crossfade);
    std::uint64_t pos = 0, startFrame = 0, endFrame = 0;
    bool inserted = false, freshRun = true;  // freshRun: the next kept block starts a run of speech
    std::optional<WavFormat> format;
    auto insert = [&]() -> Status {
        if (inserted) return {};
        inserted = true;
        freshRun = true;
        return out.addSpeech(fresh);
    };
    auto keep = [&](const WavFormat& f, std::string_view samples) -> Status {
        // An empty piece must return before freshRun is cleared, or the next real samples would
        // continue the wrong run.
        if (samples.empty()) return {};
        if (std::exchange(freshRun, false)) return out.addSpeech(WavAudio{f, samples});
        return out.continueSpeech(samples);
    };
    TRY(forEachBlock(source, [&](const WavFormat& f, std::string_view samples) -> Status {
        if (!format) {
            format = f;
            if (fresh.format.sampleRate != f.sampleRate || !fresh.format.sameEncoding(f))
                return fail("the replacement's audio format differs from the take's");
            startFrame = std::uint64_t(std::llround(std::max(0.0, start) * f.sampleRate));
            // An end before the start is raised to it, so nothing is cut and the replacement is
            // purely inserted.
            endFrame = std::max(startFrame, std::uint64_t(std::llround(std::max(0.0, end) * f.sampleRate)));
        }
        const std::uint64_t frames = samples.size() / f.blockAlign;
        const std::uint64_t from = pos, to = pos + frames;
        pos = to;
        // The part before the span, then the replacement, then the part after it.
        if (from < startFrame) {
            const std::uint64_t n = std::min(to, startFrame) - from;
            TRY(keep(f, samples.substr(0, n * f.blockAlign)));
        }
        if (to >= startFrame) TRY(insert());
        if (to > endFrame) {
            // A block that begins past the span skips nothing and is kept whole.
            const std::uint64_t skip = endFrame > from ? endFrame - from : 0;
            TRY(keep(f, samples.substr(skip * f.blockAlign)));
        }
        return {};
    }));
    // When the take ends before the start frame, the replacement has not been placed yet and goes
    // at the end; otherwise this does nothing.
    TRY(insert());
    return out.finish();
}

}  // namespace orvane::media
