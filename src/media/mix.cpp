/*
 * Places clips on a timeline and sums them with ffmpeg, in several runs when there are too many
 * for one. mixLayout picks the format for intermediate files, planMix turns the clips into an
 * ordered list of steps without running anything, and runMix executes that list. The steps must
 * run in order, because later ones read the partial mixes that earlier ones wrote. An empty output
 * path marks the final step.
 */
#include "media/mix.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "media/probe.h"
#include "media/wav.h"
#include "system/environment.h"

namespace orvane::media {

namespace fs = std::filesystem;

namespace {

// An input of a run: a clip, or a partial mix that lies offsetMs into the timeline.
struct Item {
    std::string path;
    long long delayMs = 0;
    double duration = 0;  // clips only
    bool partial = false;
};

// More than one channel counts as stereo; 0 and 1 both give mono.
std::string layoutName(int channels) { return channels > 1 ? "stereo" : "mono"; }

// The graph of one run over items, each placed at its delay less base.
std::string groupGraph(const std::vector<Item>& items, long long base, const std::string& tail,
                       const MixLayout* layout) {
    std::vector<std::string> chains;
    std::string labels;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        const int n = static_cast<int>(i);
        // Delays are relative to the group's start, so a partial mix doesn't open with silence.
        // Clips at 60000 and 61500 ms with base 60000 get 0 and 1500; the 60000 returns when the
        // partial mix is placed as an item itself.
        const long long d = it.delayMs - base;
        if (it.partial) {
            // A partial mix already has the common layout and is used whole. Its duration field is
            // 0, so the atrim used for clips would cut it to nothing.
            chains.push_back(fmt::format("[{}:a]adelay={}|{}[a{}]", n, d, d, n));
        } else if (layout) {
            // Every clip in the partial mixes' rate and channels, so that mixes of different
            // groups add up sample for sample.
            chains.push_back(
                fmt::format("[{}:a]atrim=duration={:.6f},asetpts=PTS-STARTPTS,aformat=sample_fmts=flt:sample_rates={}:"
                            "channel_layouts={},adelay={}|{}[a{}]",
                            n, it.duration, layout->sampleRate, layoutName(layout->channels), d, d, n));
        } else {
            chains.push_back(clipFilter(n, it.duration, d));
        }
        labels += fmt::format("[a{}]", n);
    }
    // normalize=0 adds the inputs at full level. With amix's default scaling, a clip's loudness
    // would depend on how many others share its group. The tail brings its own leading comma, so
    // an empty one leaves the graph valid.
    return fmt::format("{};{}amix=inputs={}:duration=longest:normalize=0{}[out]", fmt::join(chains, ";"), labels,
                       items.size(), tail);
}

}  // namespace

// adelay takes one delay per channel; giving it twice shifts both sides of a stereo clip alike.
// clipFilter(0, 1.5, 250) gives
// "[0:a]atrim=duration=1.500000,asetpts=PTS-STARTPTS,adelay=250|250[a0]".
std::string clipFilter(int n, double duration, long long delayMs) {
    return fmt::format("[{}:a]atrim=duration={:.6f},asetpts=PTS-STARTPTS,adelay={}|{}[a{}]", n, duration, delayMs,
                       delayMs, n);
}

