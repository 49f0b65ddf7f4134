// Project backup export of a project holding 300 MiB of audio against `zip -r` of the same
// folder (interleaved rounds, medians, ratio), and the import of the exported archive into a
// fresh database and workspace.
//
//   bench_backup_export [rounds, default 3]   (see backup_export.sh)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "service/backup_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvane;

namespace {

// Builds one project under a temporary folder, with WAV files on disk and database rows pointing
// at them, and then times three steps in each round: the export, zip over the same folder, and an
// import of the archive just exported. The import depends on that round's export, so the order
// matters. Medians over the rounds are printed at the end, and a failed export, zip or import ends
// the run with a nonzero code.
constexpr int kFiles = 30;
constexpr size_t kFileBytes = 10u << 20;  // 30 x 10 MiB = 300 MiB

// Returns the raw status from std::system, so callers should only compare it with zero.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Low byte first whatever the host's byte order: 24000 is 0x5DC0 and becomes C0 5D 00 00. The
// braces build the string by count, so zero bytes are kept.
std::string le32(std::uint32_t v) {
    return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}
std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }

// 16-bit mono 24 kHz PCM: a wandering tone with noise, roughly as compressible as recorded speech.
void writeWav(const fs::path& path, std::mt19937& rng) {
    // The 44 header bytes are taken off first: 5242858 samples make 10485716 bytes, and with the
    // header exactly 10 MiB. At 24 kHz that is about 218.4 s, the duration stored in the
    // audio_files rows.
    size_t samples = (kFileBytes - 44) / 2;
    std::string data(samples * 2, '\0');
    std::normal_distribution<double> noise(0, 600);
    double phase = 0, freq = 180;
    for (size_t i = 0; i < samples; ++i) {
        // A new pitch from 120 to 419 Hz every 0.1 s. The phase is accumulated rather than
        // computed from i, so the wave doesn't jump when the pitch changes.
        if (i % 2400 == 0) freq = 120 + static_cast<double>(rng() % 300);
        phase += 2 * M_PI * freq / 24000;
        double env = 0.5 + 0.5 * std::sin(static_cast<double>(i) / 9000.0);
        // The noise has no bound, and converting an out-of-range double to a 16-bit integer is
        // undefined, hence the clamp before the cast.
        auto v = static_cast<std::int16_t>(std::clamp(9000 * env * std::sin(phase) + noise(rng), -32768.0, 32767.0));
        data[2 * i] = static_cast<char>(v & 0xff);
        data[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    // The RIFF size leaves out its own first 8 bytes, so it is 36 plus the data. 48000 is the byte
    // rate, 24000 samples of 2 bytes.
    std::string h = "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(1) + le32(24000) + le32(48000) + le16(2) + le16(16) + "data" +
                    le32(static_cast<std::uint32_t>(data.size()));
    std::ofstream(path, std::ios::binary) << h << data;
}

// Exits the process on failure, so callers can use the result unchecked.
std::unique_ptr<db::Database> openDB(const fs::path& path) {
    auto d = db::Database::Open(path.string());
    if (!d || !db::Migrate(**d)) {
        std::fprintf(stderr, "database setup failed\n");
        std::exit(1);
    }
    return std::move(*d);
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Takes a copy, so the caller's order stays. It needs at least one value, and for an even count
// gives the upper middle: the third smallest of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, so the medians always have a sample.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    fs::path root = fs::temp_directory_path() / ("orvane-bench-backup-" + std::to_string(::getpid()));
    fs::path folder = root / "ws" / "P";
    fs::create_directories(folder / "audio" / "raw");
    fs::create_directories(folder / "generated" / "qwen");
    auto db = openDB(root / "src.db");
    (void)db->exec("INSERT INTO projects (id, name, description, path) VALUES ('P', 'Bench', '', ?)",
                   {folder.string()});
    std::mt19937 rng(7);
    for (int i = 0; i < kFiles; ++i) {
        // Every third file, 2, 5 and so on up to 29, counts as generated: 10 of these and 20 raw
        // ones.
        bool generated = i % 3 == 2;
        fs::path f = generated ? folder / "generated" / "qwen" / ("g" + std::to_string(i) + ".wav")
                               : folder / "audio" / "raw" / ("a" + std::to_string(i) + ".wav");
        writeWav(f, rng);
        if (generated)
            (void)db->exec("INSERT INTO generated_audio (id, project_id, title, output_path) VALUES (?, 'P', 't', ?)",
                           {"g" + std::to_string(i), f.string()});
        else
            (void)db->exec(
                "INSERT INTO audio_files (id, project_id, filename, path, duration, sample_rate, "
                "channels) VALUES (?, 'P', 'a.wav', ?, 218.4, 24000, 1)",
                {"a" + std::to_string(i), f.string()});
    }
    // Writes the new audio out to disk now, so that this doesn't compete with the first timed
    // export.
    sh("sync");

    service::BackupService backup(*db);
    fs::path ours = root / "ours.zip", theirs = root / "zip.zip";
    std::vector<double> tOurs, tZip, tImport;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        if (auto s = backup.ExportProject(folder.string(), "P", ours.string()); !s) {
            std::fprintf(stderr, "export failed: %s\n", s.error().what());
            return 1;
        }
        tOurs.push_back(seconds(t0));
        // zip updates an archive that already exists, so the old one is removed to make every
        // round start from nothing. The clock is restarted after the removal.
        fs::remove(theirs);
        t0 = Clock::now();
        if (sh("cd '" + folder.string() + "' && zip -q -r '" + theirs.string() + "' .") != 0) return 1;
        tZip.push_back(seconds(t0));

        // A fresh folder and database for each round, so no import meets rows or files of an
        // earlier one. Their setup is not timed.
        fs::path dst = root / ("import" + std::to_string(r));
        fs::create_directories(dst);
        auto target = openDB(dst / "db");
        service::BackupService importer(*target);
        t0 = Clock::now();
        if (auto s = importer.ImportProject(ours.string(), (dst / "ws").string()); !s) {
            std::fprintf(stderr, "import failed: %s\n", s.error().what());
            return 1;
        }
        tImport.push_back(seconds(t0));
        // Drops the imported audio, so disk use doesn't grow by a whole project each round.
        fs::remove_all(dst / "ws");
    }
    double mo = median(tOurs), mz = median(tZip);
    std::printf("input: %d files, %.0f MiB\n", kFiles, kFiles * kFileBytes / 1048576.0);
    std::printf("export (ExportProject): median %.2f s, archive %.1f MiB\n", mo, fs::file_size(ours) / 1048576.0);
    std::printf("zip -r:                 median %.2f s, archive %.1f MiB\n", mz, fs::file_size(theirs) / 1048576.0);
    // A ratio of 1.10 means the export took 10 percent longer than zip. The target is only printed
    // and doesn't affect the exit code.
    std::printf("ratio export / zip -r:  %.2f (target <= 1.2)\n", mo / mz);
    std::printf("import (ImportProject): median %.2f s\n", median(tImport));
    fs::remove_all(root);
    return 0;
}
