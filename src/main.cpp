// The entry: builds every component in a fixed order, runs the shell, ends the process.

#include <csignal>
#include <memory>

#include "core/log.h"
#include "db/database.h"
#include "db/migrations.h"
#include "system/environment.h"
#include "system/workspace.h"

using namespace orvane;

namespace {

constexpr const char* kDatabaseFile = "voice_cloner.db";

// Blocks SIGINT and SIGTERM before any thread exists, so that every later thread inherits the
// mask and only the main thread takes them (with sigwait).
sigset_t blockQuitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

}  // namespace

int main() {
    sigset_t quitSignals = blockQuitSignals();
    std::signal(SIGPIPE, SIG_IGN);

    // 1-2. Folders.
    Environment env = Environment::MustResolve();
    log::printf("Data root: {}", env.DataRoot);

    // 3-4. Database.
    auto db = db::Database::Open(joinPath(env.DataRoot, kDatabaseFile));
    if (!db) {
        log::line(db.error().message());
        return 1;
    }
    log::out("SQLite database connected");
    if (auto s = db::Migrate(**db); !s) {
        log::line(s.error().message());
        return 1;
    }

    // 5. Workspace.
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    if (auto s = workspace.EnsureWorkspace(); !s) {
        log::line(s.error().message());
        return 1;
    }

    // Until the desktop shell runs, the process waits for a quit signal.
    int sig = 0;
    sigwait(&quitSignals, &sig);
    return 0;
}
