/*
 * Checks the stores for projects, uploaded audio and generated audio against a migrated SQLite
 * database made anew for each test. Rows go in through the repositories, or through plain SQL
 * where a test needs a NULL or a set time, and are read back as structs or as the JSON they encode
 * to. Audio of both kinds belongs to a project: it is refused without one and goes away with it.
 * So tests call addProject before they create media.
 */
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::repository {
namespace {

// Holds the database of one test. tmp is declared before db and so outlives it, as the database
// file lies in that folder.
class MediaRepos : public ::testing::Test {
protected:
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
        ASSERT_TRUE(db);
    }
    // Derives name and path from the id, so different ids do not clash on either one.
    void addProject(const std::string& id) { ASSERT_OK(projects().Create(id, "n " + id, "/w/" + id, "")); }
    Project projects() { return Project(*db); }
    testing::TempDir tmp;
    std::unique_ptr<db::Database> db;
};

// The three lists differ when empty: projects and uploaded audio give an empty list, generated
// audio an optional without a value. Callers rely on that difference, so it is fixed here.
TEST_F(MediaRepos, EmptyListsKeepTheirDocumentedShapes) {
    addProject("p");
    auto ps = Project(*db).List();
    ASSERT_OK(ps);
    EXPECT_EQ(ps->size(), 1u);
    ASSERT_OK(Project(*db).Delete("p"));
    ps = Project(*db).List();
    ASSERT_OK(ps);
    EXPECT_TRUE(ps->empty());

    // Project p was deleted above, so a new one stands in as the owner without media.
    addProject("q");
    auto audio = AudioRepository(*db).ListByProject("q");
    ASSERT_OK(audio);
    EXPECT_TRUE(audio->empty());
    auto gen = GeneratedAudio(*db).ListByProject("q", 100);
    ASSERT_OK(gen);
    EXPECT_FALSE(gen->has_value());
}

TEST_F(MediaRepos, ProjectRowsReadBackWithRFC3339TimeAndLookups) {
    Project p(*db);
    ASSERT_OK(p.Create("a", "Alpha", "/w/a", "desc"));
    auto row = p.GetByID("a");
    ASSERT_OK(row) << row.error().message();
    EXPECT_EQ(row->Name, "Alpha");
    EXPECT_EQ(row->Path, "/w/a");
    EXPECT_EQ(row->Description, "desc");
    // A time such as 2025-01-01T10:00:00Z has 20 characters, with no fraction and with Z for UTC.
    EXPECT_EQ(row->CreatedAt.size(), 20u) << row->CreatedAt;
    EXPECT_EQ(row->CreatedAt.back(), 'Z');
    EXPECT_FALSE(row->UpdatedAt.Valid);

    auto byPath = p.GetByPath("/w/a");
    ASSERT_OK(byPath);
    EXPECT_EQ(byPath->ID, "a");

    // The second lookup differs from the stored path only by its trailing slash: paths are
    // compared exactly, without being normalized.
    for (auto r : {p.GetByID("nope"), p.GetByPath("/w/a/")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "sql: no rows in result set");
        EXPECT_TRUE(r.error().is(Errc::not_found));
    }
    // The path is new, so it is the repeated id that breaks the unique constraint.
    auto dup = p.Create("a", "again", "/w/x", "");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
    EXPECT_OK(p.Delete("missing"));
}

TEST_F(MediaRepos, ProjectWithNullDescriptionFailsToRead) {
    // Leaves out description, which is then NULL. The reader takes that as an error, and a single
    // such row also fails the listing of projects.
    ASSERT_OK(db->exec("INSERT INTO projects (id, name, path) VALUES ('n', 'n', '/w/n')"));
    EXPECT_FALSE(Project(*db).GetByID("n"));
    EXPECT_FALSE(Project(*db).List());
}

TEST_F(MediaRepos, ListsAreNewestFirst) {
    addProject("p");
    AudioRepository audio(*db);
    GeneratedAudio gen(*db);
    for (int i = 0; i < 3; ++i) {
        std::string id = "a" + std::to_string(i);
        ASSERT_OK(audio.Create(id, "p", id + ".wav", "/x/" + id, 1, 2, 3));
        ASSERT_OK(gen.Create("g" + std::to_string(i), "p", std::nullopt, "", "/g", "design", std::nullopt));
        // Audio times rise with the index: a0 gets January 1 and a2 January 3.
        ASSERT_TRUE(db->exec("UPDATE audio_files SET created_at = ? WHERE id = ?",
                             {fmt::format("2025-01-0{} 10:00:00", i + 1), id}));
        // Generated audio runs the other way: g0 gets January 3 and g2 January 1. Newest first
        // thus means a2 to a0 but g0 to g2, and insertion order alone could not satisfy both.
        ASSERT_TRUE(db->exec("UPDATE generated_audio SET created_at = ? WHERE id = ?",
                             {fmt::format("2025-01-0{} 10:00:00", 3 - i), "g" + std::to_string(i)}));
    }
    auto a = audio.ListByProject("p");
    ASSERT_OK(a);
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0].ID, "a2");
    EXPECT_EQ((*a)[2].ID, "a0");
    // The limit cuts after sorting, so it drops g2, the oldest.
    auto g = gen.ListByProject("p", 2);
    ASSERT_TRUE(g && g->has_value());
    ASSERT_EQ((*g)->size(), 2u);
    EXPECT_EQ((**g)[0].ID, "g0");
    EXPECT_EQ((**g)[1].ID, "g1");
}

