// What a project leaves behind: the chunks its jobs kept for a retry go with it, and the
// application's own folders beside the projects (development mode) never become projects.

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/components.h"
#include "jobs/handlers/speech_scratch.h"
#include "support/migrated_db.h"
#include "support/testing.h"

using namespace orvane;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The facade over real components; in the development layout the data root is the workspace.
struct Facade {
    explicit Facade(bool devLayout = false) : devLayout(devLayout) { bindOperations(app, sh->bindings()); }
    bool devLayout;
    TempDir dir;
    Environment env = [this] {
        Environment e;
        e.IsDev = devLayout;
        e.DataRoot = dir.path();
        e.InstallRoot = dir.file("runtime");
        e.WorkspaceRoot = devLayout ? dir.path() : dir.file("workspace");
        e.RepoAIRoot = dir.file("ai");
        return e;
    }();
    std::unique_ptr<db::Database> db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    Components components{env, *db, workspace};
    std::unique_ptr<shell::Shell> sh = shell::makeShell(shell::ShellMode::browser);
    jobs::FrontendPublisher jobPublisher{sh.get()};
    App app = makeApp(components, *sh, jobPublisher);

    Result<json> call(const std::string& name, json args = json::array()) { return sh->bindings().call(name, args); }
    std::string scratchOf(const std::string& jobID) const {
        return jobs::handlers::scratchFolder(components.machinery.jobContext.ScratchRoot, jobID);
    }
    // A failed long generation of the project that kept a chunk for its retry.
    std::string failedJobWithChunks(const std::optional<std::string>& project) {
        auto id = components.machinery.queueService.Enqueue(project, "qwen_design", {{"text", "long"}});
        EXPECT_TRUE(id) << id.error().message();
        EXPECT_TRUE(db->exec("UPDATE jobs SET status = 'failed' WHERE id = ?", {*id}));
        fs::create_directories(scratchOf(*id));
        writeFile(joinPath(scratchOf(*id), "0123456789abcdef.wav"), "RIFF");
        return *id;
    }
};

TEST(ProjectLeftovers, DeletingAProjectRemovesItsJobsChunks) {
    Facade f;
    auto made = f.call("CreateProject", json::array({"Audiobook", ""}));
    ASSERT_TRUE(made) << made.error().message();
    auto other = f.call("CreateProject", json::array({"Podcast", ""}));
    ASSERT_TRUE(other) << other.error().message();
    std::string project = (*made)["id"], kept = (*other)["id"];

    std::string first = f.failedJobWithChunks(project), second = f.failedJobWithChunks(project);
    // A retry took over the second one's chunks: they belong to the project all the same.
    auto retry = f.call("RetryJob", json::array({second}));
    ASSERT_TRUE(retry) << retry.error().message();
    std::string retried = retry->get<std::string>();
    ASSERT_TRUE(fs::exists(f.scratchOf(retried)));
    ASSERT_TRUE(f.db->exec("UPDATE jobs SET status = 'failed' WHERE id = ?", {retried}));
    std::string elsewhere = f.failedJobWithChunks(kept), unowned = f.failedJobWithChunks(std::nullopt);

    auto deleted = f.call("DeleteProject", json::array({project}));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(fs::exists(f.scratchOf(first)));
    EXPECT_FALSE(fs::exists(f.scratchOf(retried)));
    EXPECT_TRUE(fs::exists(f.scratchOf(elsewhere)));
    EXPECT_TRUE(fs::exists(f.scratchOf(unowned)));
    EXPECT_TRUE(fs::is_directory(f.components.machinery.jobContext.ScratchRoot));
}

// Development mode keeps the database, the runtime, the chunks and the voices beside the
// project folders; the start-up registration of unknown folders passes them over.
TEST(ProjectLeftovers, TheApplicationsFoldersAreNoProjects) {
    Facade f(/*devLayout=*/true);
    f.failedJobWithChunks(std::nullopt);
    for (const char* folder : {"runtime/services", "voices"}) fs::create_directories(f.dir.file(folder));
    fs::create_directories(f.dir.file("recovered/audio"));
    f.components.prepare();

    auto listed = f.call("ListProjects");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["id"], "recovered");
}

}  // namespace
