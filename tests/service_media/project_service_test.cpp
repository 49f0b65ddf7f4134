/*
 * Tests the project service against a real workspace folder and database, with each project being
 * a row plus a folder tree. Create and delete must keep the two in step, and SyncWorkspaceProjects
 * adds rows for folders that have none. Several tests insert rows directly through projectRepo()
 * to give a project a stored path that CreateProject would not choose, then check which folders
 * DeleteProject removes, leaves alone or refuses.
 */
#include <filesystem>

#include "media_fixture.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace orvane::service::test {
namespace {

using Projects = MediaServices;

// The shared name "Same" shows that names need not be unique: id and folder are what separate
// projects, and the folder is named after the id.
TEST_F(Projects, CreateMakesFolderTreeAndRowWithDistinctIds) {
    auto a = projectService().CreateProject("Same", "d");
    auto b = projectService().CreateProject("Same", "");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ID, b->ID);
    EXPECT_EQ(a->ID.size(), 36u);
    EXPECT_EQ(a->Path, wsFile(a->ID));
    for (auto sub : {"audio/raw", "audio/processed", "generated/qwen", "metadata"})
        EXPECT_TRUE(fs::is_directory(joinPath(a->Path, sub))) << sub;
    nlohmann::json j = *a;
    EXPECT_EQ(j["description"], "d");
    EXPECT_EQ(j["created_at"].get<std::string>().back(), 'Z');
    // Pins the number of JSON keys, so adding a field to the encoded project needs a deliberate
    // change here.
    EXPECT_EQ(j.size(), 5u);

    auto list = projectService().ListProjects();
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), 2u);
    auto got = projectService().GetProject(b->ID);
    ASSERT_OK(got);
    EXPECT_EQ(got->Name, "Same");
}

TEST_F(Projects, EmptyListEncodesAsEmptyArray) {
    auto list = projectService().ListProjects();
    ASSERT_OK(list);
    // Parentheses matter here, since brace initialisation can wrap the list in a second array. An
    // empty result must encode as "[]" and not as null.
    EXPECT_EQ(nlohmann::json(*list).dump(), "[]");
}

TEST_F(Projects, UnknownIdsOnGetAndDelete) {
    auto g = projectService().GetProject("nope");
    ASSERT_FALSE(g);
    // GetProject puts its own prefix before the database text but keeps the not_found code, so
    // callers can test the code instead of the wording. DeleteProject returns the bare text.
    EXPECT_EQ(g.error().message(), "project not found: sql: no rows in result set");
    EXPECT_TRUE(g.error().is(Errc::not_found));
    auto d = projectService().DeleteProject("nope");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "sql: no rows in result set");
}

TEST_F(Projects, DeleteRemovesFolderAndCascadesRows) {
    std::string id = newProject();
    testing::writeFile(tmp.file("s.wav"), makeWav({}));
    auto up = audio().UploadAudio(id, tmp.file("s.wav"));
    ASSERT_OK(up) << up.error().message();
    // Only the row is made; g.wav is never written. The test deletes neither this row nor the
    // upload itself, so both must go with the project.
    ASSERT_TRUE(generatedRepo().Create("g", id, std::nullopt, "t", wsFile(id + "/generated/qwen/g.wav"), "qwen_design",
                                       std::nullopt));
    ASSERT_OK(projectService().DeleteProject(id));
    EXPECT_FALSE(fs::exists(wsFile(id)));
    EXPECT_FALSE(audioRepo().GetByID(up->ID));
    EXPECT_FALSE(generatedRepo().GetByID("g"));
    EXPECT_FALSE(projectRepo().GetByID(id));
}

// A folder that is already gone counts as removed, so the row can still be deleted.
TEST_F(Projects, DeleteSucceedsWhenFolderWasRemovedByHand) {
    std::string id = newProject();
    fs::remove_all(wsFile(id));
    ASSERT_OK(projectService().DeleteProject(id));
    EXPECT_FALSE(projectRepo().GetByID(id));
}

