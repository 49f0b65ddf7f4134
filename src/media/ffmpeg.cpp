/*
 * Starts ffmpeg or ffprobe, collects what they print, and owns the temporary files and folders
 * their work needs. The runFFmpeg variants all pass through runFFmpegOutput, the one place where a
 * start error, a cancellation and a bad exit status are told apart. runFFmpegInto adds a pending
 * output file around that call and commits it only after success. FilterScript and ScratchDir tie
 * a path on disk to an object's lifetime, so they must outlive the ffmpeg run that reads them.
 */
#include "media/ffmpeg.h"

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "osexec/osexec.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::media {

namespace fs = std::filesystem;

Tools Tools::from(const std::string& installRoot) {
    Tools t;
    if (installRoot.empty()) return t;
    std::error_code ec;
    const std::string dir = joinPath(installRoot, "ffmpeg");
    const std::string ffmpeg = joinPath(dir, std::string("ffmpeg") + kExeSuffix);
    const std::string ffprobe = joinPath(dir, std::string("ffprobe") + kExeSuffix);
    // Each program is checked by itself, so an installed ffmpeg can be paired with the search
    // path's ffprobe. A check that fails with an error counts as absent and keeps the default.
    if (fs::exists(ffmpeg, ec)) t.ffmpeg = ffmpeg;
    if (fs::exists(ffprobe, ec)) t.ffprobe = ffprobe;
    return t;
}

Status runFFmpeg(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view what) {
    TRY(runFFmpegOutput(ctx, program, args, what));
    return {};
}

Result<std::string> runFFmpegOutput(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, std::string_view what) {
    osexec::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.out = osexec::Stdio::pipe;
    // Both streams share one pipe, so the text returned or put in an error keeps the program's
    // log.
    cmd.errToOut = true;
    auto r = osexec::run(ctx, cmd);
    if (!r) return failf("{}: {}\n", what, r.error().message());
    // Tested before the exit status: a process stopped by cancellation would otherwise be reported
    // as an ffmpeg failure.
    if (ctx.done()) return fail(ctx.check().error());
    if (!r->status.success()) return failf("{}: {}\n{}", what, r->status.text(), r->out);
    return std::move(r->out);
}

Status runFFmpeg(const std::string& program, const std::vector<std::string>& args, std::string_view what) {
    return runFFmpeg(Context::background(), program, args, what);
}

Status runFFmpegInto(const Context& ctx, const std::string& program, std::vector<std::string> args,
                     const std::string& outputPath, std::string_view what) {
    files::PendingFile out = TRY(files::PendingFile::create(outputPath, 0666, fileExtension(outputPath)));
    // Without it ffmpeg 5 reports a failed write of the trailer or the final flush (a full
    // disk) only in its output and still exits with status 0, leaving a cut-off file.
    args.insert(args.begin(), "-xerror");
    // ffmpeg applies options to the file named after them, so the output path has to come last.
    args.push_back(out.tempPath());
    TRY(runFFmpeg(ctx, program, args, what));
    return out.commit();
}

Status runFFmpegInto(const std::string& program, std::vector<std::string> args, const std::string& outputPath,
                     std::string_view what) {
    return runFFmpegInto(Context::background(), program, std::move(args), outputPath, what);
}

Result<FilterScript> FilterScript::write(const std::string& graph, const std::string& folder) {
    std::string dir = folder;
    if (dir.empty()) {
        std::error_code ec;
        dir = fs::temp_directory_path(ec).string();
        if (ec || dir.empty()) dir = "/tmp";
    }
    std::string path = joinPath(dir, "filter-XXXXXX");
    // mkstemp replaces the X characters inside path itself, so path names the real file from here
    // on.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return fail(files::sysError("create", path, errno));
    files::Fd owner(fd);
    // Takes over the path before the write, so a failed write still removes the file through the
    // destructor.
    FilterScript script(path);
    TRY(files::writeAll(fd, graph.data(), graph.size(), path));
    return script;
}

FilterScript::~FilterScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

Result<ScratchDir> ScratchDir::create(const std::string& parent) {
    std::string path = joinPath(parent.empty() ? std::string(".") : parent, ".orvane-work-XXXXXX");
    if (!::mkdtemp(path.data())) return fail(files::sysError("create", path, errno));
    return ScratchDir(path);
}

ScratchDir::~ScratchDir() {
    // A moved-from object has an empty path, which leaves the removal to the object that now holds
    // the folder.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string fileExtension(const std::string& path) {
#ifdef _WIN32
    auto sep = path.find_last_of("/\\");
#else
    auto sep = path.find_last_of('/');
#endif
    auto dot = path.rfind('.');
    // A dot before the last separator belongs to a folder: "a.b/take" gives "", "a/take.tar.gz"
    // gives ".gz", and a bare ".wav" is all extension.
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
    return path.substr(dot);
}

}  // namespace orvane::media
