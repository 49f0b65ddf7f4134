// Opening and migrating the database file the way every start does, on an existing file.
// Reports the time per open+migrate and the process's peak RSS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "db/database.h"
#include "db/migrations.h"

using namespace orvane;

static std::string benchFile() {
    static std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "orvane-bench-db").string();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string p = dir + "/voice_cloner.db";
        auto db = db::Database::Open(p);
        (void)db::Migrate(**db);
        return p;
    }();
    return path;
}

static void BM_OpenAndMigrateExisting(benchmark::State& state) {
    std::string path = benchFile();
    for (auto _ : state) {
        auto db = db::Database::Open(path);
        if (!db || !db::Migrate(**db)) state.SkipWithError("open or migrate failed");
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OpenAndMigrateExisting)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
