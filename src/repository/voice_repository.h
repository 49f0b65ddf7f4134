#pragma once
// SQL over the voices table: the user's voices, kept outside every project.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "db/database.h"

namespace orvane::repository {

// A file of the voice's own folder that a clone speaks from.
struct VoiceReference {
    std::string File;  // a plain file name inside the voice's folder
    double Duration = 0;
    bool operator==(const VoiceReference&) const = default;
};

struct VoiceRecord {
    std::string ID;
    std::string Name;
    std::string Mode;  // "clone", "design" or "custom"
    std::string Language;
    std::string RefText;
    std::vector<VoiceReference> References;
    std::string Description;
    std::string Speaker;
    std::string Instruction;
    std::string Note;
    std::vector<std::string> Tags;
    std::optional<std::string> SampleFile;    // a plain file name inside the voice's folder
    std::optional<std::string> PreviewJobID;  // the job whose take becomes the sample, while it runs
    Time CreatedAt;
    Time UpdatedAt;
};

class VoiceRepository {
public:
    explicit VoiceRepository(db::Database& db) : db_(db) {}

    // A second voice whose name differs only in case is refused by the table's unique index.
    Status Create(const VoiceRecord& v);
    static Status Insert(db::Conn& c, const VoiceRecord& v);
    // Ordered by name, whatever its case.
    Result<std::vector<VoiceRecord>> List();
    // errors::notFound() when there is no such row.
    Result<VoiceRecord> GetByID(const std::string& id);
    static Result<VoiceRecord> GetByID(db::Conn& c, const std::string& id);
    // The voice of that name, compared without case.
    Result<std::optional<VoiceRecord>> FindByName(const std::string& name);
    // Stores name, language, ref_text, description, speaker, instruction, note and tags, and
    // the time of the change.
    Status Update(const VoiceRecord& v);
    // The sample's file name, and no preview pending any longer.
    Status SetSample(const std::string& id, const std::string& file);
    Status SetPreviewJob(const std::string& id, const std::optional<std::string>& jobID);
    // The voice waiting for the take of this job, if any.
    Result<std::optional<std::string>> VoiceOfPreviewJob(const std::string& jobID);
    Status Delete(const std::string& id);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
