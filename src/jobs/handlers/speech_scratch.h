#pragma once
// The scratch folder of a long generation: one WAV per finished chunk, named after everything
// that shaped it, so that a retried job sends only the chunks it does not have yet.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "speech/speech_text.h"

namespace orvane::jobs::handlers {

// Scratch folders older than this at start-up belong to jobs nobody will retry.
inline constexpr std::chrono::hours kScratchMaxAge{24 * 7};

// A stable 64-bit digest (FNV-1a) in hexadecimal, for file names.
class Digest {
public:
    Digest& add(std::string_view bytes);
    std::string hex() const;

private:
    std::uint64_t h_ = 1469598103934665603ull;
};

// Everything that shapes a chunk's audio besides the chunk's own text and style.
struct ChunkVoice {
    std::string type;                                    // the job type: the mode that speaks
    nlohmann::json settings = nlohmann::json::object();  // the request's, the voice's instruction among them
    std::string engine;                                  // the model or the remote servers that speak
    std::vector<std::string> references;                 // what a cloned voice is made from
};

// Voice design and preset voices are told how to speak; a cloned voice speaks as its reference.
bool takesInstruction(std::string_view type);

// A stretch's style joined to the voice's own instruction, so a preset keeps its manner and a
// designed voice its description.
std::string styledInstruction(const std::string& instruct, const std::string& style);

// The name of a piece's audio: the same for every request that would give the same audio, so a
// kept file can stand in for a request. The rendering of a chapter and the count of chunks it
// would render again both come from here, so a change of style marks the chunks it reaches.
std::string chunkKey(const ChunkVoice& voice, const speech::SpeechPiece& piece);

// root/jobID.
std::string scratchFolder(const std::string& root, const std::string& jobID);

// A retry takes over the chunks of the job it repeats: from's folder becomes to's. Nothing to
// take over is no error.
Status adoptScratch(const std::string& root, const std::string& from, const std::string& to);

// Removes the folders under root last changed more than maxAge ago.
Status removeStaleScratch(const std::string& root, std::chrono::seconds maxAge);

}  // namespace orvane::jobs::handlers
