#pragma once
// What every fuzz target shares: seed corpora made by code, scratch folders, and a loud stop
// when an invariant breaks (libFuzzer keeps the input that caused it).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace orvane::fuzz {

// With ORVANE_FUZZ_SEEDS=<folder> in the environment a target writes its seeds there, one file
// each, and exits; the scripts build their corpora this way.
inline void writeSeedsIfAsked(const std::vector<std::string>& seeds) {
    const char* dir = std::getenv("ORVANE_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::string path = fmt::format("{}/seed-{:03}", dir, i);
        std::ofstream out(path, std::ios::binary);
        out.write(seeds[i].data(), std::streamsize(seeds[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    std::exit(0);
}

[[noreturn]] inline void violated(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "INVARIANT BROKEN: %.*s\n  %.*s\n", int(what.size()), what.data(), int(detail.size()),
                 detail.data());
    std::abort();
}

// A folder for the target's scratch files: in memory when /dev/shm is there, since some targets
// write a file per input.
inline std::string scratchFolder(const char* name) {
    std::string tmpl = fmt::format("{}/orvane-fuzz-{}-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp",
                                   name);
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) violated("scratch file", path);
}

}  // namespace orvane::fuzz

#define FUZZ_CHECK(cond, ...) \
    do { \
        if (!(cond)) ::orvane::fuzz::violated(#cond, fmt::format(__VA_ARGS__)); \
    } while (0)
