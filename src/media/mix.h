#pragma once
// Mixing many clips into one file with ffmpeg while keeping every ffmpeg run small: at most a
// group of inputs per run, the graph in a file. A storyline of ten thousand clips would
// otherwise need an argument longer than the system allows and as many open files as clips.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

// One clip of the timeline: the first duration seconds of the file, starting delayMs in.
struct MixClip {
    std::string path;
    double duration = 0;
    long long delayMs = 0;
};

// The sample rate and channel count that partial mixes are kept in (as 32-bit float).
struct MixLayout {
    int sampleRate = 48000;
    int channels = 1;
};

// The most inputs one ffmpeg run opens.
inline constexpr std::size_t kMixGroup = 64;

// One ffmpeg run of a mix.
struct MixStep {
    std::vector<std::string> inputs;
    std::string graph;       // ends in the label [out]
    std::string output;      // a partial mix in the scratch folder; empty for the final run
    long long offsetMs = 0;  // where the step's audio starts on the timeline
};

// "[n:a]atrim=duration=D,asetpts=PTS-STARTPTS,adelay=MS|MS[an]" for one clip.
std::string clipFilter(int n, double duration, long long delayMs);

// The runs that mix clips (taken in the order of their delays) and then pass the sum through
// finalFilter. Up to group clips are mixed in one run, exactly as a single graph would; more
// are mixed in groups of neighbours in time into float partial mixes in scratch, which are
// mixed again in groups until one run is left. The sum is the same within float rounding;
// every run has at most group inputs.
std::vector<MixStep> planMix(std::vector<MixClip> clips, const std::string& finalFilter, const MixLayout& layout,
                             const std::string& scratch, std::size_t group = kMixGroup);

// A step's arguments before its output: inputs, the graph's file and the mapping of [out].
std::vector<std::string> stepArgs(const MixStep& step, const std::string& graphFile);

// The layout partial mixes keep: the highest sample rate among the clips and stereo when any
// clip has more than one channel. WAV headers are read directly; other files are probed.
MixLayout mixLayout(const Context& ctx, const Tools& tools, const std::vector<MixClip>& clips);

// Runs the steps in order: partial mixes go to their scratch files (each removed once mixed
// again), the final run writes outputPath through runFFmpegInto with the encoder arguments.
// Failures read "<what>: ..." with ffmpeg's output.
Status runMix(const Context& ctx, const Tools& tools, const std::vector<MixStep>& steps,
              const std::vector<std::string>& encoder, const std::string& outputPath, std::string_view what);

}  // namespace orvane::media
