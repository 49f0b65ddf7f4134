#pragma once
// Reading "backup.sql". The file comes from outside (an archive the user picked), so it is never
// handed to SQLite as SQL: each statement must have the exact shape the export writes, and its
// values are bound as parameters.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::service {

// Statements at every ";" outside a single-quoted string ("''" inside one is a quote), trimmed,
// empty ones dropped, in file order.
std::vector<std::string> splitStatements(std::string_view sql);

// INSERT INTO table (column,...) VALUES (value,...) where each value is NULL, a single-quoted
// string or a plain number. Keywords in any case, blanks free.
struct InsertStatement {
    std::string text;  // as in the file, trimmed
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> values;  // nullopt: NULL
};

// Error: "statement refused: <reason>".
Result<InsertStatement> parseInsert(std::string_view statement);

// The columns each importable table has, by table name.
using ColumnSets = std::map<std::string, std::set<std::string>>;

// Every statement of a dump, each checked against the shape the export writes: an INSERT into
// a table of known, with known columns each named once, whose row belongs to projectID, and
// exactly one projects row in all. A row belongs by its "id" (projects) or "project_id"
// (audio_files, generated_audio, storylines), or through earlier rows of the same dump: a
// track's "storyline_id" names a storyline row before it, a clip's "track_id" a track row
// before it, and its "audio_id" and "generated_id", unless NULL, an audio_files and a
// generated_audio row before it; a chunk_quality row's "job_id" is the job_id of a
// generated_audio row before it. The first refusal stops the check ("statement refused:
// <reason>").
Result<std::vector<InsertStatement>> acceptDump(std::string_view dump, const std::string& projectID,
                                                const ColumnSets& known);

// The text form of a value inside quotes: each "'" doubled.
std::string escape(std::string_view value);

}  // namespace orvane::service
