#include "service/ffmpeg.h"

#include "core/context.h"
#include "osexec/osexec.h"
#include "system/files.h"

namespace orvane::service {

Status runFFmpeg(const std::string& program, const std::vector<std::string>& args, std::string_view what) {
    osexec::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    auto r = osexec::run(Context::background(), cmd);
    if (!r) return failf("{}: {}\n", what, r.error().message());
    if (!r->status.success()) return failf("{}: {}\n{}", what, r->status.text(), r->out);
    return {};
}

Status runFFmpegInto(const std::string& program, std::vector<std::string> args, const std::string& outputPath,
                     std::string_view what) {
    files::PendingFile out = TRY(files::PendingFile::create(outputPath, 0666, fileExtension(outputPath)));
    // Without it ffmpeg 5 reports a failed write of the trailer or the final flush (a full
    // disk) only in its output and still exits with status 0, leaving a cut-off file.
    args.insert(args.begin(), "-xerror");
    args.push_back(out.tempPath());
    TRY(runFFmpeg(program, args, what));
    return out.commit();
}

std::string fileExtension(const std::string& path) {
#ifdef _WIN32
    auto sep = path.find_last_of("/\\");
#else
    auto sep = path.find_last_of('/');
#endif
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
    return path.substr(dot);
}

}  // namespace orvane::service
