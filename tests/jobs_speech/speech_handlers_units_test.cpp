// The handlers' own pure pieces of long-text generation: progress through the chunks and the
// scratch folders that keep them for a retry.

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "jobs/handlers/speech_handlers.h"
#include "jobs/handlers/speech_scratch.h"
#include "support/testing.h"
#include "system/files.h"

namespace orvane::jobs::handlers {
namespace {

namespace fs = std::filesystem;

TEST(ChunkProgress, ProportionalToCharactersAndMonotonic) {
    // One chunk holding the whole text is the plain service band.
    for (int p = 0; p <= 100; ++p) EXPECT_EQ(chunkProgressToJob(0, 40, 40, p), serviceProgressToJob(p)) << p;
    // Three chunks of 10, 30 and 60 characters.
    EXPECT_EQ(chunkProgressToJob(0, 10, 100, 0), 30);
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 0), 35);
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 50), 43);
    EXPECT_EQ(chunkProgressToJob(40, 60, 100, 100), 85);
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
    EXPECT_OK(adoptScratch(root, "nothing-here", "other"));
    EXPECT_OK(adoptScratch(root, "..", "x"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));

    fs::create_directories(root + "/stale");
    testing::writeFile(root + "/stale/b.wav", "B");
    fs::last_write_time(root + "/stale", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::create_directories(root + "/six-days");
    fs::last_write_time(root + "/six-days", fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    ASSERT_OK(removeStaleScratch(root, kScratchMaxAge));
    EXPECT_FALSE(fs::exists(root + "/stale"));
    EXPECT_TRUE(fs::exists(root + "/six-days"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));
    EXPECT_OK(removeStaleScratch(dir.file("absent"), kScratchMaxAge));

    EXPECT_EQ(Digest().add("ab").add("c").hex(), Digest().add("ab").add("c").hex());
    EXPECT_NE(Digest().add("ab").add("c").hex(), Digest().add("a").add("bc").hex());
}

}  // namespace
}  // namespace orvane::jobs::handlers
