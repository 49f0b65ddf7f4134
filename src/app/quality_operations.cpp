/*
 * Binds the quality calls to the quality service. Reports, summaries and regenerated chunks are
 * converted to JSON here, whereas accepting a chunk returns the service's own result.
 */
#include "app/app.h"

namespace orvane {

void bindQualityOperations(App& app, shell::Bindings& b) {
    auto& quality = app.services.qualityService;
    b.bind("GetQualityReport", [&quality](std::string jobID) -> Result<nlohmann::json> {
        // The conversion happens only on success: on an error TRY leaves the lambda early, which
        // is why the return type is written out.
        return nlohmann::json(TRY(quality.GetQualityReport(jobID)));
    });
    b.bind("AcceptChunk",
           [&quality](std::string jobID, std::int64_t index) { return quality.AcceptChunk(jobID, index); });
    // Waits for the chunk's job: the page shows the call as running until the take is whole again.
    b.bind("RegenerateChunk",
           [&quality, &app](std::string jobID, std::int64_t index, std::string text) -> Result<nlohmann::json> {
               // Takes the application's context because this call blocks until the work is done,
               // unlike the lookups around it.
               return nlohmann::json(TRY(quality.RegenerateChunk(app.context(), jobID, index, text)));
           });
    b.bind("GetQualitySummaries", [&quality](std::string projectID) -> Result<nlohmann::json> {
        return nlohmann::json(TRY(quality.GetQualitySummaries(projectID)));
    });
    b.bind("GetJobQuality", [&quality](std::string jobID) -> Result<nlohmann::json> {
        return nlohmann::json(TRY(quality.GetJobQuality(jobID)));
    });
}

}  // namespace orvane
