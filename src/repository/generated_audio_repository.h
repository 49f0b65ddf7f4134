#pragma once
// SQL over the generated_audio table (speech produced by generation jobs).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

// Crosses the bridge keyed by its field names.
struct GeneratedAudioRecord {
    std::string ID;
    std::string ProjectID;
    NullString JobID;
    NullString Title;
    NullString TextPrompt;
    std::string OutputPath;
    NullString GenerationType;
    NullString ModelUsed;
    Time CreatedAt;
};

void to_json(nlohmann::json& j, const GeneratedAudioRecord& r);

class GeneratedAudio {
public:
    explicit GeneratedAudio(db::Database& db) : db_(db) {}

    // An absent job id, text or model is stored as NULL; title and generation type always as
    // text. textPrompt is the text the audio speaks. Error: "insert generated audio: <cause>".
    Status Create(const std::string& id, const std::string& projectID, const std::optional<std::string>& jobID,
                  const std::string& title, const std::string& outputPath, const std::string& generationType,
                  const std::optional<std::string>& modelUsed, const std::optional<std::string>& textPrompt = {});
    // Newest first (of one second, the later insert first), at most limit rows; nothing (not an
    // empty list) when the project has none.
    Result<std::optional<std::vector<GeneratedAudioRecord>>> ListByProject(const std::string& projectID,
                                                                           long long limit);
    // errors::notFound() when there is no such row.
    Result<GeneratedAudioRecord> GetByID(const std::string& id);
    Status Delete(const std::string& id);

    // Reads every row of the project as ListByProject and GetByID do, on a connection the
    // caller holds (an import's check before it commits).
    static Status ReadBackProject(db::Conn& c, const std::string& projectID);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
