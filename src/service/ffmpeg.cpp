#include "service/ffmpeg.h"

#include "core/context.h"
#include "osexec/osexec.h"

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

}  // namespace orvane::service
