// The handlers' own pure pieces of long-text generation: progress through the chunks, the
// scratch folders that keep them for a retry and the keys they are kept under.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "jobs/handlers/speech_handlers.h"
#include "jobs/handlers/speech_scratch.h"
#include "support/testing.h"
#include "system/files.h"

namespace orvane::jobs::handlers {
namespace {

namespace fs = std::filesystem;

// The expected figures fit a band from 30 to 85, in which a chunk advances the job by its share of
// all the characters.
TEST(ChunkProgress, ProportionalToCharactersAndMonotonic) {
    // One chunk holding the whole text is the plain service band.
    for (int p = 0; p <= 100; ++p) EXPECT_EQ(chunkProgressToJob(0, 40, 40, p), serviceProgressToJob(p)) << p;
    // Three chunks of 10, 30 and 60 characters.
    EXPECT_EQ(chunkProgressToJob(0, 10, 100, 0), 30);
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 0), 35);
    // 10 characters are done and half of 30 more, so 25 of 100: 30 + 55 * 0.25 = 43.75, given as
    // 43.
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 50), 43);
    EXPECT_EQ(chunkProgressToJob(40, 60, 100, 100), 85);
    // Kept across chunks, so the step from the end of one chunk to the start of the next is
    // checked too.
    int last = 0;
    std::size_t done = 0;
    for (std::size_t chunk : {10u, 30u, 60u}) {
        for (int p = 0; p <= 100; p += 5) {
            int now = chunkProgressToJob(done, chunk, 100, p);
            EXPECT_GE(now, last);
            last = now;
        }
        done += chunk;
    }
}

TEST(SpeechScratch, AdoptAndStaleRemoval) {
    testing::TempDir dir;
    std::string root = dir.file("scratch");
    fs::create_directories(root + "/old-job");
    testing::writeFile(root + "/old-job/a.wav", "A");
    ASSERT_OK(adoptScratch(root, "old-job", "new-job"));
    EXPECT_EQ(testing::readFile(root + "/new-job/a.wav"), "A");
    EXPECT_FALSE(fs::exists(root + "/old-job"));
    // A job with no scratch folder has nothing to hand over, and that is a success.
    EXPECT_OK(adoptScratch(root, "nothing-here", "other"));
    // The parent folder is no job's scratch: the call succeeds and moves nothing, as new-job still
    // being there shows.
    EXPECT_OK(adoptScratch(root, "..", "x"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));

    fs::create_directories(root + "/stale");
    testing::writeFile(root + "/stale/b.wav", "B");
    // Set after b.wav is written, because adding a file to a folder renews the folder's
    // modification time. Eight days and six days lie on either side of kScratchMaxAge.
    fs::last_write_time(root + "/stale", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::create_directories(root + "/six-days");
    fs::last_write_time(root + "/six-days", fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    ASSERT_OK(removeStaleScratch(root, kScratchMaxAge));
    EXPECT_FALSE(fs::exists(root + "/stale"));
    EXPECT_TRUE(fs::exists(root + "/six-days"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));
    EXPECT_OK(removeStaleScratch(dir.file("absent"), kScratchMaxAge));

    EXPECT_EQ(Digest().add("ab").add("c").hex(), Digest().add("ab").add("c").hex());
    // Both sides add the bytes "abc" in all, so the digest must also depend on where one piece
    // ends and the next begins.
    EXPECT_NE(Digest().add("ab").add("c").hex(), Digest().add("a").add("bc").hex());
}

// Two chunks share a key exactly when the service would be asked the same: a stretch's style
// counts as the instruction it joins, and not at all for a voice that takes none.
TEST(ChunkKey, SameExactlyForTheSameRequest) {
    const nlohmann::json calm = {{"instruct", "a calm narrator"}, {"language", "en"}};
    const std::string text = "It was a dark and stormy night.";
    // Takes the settings by value, so calm itself stays unchanged for the other cases.
    auto with = [](nlohmann::json settings, const char* key, nlohmann::json value) {
        settings[key] = std::move(value);
        return settings;
    };
    // Group B holds a style given apart and the same style written into the instruction: "a calm
    // narrator" with "whispering" equals "a calm narrator, whispering". Group D shows that an
    // empty instruction adds no leading comma. Group J shows that a clone's key ignores the style,
    // while K shows that its reference counts.
    struct Case {
        const char* name;
        ChunkVoice voice;
        speech::SpeechPiece piece;
        char group;  // equal keys exactly within a group
    } cases[] = {
        {"designed, plain", {kTypeQwenDesign, calm, "m1", {}}, {text, 0, ""}, 'A'},
        {"designed, plain again", {kTypeQwenDesign, calm, "m1", {}}, {text, 0, ""}, 'A'},
        {"designed, whispering", {kTypeQwenDesign, calm, "m1", {}}, {text, 0, "whispering"}, 'B'},
        {"designed, instruction written out",
         {kTypeQwenDesign, with(calm, "instruct", "a calm narrator, whispering"), "m1", {}},
         {text, 0, ""},
         'B'},
        {"designed, shouting", {kTypeQwenDesign, calm, "m1", {}}, {text, 0, "shouting"}, 'C'},
        {"designed, no instruction, whispering",
         {kTypeQwenDesign, with(calm, "instruct", ""), "m1", {}},
         {text, 0, "whispering"},
         'D'},
        {"designed, whispering as the instruction",
         {kTypeQwenDesign, with(calm, "instruct", "whispering"), "m1", {}},
         {text, 0, ""},
         'D'},
        {"designed, other text", {kTypeQwenDesign, calm, "m1", {}}, {text + " Again.", 0, ""}, 'E'},
        {"designed, other model", {kTypeQwenDesign, calm, "m2", {}}, {text, 0, ""}, 'F'},
        {"designed, other seed", {kTypeQwenDesign, with(calm, "seed", 7), "m1", {}}, {text, 0, ""}, 'G'},
        {"preset, plain", {kTypeQwenCustom, calm, "m1", {}}, {text, 0, ""}, 'H'},
        {"preset, whispering", {kTypeQwenCustom, calm, "m1", {}}, {text, 0, "whispering"}, 'I'},
        {"clone, plain", {kTypeQwenGenerate, calm, "m1", {"ref-a"}}, {text, 0, ""}, 'J'},
        {"clone, whispering", {kTypeQwenGenerate, calm, "m1", {"ref-a"}}, {text, 0, "whispering"}, 'J'},
        {"clone, other reference", {kTypeQwenGenerate, calm, "m1", {"ref-b"}}, {text, 0, ""}, 'K'},
    };
    // Two maps check both directions: keyOf holds the first key seen for each group, and caseOf
    // the case that first produced each key.
    std::map<char, std::string> keyOf;
    std::map<std::string, std::string> caseOf;
    for (const auto& c : cases) {
        const std::string key = chunkKey(c.voice, c.piece);
        if (auto [it, fresh] = keyOf.emplace(c.group, key); !fresh) {
            EXPECT_EQ(key, it->second) << c.name;
            // A later member of a group must not reach caseOf, where its own group's key would
            // look like a clash.
            continue;
        }
        // Reached once per group. If the first case of B had the key of A, the insertion would
        // fail and the message would name both cases.
        auto [other, fresh] = caseOf.emplace(key, c.name);
        EXPECT_TRUE(fresh) << c.name << " has the key of " << other->second;
    }
}

}  // namespace
}  // namespace orvane::jobs::handlers