// Rows made within one second come back newest first by insertion, not in whatever order the
// database happens to return ties. The ids are inserted out of their sort order on purpose.
TEST_F(MediaRepos, RowsOfOneSecondAreNewestFirstByInsertion) {
    const std::vector<std::string> inserted = {"m", "z", "a", "k"};
    const std::vector<std::string> newestFirst = {"k", "a", "z", "m"};
    AudioRepository audio(*db);
    GeneratedAudio gen(*db);
    addProject("p");
    for (const auto& id : inserted) {
        // Projects are tested with the same ids behind a "p", as in "pm" and "pz", next to the
        // plain "p" that owns the media.
        addProject("p" + id);
        ASSERT_OK(audio.Create(id, "p", id + ".wav", "/x/" + id, 1, 2, 3));
        ASSERT_OK(gen.Create(id, "p", std::nullopt, "", "/g", "design", std::nullopt));
    }
    // Run once all rows are in, it gives them the same time, so that nothing but insertion order
    // can decide.
    for (const char* table : {"projects", "audio_files", "generated_audio"})
        ASSERT_OK(db->exec(std::string("UPDATE ") + table + " SET created_at = '2025-01-01 10:00:00'"));

    auto projectList = projects().List();
    ASSERT_OK(projectList);
    std::vector<std::string> ids;
    // Skips the owner and removes the prefix, so "pk" becomes "k" and one expected order serves
    // all three tables.
    for (const auto& p : *projectList)
        if (p.ID != "p") ids.push_back(p.ID.substr(1));
    EXPECT_EQ(ids, newestFirst);
    auto audioList = audio.ListByProject("p");
    ASSERT_OK(audioList);
    ids.clear();
    for (const auto& a : *audioList) ids.push_back(a.ID);
    EXPECT_EQ(ids, newestFirst);
    auto genList = gen.ListByProject("p", 10);
    ASSERT_TRUE(genList && genList->has_value());
    ids.clear();
    for (const auto& g : **genList) ids.push_back(g.ID);
    EXPECT_EQ(ids, newestFirst);
}

