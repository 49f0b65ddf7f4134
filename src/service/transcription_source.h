#pragma once
// What a transcription may read. The path comes from the page, and a remote engine sends the file
// to another machine: only recordings of the user's projects, of the saved voices and of the
// application's own scratch are taken, with every link resolved, and only files that probe as
// audio. Anything else (a key file of the user's, say) is refused before a request is made.

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::service {

struct TranscriptionPlaces {
    std::string projectsRoot;  // every folder in it is a project, but the application's own
    std::string dataRoot;      // holds voices/ and scratch/
    std::string installRoot;   // the runtime, whose ffprobe is used when it has one
};

// The file's path with every link resolved, to be read in place of the one given. Errors: "<path>
// lies outside the projects and saved voices", "open <path>: not a regular file", "not an audio
// file: <file name>", or why the path does not resolve.
Result<std::string> transcriptionSource(const Context& ctx, const TranscriptionPlaces& places, const std::string& path);

}  // namespace orvane::service