std::vector<MixStep> planMix(std::vector<MixClip> clips, const std::string& finalFilter, const MixLayout& layout,
                             const std::string& scratch, std::size_t group) {
    // A group of 1 would swap each item for one partial mix and never shorten the list, and 0
    // would never advance the inner loop.
    group = std::max<std::size_t>(group, 2);
    const std::string tail = finalFilter.empty() ? "" : "," + finalFilter;
    std::vector<MixStep> steps;
    std::vector<Item> items;
    items.reserve(clips.size());
    for (auto& c : clips) items.push_back(Item{std::move(c.path), c.delayMs, c.duration, false});
    // No clips give no steps, which runMix reports as an error.
    if (items.empty()) return steps;
    if (items.size() <= group) {
        // The one-run mix, exactly as the graph has always been written.
        MixStep s;
        s.graph = groupGraph(items, 0, tail, nullptr);
        for (auto& it : items) s.inputs.push_back(std::move(it.path));
        steps.push_back(std::move(s));
        return steps;
    }
    // Neighbours in time go together: a partial mix then spans little more than its clips.
    std::ranges::stable_sort(items, {}, &Item::delayMs);
    // Counts on across rounds, so a later round never writes over a partial mix it is still
    // reading.
    int counter = 0;
    // Each round divides the number of items by group, rounding up. 10000 clips in groups of 64
    // become 157 partial mixes, then 3, which the final run mixes: 161 steps in all.
    while (items.size() > group) {
        std::vector<Item> next;
        for (std::size_t at = 0; at < items.size(); at += group) {
            std::vector<Item> part(items.begin() + at, items.begin() + std::min(items.size(), at + group));
            long long base = part.front().delayMs;
            for (const auto& it : part) base = std::min(base, it.delayMs);
            MixStep s;
            s.graph = groupGraph(part, base, "", &layout);
            s.output = joinPath(scratch, fmt::format("part-{:05}.wav", counter++));
            s.offsetMs = base;
            for (auto& it : part) s.inputs.push_back(it.path);
            // Taking base as its delay keeps the list in ascending order, so the next round needs
            // no new sort.
            next.push_back(Item{s.output, base, 0, true});
            steps.push_back(std::move(s));
        }
        items = std::move(next);
    }
    // Base 0 restores the silence before the first clip, and finalFilter is applied here alone,
    // once, to the whole sum.
    MixStep last;
    last.graph = groupGraph(items, 0, tail, &layout);
    for (auto& it : items) last.inputs.push_back(std::move(it.path));
    steps.push_back(std::move(last));
    return steps;
}

// The order of the inputs must match the order of the graph's items, since [n:a] refers to the
// n-th -i.
std::vector<std::string> stepArgs(const MixStep& step, const std::string& graphFile) {
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    for (const auto& in : step.inputs) {
        args.push_back("-i");
        args.push_back(in);
    }
    args.insert(args.end(), {"-filter_complex_script", graphFile, "-map", "[out]"});
    return args;
}

MixLayout mixLayout(const Context& ctx, const Tools& tools, const std::vector<MixClip>& clips) {
    // The rate starts at 0 so that the 48000 fallback applies only when no clip yields a rate.
    MixLayout layout{0, 1};
    std::unordered_set<std::string> probed;
    for (const auto& c : clips) {
        int rate = 0, channels = 0;
        if (auto info = readWavInfo(c.path); info && info->SampleRate > 0) {
            rate = static_cast<int>(info->SampleRate);
            // Remembers probed paths, so a file used by many clips is probed once. Its repeats,
            // like a failed probe, leave rate and channels at 0, which the maximum below ignores.
            channels = static_cast<int>(info->Channels);
        } else if (probed.insert(c.path).second) {
            if (auto p = probe(ctx, tools, c.path)) {
                rate = p->sampleRate;
                channels = p->channels;
            }
        }
        layout.sampleRate = std::max(layout.sampleRate, rate);
        layout.channels = std::max(layout.channels, std::min(channels, 2));
    }
    if (layout.sampleRate <= 0) layout.sampleRate = 48000;
    return layout;
}

Status runMix(const Context& ctx, const Tools& tools, const std::vector<MixStep>& steps,
              const std::vector<std::string>& encoder, const std::string& outputPath, std::string_view what) {
    if (steps.empty()) return fail("nothing to mix");
    // Collected up front so that the cleanup deletes only files written by these steps, never a
    // caller's clip.
    std::unordered_set<std::string> partials;
    for (const auto& step : steps)
        if (!step.output.empty()) partials.insert(step.output);
    for (const auto& step : steps) {
        // An error from the context ends the mix before another ffmpeg run starts.
        TRY(ctx.check());
        const bool final = step.output.empty();
        auto script =
            TRY(FilterScript::write(step.graph, final ? std::string() : fs::path(step.output).parent_path().string()));
        auto args = stepArgs(step, script.path());
        if (final) {
            args.insert(args.end(), encoder.begin(), encoder.end());
            TRY(runFFmpegInto(ctx, tools.ffmpeg, std::move(args), outputPath, what));
        } else {
            // Float keeps the partial sums as exact as the one-run mix; RF64 past 4 GiB.
            args.insert(args.end(), {"-c:a", "pcm_f32le", "-rf64", "auto", "-f", "wav", step.output});
            TRY(runFFmpeg(ctx, tools.ffmpeg, args, what));
        }
        // A partial mix that has been mixed again is no longer needed.
        for (const auto& in : step.inputs) {
            if (!partials.contains(in)) continue;
            // With an error code, a failed removal neither throws nor fails the mix.
            std::error_code ec;
            fs::remove(in, ec);
        }
    }
    return {};
}

}  // namespace orvane::media
