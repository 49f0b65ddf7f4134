#pragma once
// Scripts as users write them, turned into numbered utterances with their speakers: dialogue
// text ("Name: what they say"), one utterance per line, CSV with "speaker" and "text" columns,
// and SubRip subtitles with their cue times. Pure: no files, no database.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::service {

inline constexpr const char* kFormatDialogue = "dialogue";
inline constexpr const char* kFormatLines = "lines";
inline constexpr const char* kFormatCSV = "csv";
inline constexpr const char* kFormatSubRip = "srt";
// The speaker of everything nobody is named for.
inline constexpr const char* kNarrator = "Narrator";
// A bound on what one call may make the database and the queue hold.
inline constexpr std::size_t kMaxScriptLines = 100000;

struct ScriptLine {
    int index = 0;  // 1-based, in speaking order
    std::string speaker;
    std::string text;
    // SubRip only: the cue, in seconds.
    std::optional<double> start;
    std::optional<double> end;
};

struct ParsedScript {
    std::string format{};  // one of the kFormat texts
    std::vector<ScriptLine> lines{};
    // In order of first appearance, spelled as first written.
    std::vector<std::string> speakers{};
    std::vector<std::string> warnings{};
};

// Keys "index", "speaker", "text", "start", "end" (null outside SubRip).
void to_json(nlohmann::json& j, const ScriptLine& l);
// Keys "lines", "speakers", "warnings" (never null) and "format".
void to_json(nlohmann::json& j, const ParsedScript& s);

// format: "dialogue", "lines", "csv", "srt", a file name whose extension names one of them
// (".txt" reads as dialogue), or "" to decide by the content (a SubRip timing line makes it
// SubRip, a header with a "text" column and a comma makes it CSV, anything else is dialogue).
// Errors name the line: "line 12: cue time '00:01:xx,000' is not a time".
Result<ParsedScript> ParseScript(std::string_view text, std::string_view format);

// The format a name or format text stands for; "" when it is to be decided by the content.
Result<std::string> scriptFormatFor(std::string_view format);

// "HH:MM:SS,mmm" (a "." is accepted for the comma) in seconds.
std::optional<double> parseCueTime(std::string_view text);
// Seconds as "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT).
std::string formatCueTime(double seconds, char fractionSeparator);

}  // namespace orvane::service
