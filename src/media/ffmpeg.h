#pragma once
// Running ffmpeg and ffprobe: which program, the argument list, long filter graphs, and one
// readable error that keeps what the program said.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::media {

// The programs to run. The runtime's own ffmpeg when it is installed, else the search path's:
// the one rule every caller follows.
struct Tools {
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";

    // installRoot/ffmpeg/ffmpeg and its ffprobe where they exist, else the search path's.
    static Tools from(const std::string& installRoot);
};

// Runs program with args (never through a shell) and waits for it; cancelled with ctx. A failure
// reads "<what>: <exit status or start error>\n<what the program wrote>".
Status runFFmpeg(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view what);
Status runFFmpeg(const std::string& program, const std::vector<std::string>& args, std::string_view what);
// runFFmpeg, and what the program wrote (both streams) when it succeeded: the measuring filters
// (loudnorm, ebur128, astats, silencedetect) report only there.
Result<std::string> runFFmpegOutput(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, std::string_view what);

// runFFmpeg with the output file last: ffmpeg writes a temporary file beside outputPath (with
// the same extension, which chooses the format) that replaces outputPath only when ffmpeg has
// succeeded and the file is synced. On failure an earlier file at outputPath is unchanged and
// no temporary file remains. ffmpeg runs with -xerror, so that a write that fails at the end
// (a full disk) is a failure and not only a line of its output.
Status runFFmpegInto(const Context& ctx, const std::string& program, std::vector<std::string> args,
                     const std::string& outputPath, std::string_view what);
Status runFFmpegInto(const std::string& program, std::vector<std::string> args, const std::string& outputPath,
                     std::string_view what);

// A filter graph handed to ffmpeg in a file: a graph of thousands of clips is longer than one
// argument may be. The file lives as long as this object.
class FilterScript {
public:
    // Written into folder (the system's temporary folder when empty).
    static Result<FilterScript> write(const std::string& graph, const std::string& folder = "");
    FilterScript(FilterScript&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    FilterScript& operator=(FilterScript&&) = delete;
    FilterScript(const FilterScript&) = delete;
    ~FilterScript();

    const std::string& path() const { return path_; }
    // "-filter_complex_script", path().
    std::vector<std::string> args() const { return {"-filter_complex_script", path_}; }

private:
    explicit FilterScript(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A private folder for the intermediate files of one piece of work, removed with everything in
// it when this object goes.
class ScratchDir {
public:
    // A new hidden folder inside parent ("." when empty).
    static Result<ScratchDir> create(const std::string& parent);
    ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::string& path() const { return path_; }

private:
    explicit ScratchDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The extension of the last element of path, with its dot ("" when it has none).
std::string fileExtension(const std::string& path);

}  // namespace orvane::media
