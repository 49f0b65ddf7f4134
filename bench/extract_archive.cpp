// Extraction of a ~100 MiB zip and a 100 MiB tar.gz by ExtractArchive against `bsdtar -xf` of the
// same files, interleaved, median of several rounds. Prints the medians and the ratios.
//
//   bench_extract_archive [rounds, default 5]   (see extract_archive.sh)

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "installer/extract.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a tree of 48 files, packs it with bsdtar into a zip and a tar.gz, and times
// ExtractArchive and the bsdtar command on each. Both unpack the same archive back to back in a
// round, so a slow spell of the machine tends to hit both. Old output is removed outside the timed
// spans, and median reduces each tool's rounds to one figure.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// 48 files of 2.5 MiB: five in six random bytes (already-compressed binaries), the rest
// text-like lines (scripts and metadata), so each archive comes to about 100 MiB.
void makeTree(const fs::path& root) {
    // The fixed seed gives the same bytes on each run, so figures from separate runs can be
    // compared.
    std::mt19937_64 rng(42);
    // 5 << 19 is 2,621,440 bytes, a multiple of 8, so the 8-byte copies below end exactly at the
    // buffer's end.
    std::vector<char> buf(5 << 19);
    for (int i = 0; i < 48; ++i) {
        fs::path dir = root / ("pkg" + std::to_string(i % 8)) / "sub";
        fs::create_directories(dir);
        if (i % 6 != 5) {
            for (size_t k = 0; k < buf.size(); k += 8) {
                std::uint64_t v = rng();
                std::memcpy(&buf[k], &v, 8);
            }
        } else {
            size_t k = 0;
            while (k < buf.size()) {
                std::string line = "def function_" + std::to_string(rng() % 5000) + "(x): return x * " +
                                   std::to_string(rng() % 97) + "\n";
                size_t n = std::min(line.size(), buf.size() - k);
                std::memcpy(&buf[k], line.data(), n);
                k += n;
            }
        }
        std::ofstream(dir / ("file" + std::to_string(i) + ".bin"), std::ios::binary).write(buf.data(), buf.size());
    }
}

// Sorts its own copy and takes the upper middle value: index 2 for both 4 and 5 rounds. v must not
// be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    fs::path work = fs::temp_directory_path() / ("orvane-extract-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    makeTree(work / "tree");
    std::string tree = (work / "tree").string();
    // The archives are written beside the tree, not inside it, so neither can pack itself or the
    // other.
    if (sh("cd " + tree + " && bsdtar -a -cf ../bundle.zip . && bsdtar -czf ../bundle.tar.gz .") != 0) {
        std::fprintf(stderr, "bsdtar failed\n");
        return 1;
    }
    std::printf("archive            size       ours (ms)  bsdtar (ms)  ratio\n");
    for (const std::string name : {"bundle.zip", "bundle.tar.gz"}) {
        std::string archive = (work / name).string();
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            fs::path a = work / "out-ours", b = work / "out-bsdtar";
            fs::remove_all(a);
            fs::remove_all(b);
            fs::create_directories(b);
            auto t0 = Clock::now();
            auto s = orvane::installer::ExtractArchive(archive, a.string());
            auto t1 = Clock::now();
            if (!s) {
                std::fprintf(stderr, "extract: %s\n", s.error().message().c_str());
                return 1;
            }
            int rc = sh("bsdtar -xf " + archive + " -C " + b.string());
            // This span also holds the start of a shell and of the bsdtar process; ExtractArchive
            // runs in this process.
            auto t2 = Clock::now();
            if (rc != 0) return 1;
            ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        double o = median(ours), t = median(theirs);
        // A ratio below 1 means ExtractArchive was faster: 800 ms against 1000 ms prints 0.80x.
        std::printf("%-16s %6.1f MiB  %9.1f  %11.1f  %5.2fx\n", name.c_str(),
                    static_cast<double>(fs::file_size(archive)) / (1 << 20), o, t, o / t);
    }
    fs::remove_all(work);
    return 0;
}
