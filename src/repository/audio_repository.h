#pragma once
// SQL over the audio_files table (a project's dataset recordings).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

struct AudioRecord {
    std::string ID;
    std::string ProjectID;
    std::string Filename;
    std::string Path;
    double Duration = 0;  // seconds; NULL reads as 0
    std::int64_t SampleRate = 0;
    std::int64_t Channels = 0;
};

// {"id","project_id","filename","path","duration","sample_rate","channels"}
void to_json(nlohmann::json& j, const AudioRecord& r);

class AudioRepository {
public:
    explicit AudioRepository(db::Database& db) : db_(db) {}

    Status Create(const std::string& id, const std::string& projectID, const std::string& filename,
                  const std::string& path, double duration, std::int64_t sampleRate, std::int64_t channels);
    // Newest first, the later insert first within one second; empty (never absent) without rows.
    Result<std::vector<AudioRecord>> ListByProject(const std::string& projectID);
    // errors::notFound() when there is no such row.
    Result<AudioRecord> GetByID(const std::string& id);
    Status Delete(const std::string& id);

    // Reads every row of the project as ListByProject and GetByID do, on a connection the
    // caller holds (an import's check before it commits).
    static Status ReadBackProject(db::Conn& c, const std::string& projectID);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
