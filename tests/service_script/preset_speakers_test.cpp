// The back-end keeps its own list of the custom-voice model's preset speakers to check a script's
// cast; the views offer theirs from frontend/src/lib/presetSpeakers.json. Every speaker the views
// offer must be accepted, and stored under the spelling the views show.

#include <gtest/gtest.h>

#include <string>

#include "jobs/events/publisher.h"
#include "jobs/job_control.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "repository/project_repository.h"
#include "service/queue.h"
#include "service/script_service.h"
#include "service/storyline_service.h"
#include "support/migrated_db.h"
#include "support/testing.h"
#include "system/workspace.h"

namespace orvane::service {
namespace {

using json = nlohmann::json;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(PresetSpeakers, EverySpeakerTheViewsOfferIsACastVoice) {
    auto listed = json::parse(testing::readFile(ORVANE_SOURCE_DIR "/frontend/src/lib/presetSpeakers.json"));
    const auto& speakers = listed.at("speakers");
    ASSERT_FALSE(speakers.empty());

    testing::TempDir dir;
    auto db = testing::openMigratedDatabase(dir.file("orvane.db"));
    ASSERT_TRUE(db);
    repository::ScriptRepository scripts{*db};
    repository::Settings settings{*db};
    repository::StorylineRepository storylineRepo{*db};
    repository::Job jobRepo{*db};
    repository::JobLog jobLogRepo{*db};
    repository::Project projects{*db};
    jobs::JobControl controls;
    Queue queue{jobRepo, jobLogRepo, controls};
    StorylineService storylines{storylineRepo};
    Workspace workspace = Workspace::NewWorkspace(dir.file("workspace"));
    jobs::JobEventFanout jobEvents;
    ScriptService service{scripts, settings, storylines, queue, workspace, jobEvents};

    ASSERT_OK(projects.Create("p1", "Station", dir.file("workspace/p1"), ""));
    auto script = service.CreateScript("p1", "Morning", "Anna: Good morning.\n", "");
    ASSERT_OK(script);

    for (const auto& speaker : speakers) {
        auto name = speaker.at("name").get<std::string>();
        SCOPED_TRACE(name);
        // Sent in other capitals, so that the stored name is the back-end's own spelling.
        ASSERT_OK(service.SetScriptVoice(script->ID, "Anna", {{"mode", "custom"}, {"speaker", lower(name)}}));
        auto stored = service.GetScript(script->ID);
        ASSERT_OK(stored);
        EXPECT_EQ(stored->Voices.at("Anna").at("speaker"), name);
    }
    EXPECT_ERROR(service.SetScriptVoice(script->ID, "Anna", {{"mode", "custom"}, {"speaker", "Nobody"}}),
                 "unknown preset speaker 'Nobody'");
}

}  // namespace
}  // namespace orvane::service
