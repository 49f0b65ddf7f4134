#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/components.h"
#include "app/lifecycle.h"
#include "service_engine/engine_rig.h"
#include "support/migrated_db.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
using orvane::testing::TempDir;

namespace {

// A job handler that does not look at its cancellation for a while.
class Stubborn : public jobs::JobHandler {
public:
    explicit Stubborn(std::chrono::milliseconds d) : d_(d) {}
    Status Handle(const Context&, jobs::JobContext&, const jobs::Job&) override {
        started = true;
        std::this_thread::sleep_for(d_);
        return {};
    }
    std::string Type() const override { return "stubborn"; }
    std::atomic<bool> started{false};

private:
    std::chrono::milliseconds d_;
};

// The components and the facade over a fresh folder; installed says whether a runtime (with no
// plugin) is already installed.
struct Rig {
    TempDir dir;
    Environment env = [this] {
        Environment e;
        e.DataRoot = dir.path();
        e.InstallRoot = dir.file("runtime");
        e.WorkspaceRoot = dir.file("workspace");
        e.RepoAIRoot = dir.file("ai");
        return e;
    }();
    std::unique_ptr<db::Database> db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    Stubborn handler;
    Components components;
    std::unique_ptr<shell::Shell> sh = shell::makeShell(shell::ShellMode::browser);
    jobs::FrontendPublisher jobPublisher{sh.get()};
    App app = makeApp(components, *sh, jobPublisher);

    Rig(bool installed, std::chrono::milliseconds handlerTime)
        : handler(handlerTime), components(env, *db, workspace, options(handler)) {
        if (installed) {
            std::filesystem::create_directories(env.InstallRoot);
            orvane::testing::writeFile(env.InstallRoot + "/runtime_manifest.json",
                                       R"({"install_root": ")" + env.InstallRoot + R"(", "plugins": {}})");
        }
    }
    static ComponentOptions options(Stubborn& h) {
        ComponentOptions o;
        o.extraHandlers["stubborn"] = &h;
        return o;
    }
    std::string queueJob() {
        EXPECT_TRUE(components.stores.jobRepo.Create("job-1", std::nullopt, "stubborn", nlohmann::json::object()));
        components.machinery.scheduler.Wake();
        return "job-1";
    }
    std::string status(const std::string& id) { return components.stores.jobRepo.GetByID(id)->State; }
};

}  // namespace

// Without an installed runtime queued jobs wait, and say why, until a service has started.
TEST(Lifecycle, FailedInstallHoldsJobsUntilAServiceStarts) {
    Rig rig(false, 0ms);
    Lifecycle lifecycle(rig.app);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    lifecycle.onStartup(ctx);
    ASSERT_TRUE(lifecycle.waitBroughtUp(30s));
    rig.queueJob();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.status("job-1"), "queued");
    EXPECT_FALSE(rig.handler.started);
    auto hold = rig.app.machinery.scheduler.HoldReason();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(hold->starts_with("AI runtime install failed: ")) << *hold;

    // The user installs what was missing and starts the services.
    std::filesystem::create_directories(rig.env.InstallRoot);
    orvane::testing::writeFile(rig.env.InstallRoot + "/runtime_manifest.json",
                               R"({"install_root": ")" + rig.env.InstallRoot + R"(", "plugins": {}})");
    ASSERT_OK(rig.app.machinery.aiEngine.Start(ctx));
    rig.app.machinery.scheduler.Wake();
    EXPECT_TRUE(orvane::testing::waitFor([&] { return rig.handler.started.load(); }, 10s));
    EXPECT_FALSE(rig.app.machinery.scheduler.HoldReason());
    lifecycle.onShutdown(ctx);
    cancel();
}

// With a runtime the scheduler runs jobs; a job that ends in time lets shutdown join everything.
TEST(Lifecycle, ShutdownJoinsTheSchedulerAfterItsJob) {
    Rig rig(true, 200ms);
    Lifecycle lifecycle(rig.app);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    lifecycle.onStartup(ctx);
    ASSERT_TRUE(lifecycle.waitBroughtUp(30s));
    rig.queueJob();
    ASSERT_TRUE(orvane::testing::waitFor([&] { return rig.handler.started.load(); }, 10s));
    lifecycle.onShutdown(ctx);  // returns: the job ended within the bound
    EXPECT_NE(rig.status("job-1"), "running");
    cancel();
}

// A job that ignores its cancellation past the bound: the process leaves at once, naming the
// thread, instead of destroying the components under it.
void shutDownUnderAStubbornJob() {
    Rig rig(true, 60s);
    Lifecycle::Options options;
    options.joinBound = 300ms;
    Lifecycle lifecycle(rig.app, options);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    lifecycle.onStartup(ctx);
    if (!lifecycle.waitBroughtUp(30s)) std::_Exit(7);
    rig.queueJob();
    if (!orvane::testing::waitFor([&] { return rig.handler.started.load(); }, 10s)) std::_Exit(8);
    lifecycle.onShutdown(ctx);
    std::_Exit(9);  // not reached: shutdown leaves the process
}

TEST(LifecycleDeathTest, ThreadPastItsBoundLeavesTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shutDownUnderAStubbornJob(), ::testing::ExitedWithCode(0),
                "shutdown: the scheduler thread did not end in time");
}