// The paths cover the workspace root in several spellings, its parent, a sibling folder and the
// filesystem root. wsFile("a/../..") climbs from workspace/a to workspace and then to tmp, so
// comparing only the start of the text would wrongly accept it.
TEST_F(Projects, DeleteRemovesOnlyFoldersInsideTheWorkspace) {
    fs::create_directories(tmp.file("outside"));
    testing::writeFile(tmp.file("outside/keep.txt"), "x");
    for (std::string path : {workspace.Root(), workspace.Root() + "/", std::string("."), std::string(""),
                             wsFile("a/../.."), tmp.path(), tmp.file("outside"), std::string("/")}) {
        // The row goes in through the repository because CreateProject picks the path itself.
        ASSERT_OK(projectRepo().Create("bad", "bad", path, ""));
        auto st = projectService().DeleteProject("bad");
        ASSERT_FALSE(st) << path;
        EXPECT_TRUE(st.error().message().starts_with("failed removing project folder: ")) << st.error().message();
        EXPECT_TRUE(fs::is_directory(workspace.Root()));
        EXPECT_OK(projectRepo().GetByID("bad")) << "row kept when the folder was not removed";
        // DeleteProject kept the row, so it is removed here to free the id "bad" for the next
        // path.
        ASSERT_OK(projectRepo().Delete("bad"));
    }
    EXPECT_TRUE(fs::exists(tmp.file("outside/keep.txt")));
}

TEST_F(Projects, SyncRegistersUnknownFoldersOnce) {
    fs::create_directories(wsFile("abc"));
    // The application's own folders, which lie in the workspace root in development mode.
    for (auto own : {"runtime", "scratch/speech", "voices"}) fs::create_directories(wsFile(own));
    // A plain file in the root must not become a project.
    testing::writeFile(wsFile("notes.txt"), "x");
    std::string known = newProject();

    ::testing::internal::CaptureStdout();
    ASSERT_OK(projectService().SyncWorkspaceProjects());
    std::string out = ::testing::internal::GetCapturedStdout();
    // Comparing the whole output proves that abc alone was registered: neither the known project
    // nor the application's folders may print a line.
    EXPECT_EQ(out, "Registering project from filesystem: abc\n");

    auto abc = projectRepo().GetByID("abc");
    ASSERT_OK(abc);
    EXPECT_EQ(abc->Name, "abc");
    EXPECT_EQ(abc->Path, wsFile("abc"));
    EXPECT_EQ(abc->Description, "Recovered project");
    for (auto own : {"runtime", "scratch", "voices"}) EXPECT_FALSE(projectRepo().GetByID(own)) << own;
    EXPECT_FALSE(projectRepo().GetByID("notes.txt"));

    ::testing::internal::CaptureStdout();
    ASSERT_OK(projectService().SyncWorkspaceProjects());
    // The second run finds abc already in the table, so it must print nothing and add no row.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    auto all = projectRepo().List();
    ASSERT_OK(all);
    // The two rows are abc and the project from newProject().
    EXPECT_EQ(all->size(), 2u);
}

// An earlier start registered the chunk folder as a project: deleting that project removes its
// row and keeps the folder, which holds the chunks of every other job.
TEST_F(Projects, DeleteKeepsTheApplicationsOwnFolders) {
    for (std::string own : {"scratch", "runtime", "voices"}) {
        SCOPED_TRACE(own);
        fs::create_directories(wsFile(own));
        testing::writeFile(wsFile(own + "/keep.wav"), "RIFF");
        // The stored path may be relative, absolute or end in a slash, and each spelling must be
        // recognised as the application's folder. Here the delete succeeds, unlike for paths
        // outside the workspace, where it fails and the row stays.
        for (std::string stored : {own, wsFile(own), wsFile(own) + "/"}) {
            ASSERT_OK(projectRepo().Create(own, own, stored, "Recovered project"));
            ASSERT_OK(projectService().DeleteProject(own));
            EXPECT_FALSE(projectRepo().GetByID(own));
            EXPECT_TRUE(fs::exists(wsFile(own + "/keep.wav"))) << stored;
        }
    }
    // A folder of that name deeper down is an ordinary project folder.
    fs::create_directories(wsFile("p/voices"));
    ASSERT_OK(projectRepo().Create("deep", "deep", wsFile("p/voices"), ""));
    ASSERT_OK(projectService().DeleteProject("deep"));
    EXPECT_FALSE(fs::exists(wsFile("p/voices")));
}

// Relies on folders being visited in name order: "a" is registered, "m" fails and "z" is never
// reached. The row for "a" stays, so one sync is not all or nothing.
TEST_F(Projects, SyncStopsAtAFailingInsertKeepingEarlierRegistrations) {
    // "m" is already the id of a project stored elsewhere, so registering folder "m" collides.
    ASSERT_OK(projectRepo().Create("m", "moved", "/elsewhere/m", ""));
    for (auto name : {"a", "m", "z"}) fs::create_directories(wsFile(name));
    ::testing::internal::CaptureStdout();
    auto st = projectService().SyncWorkspaceProjects();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("UNIQUE"), std::string::npos) << st.error().message();
    EXPECT_OK(projectRepo().GetByID("a"));
    EXPECT_FALSE(projectRepo().GetByID("z"));
}

}  // namespace
}  // namespace orvane::service::test
