/*
 * Judges a finished set of measurements against the reference limits and writes them, with the
 * badges already in the struct, as JSON for the page.
 */
#include "service/audio_analysis.h"

#include <cmath>

namespace orvane::service {

std::vector<std::string> referenceBadges(const AudioAnalysis& a) {
    std::vector<std::string> out;
    // The limits themselves are allowed: exactly 3 or 30 seconds earns no badge. The tests are
    // independent, so a silent two-second file with an rms_db of -inf gets both "too_short" and
    // "too_quiet".
    if (a.duration < kReferenceMinSeconds) out.push_back("too_short");
    if (a.duration > kReferenceMaxSeconds) out.push_back("too_long");
    if (a.clipped_samples > 0) out.push_back("clipping");
    if (a.noise_floor_db > kNoisyFloorDb) out.push_back("noisy");
    if (a.rms_db < kQuietRmsDb) out.push_back("too_quiet");
    return out;
}

void to_json(nlohmann::json& j, const AudioAnalysis& a) {
    // Silence measures -inf; JSON has no such number, and the page only compares and prints.
    auto finite = [](double v) { return std::isfinite(v) ? v : -120.0; };
    j = nlohmann::json{{"duration", a.duration},
                       {"peak_db", finite(a.peak_db)},
                       {"rms_db", finite(a.rms_db)},
                       {"noise_floor_db", finite(a.noise_floor_db)},
                       {"loudness_lufs", finite(a.loudness_lufs)},
                       {"clipped_samples", a.clipped_samples},
                       {"badges", a.badges},
                       {"peaks", a.peaks}};
}

}  // namespace orvane::service
