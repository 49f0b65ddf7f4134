/*
 * Checks which folders Environment::Resolve chooses from the variables, the mode and an explicit
 * option, what happens when they cannot be made, and how Workspace lays out projects beneath its
 * root. Variables, the current folder and the umask belong to the whole process, so the tests
 * change them through scoped objects or restore them by hand. The scoped objects are destroyed in
 * reverse order, which puts the variables back before the temp folder goes.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"
#include "system/environment.h"
#include "system/workspace.h"

using namespace orvane;
namespace tu = orvane::testing;
namespace fs = std::filesystem;

namespace {

// Runs in a temp folder so that the relative development folders land there.
class InTempDir {
public:
    InTempDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
    // Leaves the folder before dir_ deletes it: this body runs ahead of the members' destructors.
    ~InTempDir() { fs::current_path(old_); }
    const tu::TempDir& dir() const { return dir_; }

private:
    tu::TempDir dir_;
    fs::path old_;
};

bool isDir(const std::string& p) { return fs::is_directory(p); }

}  // namespace

TEST(Environment, FolderResolution) {
    // Only the exact value 1 selects development mode; true, 01 and an empty value act as if
    // unset. In development mode XDG_CONFIG_HOME makes no difference, as the first two rows show.
    struct Case {
        const char* vsDev;  // nullptr: unset
        bool xdgSet;
        bool wantDev;
    } cases[] = {
        {"1", false, true},     {"1", true, true},       {"true", true, false}, {"01", true, false},
        {nullptr, true, false}, {nullptr, false, false}, {"", true, false},
    };
    std::string exeDir = *executableDir();
    for (auto& c : cases) {
        SCOPED_TRACE(std::string("VS_DEV=") + (c.vsDev ? c.vsDev : "(unset)") + " xdg=" + (c.xdgSet ? "yes" : "no"));
        // A new folder for each case, so that what an earlier row created cannot satisfy the
        // checks below.
        InTempDir tmp;
        std::string config = tmp.dir().file("config");
        std::string home = tmp.dir().file("home");
        tu::ScopedEnv dev("VS_DEV", c.vsDev);
        tu::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgSet ? config.c_str() : nullptr);
        tu::ScopedEnv homeEnv("HOME", home.c_str());
        // A value from the developer's own shell would override the roots that the mode selects.
        tu::ScopedEnv chosen("ORVANE_DATA_DIR", nullptr);
        auto env = Environment::Resolve();
        ASSERT_OK(env) << env.error().message();
        EXPECT_EQ(env->IsDev, c.wantDev);
        EXPECT_EQ(env->AppName, "Orvane");
        if (c.wantDev) {
            EXPECT_EQ(env->DataRoot, "./workspace");
            EXPECT_EQ(env->InstallRoot, "./workspace/runtime");
            EXPECT_EQ(env->WorkspaceRoot, "./workspace");
            EXPECT_EQ(env->RepoAIRoot, "./ai");
            EXPECT_TRUE(isDir(tmp.dir().file("workspace/runtime")));
        } else {
            std::string base = c.xdgSet ? config : home + "/.config";
            EXPECT_EQ(env->DataRoot, base + "/Orvane");
            EXPECT_EQ(env->InstallRoot, base + "/Orvane/runtime");
            EXPECT_EQ(env->WorkspaceRoot, base + "/Orvane/workspace");
            EXPECT_EQ(env->RepoAIRoot, exeDir + "/ai");
            EXPECT_TRUE(isDir(env->InstallRoot));
            EXPECT_TRUE(isDir(env->WorkspaceRoot));
            EXPECT_FALSE(fs::exists(tmp.dir().file("workspace")));
        }
        // FFmpegPath drops a leading ./ from the root: ./workspace/runtime gives
        // workspace/runtime/ffmpeg/ffmpeg, while an absolute root is kept whole.
        EXPECT_EQ(env->FFmpegPath(),
                  env->InstallRoot.substr(env->InstallRoot.starts_with("./") ? 2 : 0) + "/ffmpeg/ffmpeg");
    }
}

TEST(Environment, FailsWithoutAConfigFolderOrWhenRootsCannotBeMade) {
    tu::TempDir tmp;
    {
        tu::ScopedEnv dev("VS_DEV", nullptr);
        tu::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        tu::ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(Environment::Resolve());
    }
    {
        // The configuration folder is a file: the data root cannot be created.
        tu::writeFile(tmp.file("cfg"), "x");
        tu::ScopedEnv dev("VS_DEV", nullptr);
        // HOME is not cleared here. XDG_CONFIG_HOME goes first when set, and the error must name a
        // path under cfg, which shows that there was no fallback to HOME.
        tu::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.file("cfg").c_str());
        auto env = Environment::Resolve();
        ASSERT_FALSE(env);
        EXPECT_NE(env.error().message().find("cfg/Orvane"), std::string::npos) << env.error().message();
    }
}

// --data-dir (passed to Resolve) and ORVANE_DATA_DIR move the data root and everything in it,
// whatever the mode; the AI content stays where the mode puts it.
TEST(Environment, ChosenDataFolder) {
    struct Case {
        const char* what;
        const char* option;  // relative to the temp folder unless absolute; "" for none
        const char* env;     // nullptr: unset
        const char* vsDev;
        bool home;         // HOME and XDG_CONFIG_HOME set
        const char* want;  // data root relative to the temp folder
    } cases[] = {
        {"option", "data", nullptr, nullptr, true, "data"},
        {"environment", "", "env-data", nullptr, true, "env-data"},
        {"option over environment", "opt", "env-data", nullptr, true, "opt"},
        {"trailing slash and dots", "a/./b/../c/", nullptr, nullptr, true, "a/c"},
        {"development mode", "dev-data", nullptr, "1", true, "dev-data"},
        {"no home folder needed", "data", nullptr, nullptr, false, "data"},
        {"empty environment value is unset", "", "", nullptr, true, "config/Orvane"},
    };
    std::string exeDir = *executableDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InTempDir tmp;
        std::string base = tmp.dir().path();
        // An empty env stays an empty string instead of becoming base plus a slash, so the last
        // row really sets the variable to an empty value.
        std::string envValue = c.env && *c.env ? base + "/" + c.env : "";
        tu::ScopedEnv dev("VS_DEV", c.vsDev);
        tu::ScopedEnv xdg("XDG_CONFIG_HOME", c.home ? tmp.dir().file("config").c_str() : nullptr);
        tu::ScopedEnv home("HOME", c.home ? tmp.dir().file("home").c_str() : nullptr);
        tu::ScopedEnv chosen("ORVANE_DATA_DIR", c.env ? envValue.c_str() : nullptr);
        // A relative option is taken from the current folder, as a shell user would mean it.
        auto env = Environment::Resolve(c.option);
        ASSERT_OK(env);
        // Compared as text, so the root must come back absolute, with dots resolved and no
        // trailing slash: a/./b/../c/ becomes a/c under base.
        std::string want = base + "/" + c.want;
        EXPECT_EQ(env->DataRoot, want);
        EXPECT_EQ(env->InstallRoot, want + "/runtime");
        EXPECT_EQ(env->WorkspaceRoot, want + "/workspace");
        EXPECT_TRUE(isDir(want + "/runtime"));
        EXPECT_TRUE(isDir(want + "/workspace"));
        // vsDev is either null or 1 in this table, so a non-null pointer is enough to mean
        // development mode.
        EXPECT_EQ(env->RepoAIRoot, c.vsDev ? "./ai" : exeDir + "/ai");
    }
}

TEST(Environment, UnusableChosenDataFolderEndsWithStatus2) {
    InTempDir tmp;
    tu::writeFile(tmp.dir().file("file"), "x");
    tu::ScopedEnv dev("VS_DEV", nullptr);
    tu::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.dir().file("config").c_str());
    std::string file = tmp.dir().file("file");
    {
        tu::ScopedEnv chosen("ORVANE_DATA_DIR", nullptr);
        // The first path is a file itself, the second lies beneath one. Both must give the same
        // wording, with the requested folder named in full.
        for (const std::string& bad : {file, file + "/data"}) {
            SCOPED_TRACE(bad);
            auto env = Environment::Resolve(bad);
            ASSERT_FALSE(env);
            EXPECT_EQ(env.error().message(),
                      "cannot use the data folder " + bad + ": mkdir " + bad + ": not a directory");
        }
        // Runs in a child process, so the exit ends that child and not the test runner; the last
        // argument is matched against the child's standard error.
        EXPECT_EXIT(Environment::MustResolve(file), ::testing::ExitedWithCode(2), "cannot use the data folder");
    }
    tu::ScopedEnv chosen("ORVANE_DATA_DIR", file.c_str());
    EXPECT_EXIT(Environment::MustResolve(), ::testing::ExitedWithCode(2), "cannot use the data folder");
    // The default folder failing is no option's fault.
    tu::ScopedEnv unset("ORVANE_DATA_DIR", nullptr);
    // The second override of a variable that xdg already holds. Reverse destruction puts config
    // back first, then the value from before the test.
    tu::ScopedEnv blocked("XDG_CONFIG_HOME", file.c_str());
    EXPECT_EXIT(Environment::MustResolve(), ::testing::ExitedWithCode(1), "file/Orvane");
}

TEST(Environment, TorchProfileIsCpuWithoutAWorkingGpuTool) {
    tu::TempDir tmp;
    Environment env;
    {
        // The search path holds just the empty temp folder, so a tool installed on the machine is
        // not found.
        tu::ScopedEnv path("PATH", tmp.path().c_str());
        EXPECT_EQ(env.DetectTorchProfile(), "cpu");  // not on the search path
    }
    std::string tool = tmp.file("nvidia-smi");
    tu::writeFile(tool, "#!/bin/sh\necho 'NVIDIA-SMI has failed' >&2\nexit 9\n");
    ::chmod(tool.c_str(), 0755);
    {
        // The stub's folder comes first and so wins over an installed tool; the system folders are
        // there for the sleep that the stub calls later.
        tu::ScopedEnv path("PATH", (tmp.path() + ":/usr/bin:/bin").c_str());
        EXPECT_EQ(env.DetectTorchProfile(), "cpu");  // present but failing
        // Rewriting truncates the same file, so the execute permission set above stays.
        tu::writeFile(tool, "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(env.DetectTorchProfile(), "gpu");  // not cached
        // A wedged driver: the probe is killed after its time-out, with its children.
        tu::writeFile(tool, "#!/bin/sh\nsleep 600\nexit 0\n");
        EXPECT_EQ(env.DetectTorchProfile(), "cpu");
    }
}

TEST(Workspace, PathsAndStructure) {
    InTempDir tmp;
    Workspace ws = Workspace::NewWorkspace("./ws/");
    EXPECT_EQ(ws.Root(), tmp.dir().path() + "/ws");
    EXPECT_EQ(ws.ProjectsRoot(), ws.Root());
    // An absolute path passes through unchanged here, whereas ProjectDir, tested further down,
    // refuses one.
    EXPECT_EQ(ws.ProjectPath("/elsewhere/p1"), "/elsewhere/p1");
    EXPECT_EQ(ws.ProjectPath("p1"), ws.Root() + "/p1");
    ASSERT_OK(ws.EnsureWorkspace());

    auto dir = ws.EnsureProjectStructure("p1");
    ASSERT_OK(dir) << dir.error().message();
    EXPECT_EQ(*dir, ws.Root() + "/p1");
    for (auto sub : {"audio/raw", "audio/processed", "generated/qwen", "metadata"})
        EXPECT_TRUE(isDir(*dir + "/" + sub)) << sub;
    tu::writeFile(*dir + "/audio/raw/keep.wav", "data");
    ASSERT_OK(ws.EnsureProjectStructure("p1"));  // again: nothing lost
    EXPECT_EQ(tu::readFile(*dir + "/audio/raw/keep.wav"), "data");

    // A project "folder" that is a file.
    tu::writeFile(ws.Root() + "/blocked", "x");
    auto bad = ws.EnsureProjectStructure("blocked");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("create project directory " + ws.Root() + "/blocked/audio/raw: "))
        << bad.error().message();
    ASSERT_NE(bad.error().cause(), nullptr);
}

// Under umask 000 the data folders would come out world-writable if their mode followed it.
TEST(Environment, FoldersAre0755WhateverTheUmask) {
    InTempDir tmp;
    std::string config = tmp.dir().file("config");
    tu::ScopedEnv dev("VS_DEV", nullptr);
    tu::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    // Restored right after the calls and before the first ASSERT, which returns from the test on
    // failure and would leave the mask at 0 for later tests.
    mode_t old = ::umask(0);
    auto env = Environment::Resolve();
    Workspace ws = Workspace::NewWorkspace(tmp.dir().file("config/Orvane/workspace"));
    auto project = ws.EnsureProjectStructure("p1");
    ::umask(old);
    ASSERT_OK(env);
    ASSERT_OK(project);
    // The list includes audio, the parent of audio/raw, because intermediate folders need the mode
    // as well.
    for (const std::string& d : {env->DataRoot, env->InstallRoot, env->WorkspaceRoot, *project, *project + "/audio",
                                 *project + "/audio/raw", *project + "/generated/qwen", *project + "/metadata"}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        // The mask also covers the setuid, setgid and sticky bits, so these must be clear.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
}

TEST(Workspace, ProjectIdsFromOutsideStayInsideTheRoot) {
    tu::TempDir tmp;
    Workspace ws = Workspace::NewWorkspace(tmp.file("ws"));
    // An empty id or a single dot would name the root itself, and two dots its parent; the rest
    // hold a separator or a NUL. The length 3 is given because a plain literal would end at its
    // NUL.
    for (std::string bad :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", "/etc", "a\\b", std::string("a\0b", 3)}) {
        auto dir = ws.ProjectDir(bad);
        EXPECT_FALSE(dir) << bad;
    }
    // Dots are refused only as whole names, so ..hidden and a.b pass, as does a space.
    for (std::string good :
         std::vector<std::string>{"3f2c1e9a-6b1d-4c5e-9f00-123456789abc", "My Project", "..hidden", "a.b"}) {
        auto dir = ws.ProjectDir(good);
        ASSERT_OK(dir) << good;
        EXPECT_EQ(*dir, ws.Root() + "/" + good);
    }
}
