/*
 * Tests the storyline repository on a migrated SQLite file, covering how storylines, tracks and
 * clips are created, listed, moved, looked up and deleted. The fixture seeds one project, one
 * recording, one generated file and one storyline, and the tests build tracks and clips on top of
 * these. List results have two layers, a read that may fail around an optional that is absent when
 * there are no rows, so the checks unwrap both. Raw SQL is used where a test needs a state the
 * repository does not produce itself, such as equal timestamps or a deleted recording.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/migrations.h"
#include "repository/storyline_repository.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::repository {
namespace {

class StorylineRepo : public ::testing::Test {
protected:
    // The order follows the foreign keys: the project comes first, since the other rows refer to
    // it. Tests that list or count storylines must reckon with "s", which exists from the start.
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
        ASSERT_TRUE(db);
        repo = std::make_unique<StorylineRepository>(*db);
        sql("INSERT INTO projects (id, name, path) VALUES ('p', 'P', '/w/p')");
        sql("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('a1', 'p', 'take1.wav', '/w/p/a.wav')");
        // The title is NULL on purpose: the lookup test needs a row that exists but has no title
        // to return.
        sql("INSERT INTO generated_audio (id, project_id, title, output_path) VALUES ('g1', 'p', NULL, 'gen/g.wav')");
        ASSERT_OK(repo->CreateStoryline("s", "p", "Story"));
    }
    void sql(const std::string& s) { ASSERT_OK(db->exec(s)) << s; }
    // A table name cannot be bound as a parameter, hence the concatenation; pass literal table
    // names.
    long long count(const std::string& table) { return *db->queryRow("SELECT COUNT(*) FROM " + table)->int64(0); }

    // Members are destroyed in reverse order: the repository goes first, then the database it was
    // built on, then the folder.
    testing::TempDir tmp;
    std::unique_ptr<db::Database> db;
    std::unique_ptr<StorylineRepository> repo;
};

TEST_F(StorylineRepo, TracksListByPositionAndEmptyListsAreAbsent) {
    auto none = repo->ListTracks("s");
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
    // Created as 2, 0, 1, so a list in insertion order would fail the loop below.
    ASSERT_OK(repo->CreateTrack("t2", "s", 2));
    ASSERT_OK(repo->CreateTrack("t0", "s", 0));
    ASSERT_OK(repo->CreateTrack("t1", "s", 1));
    auto tracks = repo->ListTracks("s");
    ASSERT_TRUE(tracks && tracks->has_value());
    ASSERT_EQ((*tracks)->size(), 3u);
    for (long long i = 0; i < 3; ++i) {
        EXPECT_EQ((**tracks)[i].ID, "t" + std::to_string(i));
        EXPECT_EQ((**tracks)[i].Position, i);
        EXPECT_FALSE((**tracks)[i].Muted);
    }
    auto clips = repo->ListClips("t0");
    ASSERT_OK(clips);
    EXPECT_FALSE(clips->has_value());
    // An unknown project looks the same as one without storylines: an absent list, not an error.
    auto lists = repo->ListByProject("nobody");
    ASSERT_OK(lists);
    EXPECT_FALSE(lists->has_value());
}

// Storylines made within one second: newest first by insertion; tracks of one position (rows
// from before positions were unique) in insertion order.
TEST_F(StorylineRepo, TiesFollowInsertionOrder) {
    // The ids m, z, a are in neither rising nor falling order, so sorting by id cannot pass for
    // insertion order. The expected a, z, m, s is the reverse of insertion, with the fixture's "s"
    // as the oldest.
    for (const char* id : {"m", "z", "a"}) ASSERT_OK(repo->CreateStoryline(id, "p", id));
    sql("UPDATE storylines SET created_at = '2025-01-01 10:00:00'");
    auto list = repo->ListByProject("p");
    ASSERT_TRUE(list && list->has_value());
    std::vector<std::string> ids;
    for (const auto& st : **list) ids.push_back(st.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "z", "m", "s"}));

    // Three tracks share position 4. Ties among tracks run oldest first, the opposite of the
    // storylines above.
    for (const char* id : {"tm", "tz", "ta"}) ASSERT_OK(repo->CreateTrack(id, "s", 4));
    auto tracks = repo->ListTracks("s");
    ASSERT_TRUE(tracks && tracks->has_value());
    ids.clear();
    for (const auto& t : **tracks) ids.push_back(t.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"tm", "tz", "ta"}));
}

TEST_F(StorylineRepo, ClipsKeepOptionalIdsAndMoveAcrossStorylines) {
    ASSERT_OK(repo->CreateTrack("t", "s", 0));
    ASSERT_OK(repo->CreateClip("c-audio", "t", "a1", std::nullopt, 1.5, 3));
    ASSERT_OK(repo->CreateClip("c-none", "t", std::nullopt, std::nullopt, 0, 0));
    auto clips = repo->ListClips("t");
    ASSERT_TRUE(clips && clips->has_value());
    ASSERT_EQ((*clips)->size(), 2u);
    // The iterator is dereferenced without a check against end(), so ask for ids that were created
    // above.
    auto find = [&](const std::string& id) {
        return *std::find_if((*clips)->begin(), (*clips)->end(), [&](auto& c) { return c.ID == id; });
    };
    EXPECT_EQ(find("c-audio").AudioID, "a1");
    EXPECT_FALSE(find("c-audio").GeneratedID);
    EXPECT_DOUBLE_EQ(find("c-audio").Start, 1.5);
    EXPECT_DOUBLE_EQ(find("c-audio").Duration, 3);
    EXPECT_FALSE(find("c-none").AudioID);
    EXPECT_FALSE(find("c-none").GeneratedID);

    // Only the target track's existence is enforced.
    ASSERT_OK(repo->CreateStoryline("s2", "p", "Other"));
    ASSERT_OK(repo->CreateTrack("u", "s2", 0));
    // Track "u" belongs to storyline s2 while the clip starts out in s; one call changes both its
    // track and its start.
    ASSERT_OK(repo->UpdateClipTrackAndPosition("c-audio", "u", 7.25));
    auto moved = repo->ListClips("u");
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_DOUBLE_EQ((**moved)[0].Start, 7.25);
    // This call changes the start alone: the clip is still found on track "u" afterwards.
    ASSERT_OK(repo->UpdateClipPosition("c-audio", 9));
    EXPECT_DOUBLE_EQ((**repo->ListClips("u"))[0].Start, 9);
    EXPECT_FALSE(repo->UpdateClipTrackAndPosition("c-audio", "missing", 1));
    EXPECT_OK(repo->UpdateClipPosition("no-such-clip", 1));  // changes nothing, succeeds
    EXPECT_FALSE(repo->CreateClip("c-x", "missing", std::nullopt, std::nullopt, 0, 1));
}

// Scripts move the clips after a line that changed length, possibly many at once, and never
// before the start of the storyline.
TEST_F(StorylineRepo, ClipsMoveTogetherAndStopAtZero) {
    ASSERT_OK(repo->CreateTrack("t", "s", 0));
    const std::vector<std::pair<std::string, double>> clips = {{"c1", 0.5}, {"c2", 4}, {"c3", 9}};
    for (const auto& [id, start] : clips) ASSERT_OK(repo->CreateClip(id, "t", std::nullopt, "g1", start, 1));
    // c2 goes from 4 to 5.5 and c3 from 9 to 10.5, while c1 is not named and keeps 0.5. The id
    // "gone" matches no clip and does not fail the call.
    ASSERT_OK(repo->MoveClips({"c2", "c3", "gone"}, 1.5));
    // An empty id list must mean no clips. If it meant all of them, the starts below would be off
    // by 100.
    ASSERT_OK(repo->MoveClips({}, 100));
    std::vector<double> expected = {0.5, 5.5, 10.5};
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto clip = repo->GetClip(clips[i].first);
        ASSERT_OK(clip);
        EXPECT_DOUBLE_EQ(clip->Start, expected[i]) << clips[i].first;
        EXPECT_EQ(clip->GeneratedID, "g1");
    }
    // Clips are clamped one by one: c1 would land at 0.5 - 2 = -1.5 and stops at 0, while c3 still
    // moves the full distance from 10.5 to 8.5. The gap between them is therefore not kept.
    ASSERT_OK(repo->MoveClips({"c1", "c3"}, -2));
    EXPECT_DOUBLE_EQ(repo->GetClip("c1")->Start, 0);
    EXPECT_DOUBLE_EQ(repo->GetClip("c3")->Start, 8.5);

    // More ids in one call than SQLite would take as separate parameters.
    std::vector<std::string> many;
    for (int i = 0; i < 40000; ++i) many.push_back("x" + std::to_string(i));
    // The one real clip comes last of 40001 ids, so its move from 5.5 to 6.5 shows that the end of
    // the list is reached.
    many.push_back("c2");
    ASSERT_OK(repo->MoveClips(many, 1));
    EXPECT_DOUBLE_EQ(repo->GetClip("c2")->Start, 6.5);

    auto missing = repo->GetClip("gone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Errc::not_found));
    // The existence checks report absence as the value false, unlike GetClip, which returns a
    // not_found error.
    EXPECT_EQ(*repo->TrackExists("t"), true);
    EXPECT_EQ(*repo->TrackExists("u"), false);
    EXPECT_EQ(*repo->StorylineExists("s"), true);
    EXPECT_EQ(*repo->StorylineExists("nope"), false);
}

TEST_F(StorylineRepo, DeletesCascadeAndAudioDeletionNullsTheReference) {
    ASSERT_OK(repo->CreateTrack("t", "s", 0));
    ASSERT_OK(repo->CreateClip("c1", "t", "a1", std::nullopt, 0, 1));
    ASSERT_OK(repo->CreateClip("c2", "t", std::nullopt, "g1", 0, 1));
    // The recording is deleted with plain SQL, so it is the database schema that clears the clip's
    // reference and not repository code.
    sql("DELETE FROM audio_files WHERE id = 'a1'");
    auto clips = repo->ListClips("t");
    ASSERT_TRUE(clips && clips->has_value());
    ASSERT_EQ((*clips)->size(), 2u);
    auto c1 = std::find_if((*clips)->begin(), (*clips)->end(), [](const auto& c) { return c.ID == "c1"; });
    ASSERT_NE(c1, (*clips)->end()) << "the clip outlives its audio";
    EXPECT_FALSE(c1->AudioID);
    auto title = repo->GetAudioTitle("a1");
    ASSERT_FALSE(title);
    EXPECT_TRUE(title.error().is(Errc::not_found));

    ASSERT_OK(repo->DeleteTrack("t"));
    EXPECT_EQ(count("storyline_clips"), 0);
    // The id "t" can be used again once its track is deleted. The storyline deletion below then
    // has to cascade through two levels, to the track and on to its clip.
    ASSERT_OK(repo->CreateTrack("t", "s", 0));
    ASSERT_OK(repo->CreateClip("c3", "t", std::nullopt, "g1", 0, 1));
    ASSERT_OK(repo->DeleteStoryline("s"));
    EXPECT_EQ(count("storylines"), 0);
    EXPECT_EQ(count("storyline_tracks"), 0);
    EXPECT_EQ(count("storyline_clips"), 0);
    auto gone = repo->GetStoryline("s");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "sql: no rows in result set");
}

TEST_F(StorylineRepo, LookupsReturnStoredTextsOrTheReadError) {
    // The title of a recording is its filename; GetAudioTitle returns what the fixture stored
    // there.
    EXPECT_EQ(*repo->GetAudioTitle("a1"), "take1.wav");
    EXPECT_EQ(*repo->GetAudioPath("a1"), "/w/p/a.wav");
    EXPECT_EQ(*repo->GetGeneratedPath("g1"), "gen/g.wav");
    EXPECT_EQ(*repo->GetProjectPath("p"), "/w/p");
    // A NULL title is a read error, not an empty text, so a caller must handle failure even when
    // the row exists.
    EXPECT_FALSE(repo->GetGeneratedTitle("g1"));  // NULL title
    EXPECT_FALSE(repo->GetProjectPath("nope"));

    auto s = repo->GetStoryline("s");
    ASSERT_OK(s);
    EXPECT_EQ(s->ProjectID, "p");
    EXPECT_EQ(s->Name, "Story");
    // Newest first by created_at.
    sql("UPDATE storylines SET created_at = '2020-01-01 00:00:00' WHERE id = 's'");
    ASSERT_OK(repo->CreateStoryline("s-new", "p", "Newer"));
    auto list = repo->ListByProject("p");
    ASSERT_TRUE(list && list->has_value());
    ASSERT_EQ((*list)->size(), 2u);
    EXPECT_EQ((**list)[0].ID, "s-new");
    EXPECT_EQ((**list)[1].ID, "s");
}

}  // namespace
}  // namespace orvane::repository
