// Installation of the shipped AI runtime (the "ai" folder beside the executable) on a fresh data
// folder: the base run, then each plugin run, timed separately; median of several rounds.
//
//   bench_installer_shipped [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvane;
using namespace orvane::installer;

namespace {

// Installs into an emptied folder each round: the base first, then the qwen and whisper plugins
// into the folder the base run used. Each run goes through timed, which adds its seconds to a list
// kept by label, and the lists are reduced to median, minimum and maximum at the end. One failed
// run ends the program with code 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Only a successful fn adds to the list, so the time of a failed run can't reach the figures; its
// error goes to stderr under the label.
bool timed(const char* what, const std::function<Status()>& fn, std::vector<double>& into) {
    auto t0 = Clock::now();
    auto s = fn();
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
        return false;
    }
    into.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::string ai = (fs::path(ORVANE_BINARY).parent_path() / "ai").string();
    std::string manifest = ai + "/installer/manifest/runtime.json";
    std::map<std::string, std::vector<double>> times;
    for (int r = 0; r < rounds; ++r) {
        fs::path root = fs::temp_directory_path() / ("orvane-bench-install-" + std::to_string(r));
        fs::remove_all(root);
        auto run = [&](const std::string& plugin) -> Status {
            // Each run makes its own Installer, so the time to construct it counts in the figure.
            auto in = Installer::New(manifest, ai, root.string(), nullptr);
            if (!in) return fail(in.error());
            return plugin.empty() ? (*in)->Run(Context::background(), "cpu", true)
                                  : (*in)->RunPlugin(Context::background(), "cpu", plugin);
        };
        if (!timed(
                "base", [&] { return run(""); }, times["base install"]))
            return 1;
        for (const char* plugin : {"qwen", "whisper"}) {
            if (!timed(
                    plugin, [&] { return run(plugin); }, times[std::string("plugin install ") + plugin]))
                return 1;
        }
        fs::remove_all(root);
    }
    // std::map iterates in key order, so the base install is printed before the plugins.
    for (const auto& [what, v] : times) {
        std::printf("%-24s median %.3f s (min %.3f, max %.3f, %zu rounds)\n", what.c_str(), median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
    }
    return 0;
}
