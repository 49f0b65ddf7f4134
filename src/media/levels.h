#pragma once
// Levels, clipping and silences of generated or recorded speech, from its samples: what a chunk
// is checked for beside its words and what a reference recording is judged by. Windows are
// 50 ms long; a file is read block by block, so a long recording costs one block of memory and a
// small histogram. (The loudness of a finished, encoded file is media/loudness.h, by ffmpeg.)

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::media {

struct Span {
    double start = 0, end = 0;  // seconds
};

struct LevelOptions {
    double silenceDb = -50;
    double minSilence = 0.3;
};

struct Levels {
    double duration = 0;
    double peakDb = -120;             // dBFS of the largest absolute sample (floor -120)
    double rmsDb = -120;              // RMS over the whole file, dBFS
    double noiseFloorDb = -120;       // RMS of the quietest 50 ms windows (10th percentile), dBFS
    std::int64_t clippedSamples = 0;  // samples at or above 0.999 of full scale
    std::vector<Span> silences;       // runs below silenceDb (50 ms windows) lasting >= minSilence
};

// Mixes channels down and measures; streams the file block by block (src/media/wav_join.h
// forEachBlock) so memory stays one block.
Result<Levels> measureLevels(const std::string& wavPath, LevelOptions options = {});
Levels measureLevels(std::span<const float> mono, int sampleRate, LevelOptions options = {});

}  // namespace orvane::media
