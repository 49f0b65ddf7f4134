#pragma once
// What a long text becomes before it reaches the speech service: pieces of speech no longer than
// one request should carry, and pauses written into the text as "[pause 1.5s]". Also the limits
// that the queue checks before a generation job exists.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::speech {

inline constexpr std::size_t kMaxSpeechChars = 100000;
inline constexpr int kChunkCharsDefault = 600;
inline constexpr int kChunkCharsMin = 100;
inline constexpr int kChunkCharsMax = 5000;
inline constexpr double kPauseMin = 0.1;
inline constexpr double kPauseMax = 10;
inline constexpr double kSpeedMin = 0.5;
inline constexpr double kSpeedMax = 2.0;

// Characters as the user counts them: Unicode code points of UTF-8 text.
std::size_t countChars(std::string_view text);

// Cuts text into chunks of at most maxChars characters: whole sentences where they fit, else a
// sentence's clauses, else its words, and a word longer than a chunk at a character boundary.
// Runs of white space become one blank; blank text gives no chunk.
std::vector<std::string> splitText(std::string_view text, std::size_t maxChars);

// One piece of a spoken text: words to send to the service, or seconds of silence.
struct SpeechPiece {
    std::string text;
    double pause = 0;  // seconds; the piece is a pause when text is empty
    // The speaking style of the stretch it belongs to ("[style: whispering]"); empty for none.
    std::string style;
    bool isPause() const { return text.empty(); }
};

struct SpeechPlan {
    std::vector<SpeechPiece> pieces;
    std::size_t speechChunks = 0;  // pieces that are not pauses
    std::size_t speechChars = 0;   // characters of those pieces
    // Pause markup outside the allowed range; it is spoken as written.
    std::vector<std::string> warnings;
    // Whether the text holds style markup (which the plan has taken out of its pieces).
    bool styled = false;
    // No pause and at most one chunk: the text goes to the service in one request, as it is
    // unless style markup was taken out of it.
    bool single() const { return speechChunks <= 1 && speechChunks == pieces.size(); }
};

// "[pause 2s]" or "[pause 2]" (0.1 to 10 seconds) is a pause and ends a chunk. "[style: name]"
// starts a stretch spoken in that style and "[/style]" ends it (as does the next style); both end
// a chunk and are never spoken. Every other bracket is text.
SpeechPlan planSpeech(std::string_view text, std::size_t maxChars);

// The words of a text as a listener hears them: pause markup is timing, so what planSpeech takes
// as a pause is left out ("Wait [pause 1s]." reads "Wait."). Markup it speaks as written stays. A
// text without pauses is returned exactly.
std::string withoutPauses(const std::string& text);

// The length of the markup that planSpeech reads at text[i] (a pause of any length, a style's
// start or end), or 0 when none starts there.
std::size_t markupAt(std::string_view text, std::size_t i);

// "text too long: N characters (at most 100000)".
Status checkSpeechText(std::string_view text);
// The "speed" of generation settings: 1 when absent, else a number from 0.5 to 2.
Result<double> speedSetting(const nlohmann::json& settings);
// Both checks, as the queue makes them before a job is created.
Status checkSpeechRequest(std::string_view text, const nlohmann::json& settings);

// The "tts_chunk_chars" setting's text as a number from 100 to 5000.
Result<int> parseChunkChars(const std::string& value);

// ffmpeg's atempo filters for a speed factor: one stage when the factor lies within one
// stage's range (0.5 to 2), a chain of them beyond it; empty for 1.
std::string atempoChain(double speed);

}  // namespace orvane::speech
