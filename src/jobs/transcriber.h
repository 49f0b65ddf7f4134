#pragma once
// What hears a generated chunk back for the quality check: the transcription engine that the
// settings choose (the local service or a remote server). The application wires it in; the
// handlers only ask.

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::jobs {

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // Whether an engine can hear at all (the local one installed and enabled, or remote servers
    // chosen); when not, why, in a few words for the job's log.
    virtual bool Available(std::string& why) = 0;
    // The text of the WAV file at path, in the language ("" or "auto": the engine's guess).
    virtual Result<std::string> Transcribe(const Context& ctx, const std::string& path,
                                           const std::string& language) = 0;
};

}  // namespace orvane::jobs