TEST_F(MediaRepos, AudioNullMetadataReadsAsZerosAndEncodesWithDeclaredKeys) {
    addProject("p");
    // Duration, sample rate and channels are left out and so are NULL. Unlike a project's missing
    // description, they read as zero.
    ASSERT_OK(db->exec("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('a', 'p', 'f.mp3', '/f')"));
    auto a = AudioRepository(*db).GetByID("a");
    ASSERT_OK(a) << a.error().message();
    // Compares the whole object, so an extra, missing or renamed key fails as well.
    EXPECT_EQ(nlohmann::json(*a), nlohmann::json::parse(R"({"id":"a","project_id":"p","filename":"f.mp3",
        "path":"/f","duration":0.0,"sample_rate":0,"channels":0})"));
    auto missing = AudioRepository(*db).GetByID("zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
    auto orphan = AudioRepository(*db).Create("b", "no-project", "f", "/f", 0, 0, 0);
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos) << orphan.error().message();
}

TEST_F(MediaRepos, GeneratedOptionalFieldsAndFieldNameEncoding) {
    addProject("p");
    GeneratedAudio gen(*db);
    // Job, model and prompt are absent while the title is an empty string. The first three must
    // encode with Valid false, the title with Valid true and empty text.
    ASSERT_OK(gen.Create("g", "p", std::nullopt, "", "/out.wav", "qwen_design", std::nullopt));
    auto g = gen.GetByID("g");
    ASSERT_OK(g) << g.error().message();
    nlohmann::json j = *g;
    EXPECT_EQ(j["JobID"], nlohmann::json::parse(R"({"String":"","Valid":false})"));
    EXPECT_EQ(j["ModelUsed"]["Valid"], false);
    EXPECT_EQ(j["TextPrompt"]["Valid"], false);
    EXPECT_EQ(j["Title"], nlohmann::json::parse(R"({"String":"","Valid":true})"));
    EXPECT_EQ(j["GenerationType"]["String"], "qwen_design");
    EXPECT_EQ(j["OutputPath"], "/out.wav");
    ASSERT_TRUE(j["CreatedAt"].is_string());
    EXPECT_EQ(j["CreatedAt"].get<std::string>().back(), 'Z');
    // Fixes the number of encoded keys, so adding a field to the struct's JSON has to be matched
    // here.
    EXPECT_EQ(j.size(), 9u);

    // The last argument, left out in the first call, is the text that comes back as TextPrompt.
    ASSERT_OK(gen.Create("h", "p", std::string("job-1"), "t", "/o", "qwen_custom", std::string("m"),
                         std::string("Words it speaks")));
    auto h = gen.GetByID("h");
    ASSERT_OK(h);
    EXPECT_EQ(h->JobID, NullString::of("job-1"));
    EXPECT_EQ(h->ModelUsed, NullString::of("m"));
    EXPECT_EQ(nlohmann::json(*h)["TextPrompt"], nlohmann::json::parse(R"({"String":"Words it speaks","Valid":true})"));

    auto bad = gen.Create("x", "missing", std::nullopt, "", "/o", "t", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("insert generated audio: ")) << bad.error().message();
    auto none = gen.GetByID("none");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "sql: no rows in result set");
}

// Two projects each own a file, so the test can tell a cascade from a deletion that goes too far:
// the rows of p disappear and the file of the other project stays.
TEST_F(MediaRepos, DeletingAProjectCascadesToItsMedia) {
    addProject("p");
    addProject("other");
    ASSERT_OK(AudioRepository(*db).Create("a", "p", "f", "/f", 1, 1, 1));
    ASSERT_OK(AudioRepository(*db).Create("b", "other", "f", "/f", 1, 1, 1));
    ASSERT_OK(GeneratedAudio(*db).Create("g", "p", std::nullopt, "", "/g", "t", std::nullopt));
    ASSERT_OK(Project(*db).Delete("p"));
    EXPECT_FALSE(AudioRepository(*db).GetByID("a"));
    EXPECT_FALSE(GeneratedAudio(*db).GetByID("g"));
    EXPECT_OK(AudioRepository(*db).GetByID("b"));
    // Both rows have already gone with their project; deleting a missing row still counts as
    // success.
    EXPECT_OK(AudioRepository(*db).Delete("a"));
    EXPECT_OK(GeneratedAudio(*db).Delete("g"));
}

}  // namespace
}  // namespace orvane::repository
