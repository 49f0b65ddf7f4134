#pragma once
// A claimed job in memory, decoded from its row.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/job_repository.h"

namespace orvane::jobs {

inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";

inline constexpr const char* kTypeQwenGenerate = "qwen_generate";
inline constexpr const char* kTypeQwenDesign = "qwen_design";
inline constexpr const char* kTypeQwenCustom = "qwen_custom";

struct Job {
    std::string ID;
    std::optional<std::string> ProjectID;
    std::string Type;
    // Always a JSON object; empty when the stored text was empty.
    nlohmann::json Payload = nlohmann::json::object();
};

// Fails with "unmarshal job payload: ..." when the stored text is not a JSON object.
Result<Job> FromRecord(const repository::JobRecord& record);

}  // namespace orvane::jobs
