#pragma once
// What the reference library shows of a recording: its levels, loudness and waveform, and badges
// for what makes it a poor reference for a clone.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::service {

// A clone needs a few seconds of speech to catch a voice; beyond half a minute the model takes no
// more (the remote servers cut there) and a long reference only slows each request.
inline constexpr double kReferenceMinSeconds = 3;
inline constexpr double kReferenceMaxSeconds = 30;
// Between phrases a clean recording falls to a room's quiet (below -60 dBFS); a floor above -50
// is hiss, hum or a voice in the background that the clone learns as part of the voice.
inline constexpr double kNoisyFloorDb = -50;
// Speech recorded at a sensible gain averages -25 to -15 dBFS; below -35 the voice sits close
// to the noise and is brought up with it.
inline constexpr double kQuietRmsDb = -35;

struct AudioAnalysis {
    double duration = 0;
    double peak_db = -120;
    double rms_db = -120;
    double noise_floor_db = -120;
    double loudness_lufs = -70;
    std::int64_t clipped_samples = 0;
    std::vector<std::string> badges;  // of "too_short", "too_long", "clipping", "noisy", "too_quiet"
    std::vector<float> peaks;         // at most kWaveformPoints absolute peaks 0..1
};

inline constexpr std::size_t kWaveformPoints = 1000;

// The badges the measurements earn, in the order above.
std::vector<std::string> referenceBadges(const AudioAnalysis& a);

void to_json(nlohmann::json& j, const AudioAnalysis& a);

}  // namespace orvane::service
