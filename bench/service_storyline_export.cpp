// A storyline of many short clips on two tracks exported as it is in the application (clips mixed
// in bounded groups, the graph in a file), against the best plan written by hand for the same
// clips: each track's clips played back to back by ffmpeg's concat demuxer (one file open at a
// time, no graph per clip), the two tracks mixed and normalised in one run. Every clip plays its
// whole file, since the concat demuxer cuts only at packet boundaries: the anchor gets the case
// that suits it best.
//
//   bench_service_storyline_export [clips]     (default 10000)
//   BENCH_ROUNDS=N: N turns of anchor and export, in alternating order; medians are printed

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "db/migrations.h"
#include "media/ffmpeg.h"
#include "media/probe.h"
#include "media/wav.h"
#include "repository/storyline_repository.h"
#include "service/storyline_service.h"
#include "system/files.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

constexpr double kClip = 0.05;  // seconds; the tracks are offset by half a clip

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int clips = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 1;
    const std::string dir = fs::temp_directory_path() / fmt::format("orvane-export-bench-{}", ::getpid());
    fs::create_directories(dir + "/ws/p/audio/raw");
    const std::string clip = dir + "/ws/p/audio/raw/a.wav";
    {
        std::string samples;
        const int frames = static_cast<int>(kClip * 24000);
        for (int i = 0; i < frames; ++i) {
            auto v = static_cast<std::int16_t>(8000 * ((i / 24) % 2 ? 1 : -1));
            samples.push_back(static_cast<char>(v & 0xff));
            samples.push_back(static_cast<char>((v >> 8) & 0xff));
        }
        if (!files::writeFileAtomic(clip, media::wavBytes(media::pcmFormat(24000, 1), samples))) die("write clip");
    }

    auto opened = db::Database::Open(dir + "/t.db");
    if (!opened || !db::Migrate(**opened)) die("database");
    auto& db = **opened;
    repository::StorylineRepository repo(db);
    service::StorylineService svc(repo);
    Environment env;
    env.WorkspaceRoot = dir + "/ws";
    env.InstallRoot = dir + "/no-runtime";
    if (!db.exec("INSERT INTO projects (id, name, path) VALUES ('p', 'P', 'p')") ||
        !db.exec("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('A', 'p', 'a.wav', ?)", {clip}))
        die("rows");
    auto s = svc.CreateStoryline("p", "Bench");
    auto second = svc.CreateTrack(s->ID);
    if (!s || !second) die("storyline");
    (void)db.exec("BEGIN");
    double end = 0;
    for (int i = 0; i < clips; ++i) {
        double start = (i / 2) * kClip + (i % 2) * kClip / 2;
        if (!svc.AddClip(i % 2 ? second->ID : (*s->Tracks)[0].ID, "A", std::nullopt, start, kClip)) die("clip");
        end = std::max(end, start + kClip);
    }
    (void)db.exec("COMMIT");

    // The hand-written plan: one concat list per track, the tracks mixed as the export mixes.
    std::string lists[2];
    for (int t = 0; t < 2; ++t) {
        lists[t] = fmt::format("{}/track{}.txt", dir, t);
        std::string body = "ffconcat version 1.0\n";
        for (int i = t; i < clips; i += 2) body += fmt::format("file '{}'\n", clip);
        if (!files::writeFileAtomic(lists[t], body)) die("list");
    }
    const std::vector<std::string> anchor = {
        "-y",
        "-hide_banner",
        "-loglevel",
        "error",
        "-f",
        "concat",
        "-safe",
        "0",
        "-i",
        lists[0],
        "-f",
        "concat",
        "-safe",
        "0",
        "-i",
        lists[1],
        "-filter_complex",
        fmt::format("[0:a]atrim=duration={:.6f}[a0];[1:a]atrim=duration={:.6f},adelay={}|{}[a1];"
                    "[a0][a1]amix=inputs=2:duration=longest:normalize=0,{}[out]",
                    (clips + 1) / 2 * kClip, clips / 2 * kClip, int(kClip / 2 * 1000), int(kClip / 2 * 1000),
                    service::kExportLoudness),
        "-map",
        "[out]",
        "-acodec",
        "pcm_s16le",
        dir + "/anchor.wav"};

    std::vector<double> ours, hand;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            if ((k + r) % 2 == 0) {
                auto st = svc.ExportStoryline(env, s->ID, dir + "/export.wav");
                if (!st) die(st.error().message().substr(0, 2000));
                ours.push_back(seconds(t0));
            } else {
                if (auto st = media::runFFmpeg("ffmpeg", anchor, "anchor"); !st) die(st.error().message());
                hand.push_back(seconds(t0));
            }
        }
    }
    auto a = media::probe(dir + "/export.wav"), b = media::probe(dir + "/anchor.wav");
    std::printf("clips: %d on two tracks, the last ending at %.3f s\n", clips, end);
    std::printf("export length (s): %.3f\n", a ? a->duration : -1.0);
    std::printf("hand plan length (s): %.3f\n", b ? b->duration : -1.0);
    std::printf("export time (s): %.2f\n", median(ours));
    std::printf("hand plan time (s): %.2f\n", median(hand));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
