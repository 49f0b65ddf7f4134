// Mastering and M4B export of a long book against ffmpeg running the same filters alone.
//
//   bench_book_master [hours] [chapters]      (default 10 hours in 10 chapters)
//
// The book's chapters are made by ffmpeg (speech-like bursts with pauses, 24 kHz mono FLAC). Ours:
// every chapter mastered to the podcast preset (two loudnorm passes and the limit), the M4B
// written and each chapter measured in it, as the export does. The anchor: the very ffmpeg
// commands ours ran, recorded through a wrapper and replayed one after another by a shell, so
// the difference is what the application adds around ffmpeg.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/ffmpeg.h"
#include "media/loudness.h"
#include "media/m4b.h"
#include "media/master.h"
#include "osexec/osexec.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool run(const std::string& program, const std::vector<std::string>& args) {
    osexec::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.out = osexec::Stdio::null;
    cmd.err = osexec::Stdio::null;
    auto r = osexec::run(Context::background(), cmd);
    return r && r->status.success();
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 10;
    const int chapters = argc > 2 ? std::atoi(argv[2]) : 10;
    const double seconds = hours * 3600 / chapters;
    const fs::path work = fs::temp_directory_path() / fmt::format("orvane-book-master-{}", ::getpid());
    fs::create_directories(work / "in");
    fs::create_directories(work / "ours");
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{work};

    std::vector<std::string> inputs;
    for (int i = 0; i < chapters; ++i) {
        const std::string path = (work / "in" / fmt::format("{:02}.flac", i)).string();
        const std::string expr =
            "0.05*(0.6*sin(2*PI*170*t)+0.3*sin(2*PI*340*t)+0.1*sin(2*PI*1100*t))*abs(sin(2*PI*2.5*t))"
            "*gt(sin(2*PI*0.4*t),-0.5)";
        if (!run("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                            fmt::format("aevalsrc=exprs='{}':s=24000:d={}", expr, seconds), "-c:a", "flac", path})) {
            std::fprintf(stderr, "making chapter %d failed\n", i);
            return 1;
        }
        inputs.push_back(path);
    }

    // Every ffmpeg command ours runs, one shell line each, before it runs.
    const std::string log = (work / "commands.sh").string();
    const std::string wrapper = (work / "ffmpeg").string();
    {
        std::ofstream w(wrapper);
        // The paths and graphs of these commands hold no single quote.
        w << "#!/bin/sh\nfor a in \"$@\"; do printf \"'%s' \" \"$a\"; done >> '" << log << "'\necho >> '" << log
          << "'\nexec ffmpeg \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    media::Tools tools;
    tools.ffmpeg = wrapper;

    const auto t0 = Clock::now();
    std::vector<media::M4bChapter> parts;
    for (int i = 0; i < chapters; ++i) {
        const std::string out = (work / "ours" / fmt::format("{:04}.wav", i + 1)).string();
        auto m = media::masterFile(Context::background(), tools, inputs[i], out, media::Preset::podcast);
        if (!m) {
            std::fprintf(stderr, "master: %s\n", m.error().message().c_str());
            return 1;
        }
        parts.push_back({fmt::format("Chapter {}", i + 1), out, m->levels.duration});
    }
    const double mastering = since(t0);
    const std::string book = (work / "ours" / "book.m4b").string();
    media::BookTags tags;
    tags.title = "Bench";
    if (auto s = media::writeM4b(Context::background(), tools, parts, tags, "", book, (work / "ours").string()); !s) {
        std::fprintf(stderr, "m4b: %s\n", s.error().message().c_str());
        return 1;
    }
    double start = 0;
    for (const auto& p : parts) {
        auto l = media::measureLoudness(Context::background(), tools, book, start, p.seconds);
        if (!l) {
            std::fprintf(stderr, "measure: %s\n", l.error().message().c_str());
            return 1;
        }
        start += p.seconds;
    }
    const double ours = since(t0);

    // The anchor replays the same commands (the same outputs are overwritten), ffmpeg alone.
    const auto t1 = Clock::now();
    if (!run("sh", {"-e", "-c", "sed 's/^/ffmpeg /' '" + log + "' | sh -e"})) {
        std::fprintf(stderr, "anchor replay failed\n");
        return 1;
    }
    const double alone = since(t1);
    std::printf("audio (h)                  %.2f in %d chapters\n", hours, chapters);
    std::printf("mastering (s)              %.1f\n", mastering);
    std::printf("master and m4b (s)         %.1f\n", ours);
    std::printf("ffmpeg alone (s)           %.1f\n", alone);
    std::printf("ratio                      %.3f\n", ours / alone);
    return 0;
}
