// The back-end's preset speakers are generated at build time from the views' own list,
// frontend/src/lib/presetSpeakers.json. Read here at run time, the list proves the step worked:
// every speaker the views offer is accepted, and stored under the spelling the views show.

#include <gtest/gtest.h>

#include <string>

#include "script_rig.h"

namespace orvane::service {
namespace {

using json = nlohmann::json;
using PresetSpeakers = ScriptRig;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(PresetSpeakers, EverySpeakerTheViewsOfferIsACastVoice) {
    auto listed = json::parse(testing::readFile(ORVANE_SOURCE_DIR "/frontend/src/lib/presetSpeakers.json"));
    const auto& speakers = listed.at("speakers");
    ASSERT_FALSE(speakers.empty());

    auto script = service().CreateScript("p1", "Morning", "Anna: Good morning.\n", "");
    ASSERT_OK(script);

    for (const auto& speaker : speakers) {
        auto name = speaker.at("name").get<std::string>();
        SCOPED_TRACE(name);
        // Sent in other capitals, so that the stored name is the back-end's own spelling.
        ASSERT_OK(service().SetScriptVoice(script->ID, "Anna", {{"mode", "custom"}, {"speaker", lower(name)}}));
        auto stored = service().GetScript(script->ID);
        ASSERT_OK(stored);
        EXPECT_EQ(json(*stored)["voices"]["Anna"]["speaker"], name);
    }
    EXPECT_ERROR(service().SetScriptVoice(script->ID, "Anna", {{"mode", "custom"}, {"speaker", "Nobody"}}),
                 "unknown preset speaker 'Nobody'");
}

}  // namespace
}  // namespace orvane::service
