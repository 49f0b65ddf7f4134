// The import half of BackupService.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include <fmt/ranges.h>

#include "core/log.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "repository/quality_repository.h"
#include "repository/script_repository.h"
#include "repository/storyline_repository.h"
#include "service/backup_service.h"
#include "system/environment.h"
#include "system/files.h"
#include "system/workspace.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kSeps = "/\\";
#else
constexpr std::string_view kSeps = "/";
#endif

// Removes a folder tree when it goes out of scope, unless kept.
class ScopedTree {
public:
    explicit ScopedTree(std::string path) : path_(std::move(path)) {}
    ~ScopedTree() {
        if (path_.empty() || keep_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScopedTree(const ScopedTree&) = delete;
    ScopedTree& operator=(const ScopedTree&) = delete;
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

Result<std::string> makeTempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return failf("temp folder: {}", ec.message());
    std::string tmpl = (base / "import_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return failf("mkdtemp {}: {}", tmpl, std::generic_category().message(errno));
    return tmpl;
}

// Lexically cleaned, without a trailing separator ("." for an empty path).
std::string cleanPath(const std::string& p) {
    if (p.empty()) return ".";
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && kSeps.find(s.back()) != std::string_view::npos) s.pop_back();
    return s.empty() ? "." : s;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// The walk's last file with exactly this name.
Result<std::string> lastNamed(const std::string& root, const std::string& name) {
    auto all = TRY(files::listFiles(root));
    std::string found;
    for (const auto& f : all)
        if (baseName(f) == name) found = f;
    if (found.empty()) return failf("{} not found", name);
    return found;
}

Status moveEntries(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return failf("read {}: {}", from, ec.message());
    for (const auto& n : names) {
        std::string src = from + "/" + n, dst = to + "/" + n;
        fs::rename(src, dst, ec);
        // Across volumes (the temp folder is often its own file system) a copy does the move.
        if (ec)
            if (auto s = files::copyTree(src, dst); !s) return s;
    }
    return {};
}

constexpr const char* kImportTables[] = {"projects",         "audio_files",     "generated_audio", "storylines",
                                         "storyline_tracks", "storyline_clips", "scripts",         "script_speakers",
                                         "script_lines",     "books",           "book_chapters",   "lexicon_entries",
                                         "chunk_quality"};

Result<ColumnSets> knownColumns(db::Database& db) {
    ColumnSets out;
    for (const char* table : kImportTables) {
        auto rows = TRY(db.query("SELECT name FROM pragma_table_info(?)", {table}));
        for (const auto& r : rows) {
            auto n = TRY(r.text(0));
            out[table].insert(n);
        }
    }
    return out;
}

// A backup carries no jobs, but a take's verdicts belong to the job that made it (and go with
// it): the job comes back as a finished one of this project, with nothing to run or speak from
// (its payload the JSON null, which the queue lists under its type and a regenerate refuses).
// A job id that this database already knows is another project's.
Status restoreCheckedJob(db::Conn& c, const std::string& projectID, const InsertStatement& st) {
    std::string jobID;
    for (size_t i = 0; i < st.columns.size(); ++i)
        if (st.columns[i] == "job_id" && st.values[i]) jobID = *st.values[i];
    auto owner = c.queryRow("SELECT project_id FROM jobs WHERE id = ?", {jobID});
    if (owner) {
        if (owner->text(0).value_or("") == projectID) return {};
        return failf("statement refused: a chunk_quality row of job {}, which is not this project's", jobID);
    }
    if (!errors::is(owner.error(), Errc::not_found)) return fail(owner.error());
    auto row = TRY(c.queryRow(
        "SELECT COALESCE(generation_type, 'speech') FROM generated_audio WHERE project_id = ? AND job_id = ?",
        {projectID, jobID}));
    const std::string type = TRY(row.text(0));
    TRY(
        c.exec("INSERT INTO jobs (id, project_id, job_type, status, payload, progress, finished_at) VALUES (?, ?, "
               "?, 'completed', 'null', 100, CURRENT_TIMESTAMP)",
               {jobID, projectID, type}));
    return {};
}

Status insertRows(db::Conn& c, const std::string& projectID, const std::vector<InsertStatement>& statements) {
    for (const auto& st : statements) {
        if (st.table == "chunk_quality") TRY(restoreCheckedJob(c, projectID, st));
        std::vector<std::string> marks(st.columns.size(), "?");
        db::Args args;
        args.reserve(st.values.size());
        for (const auto& v : st.values) args.emplace_back(v);
        // Table and column names come from the allow-list check, never from raw file text.
        auto r = c.exec(
            fmt::format("INSERT INTO {} ({}) VALUES ({})", st.table, fmt::join(st.columns, ","), fmt::join(marks, ",")),
            args);
        if (!r) {
            log::outf("SQL ERROR: {}", st.text);
            return fail(r.error());
        }
    }
    return {};
}

bool insideFolder(const std::string& folder, const std::string& path) {
    auto under = [&](const std::string& p) {
        return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
               kSeps.find(p[folder.size()]) != std::string_view::npos;
    };
    return under(path) && under(fs::path(path).lexically_normal().string());
}

// Stored file paths must point into the new folder: a row that names some other file would let
// a later delete or export of that row reach outside the project.
Status checkFilePaths(db::Conn& c, const std::string& projectID, const std::string& folder) {
    static constexpr std::pair<const char*, const char*> kPaths[] = {{"audio_files", "path"},
                                                                     {"generated_audio", "output_path"}};
    for (auto [table, column] : kPaths) {
        auto rows = TRY(c.query(fmt::format("SELECT id, {} FROM {} WHERE project_id = ?", column, table), {projectID}));
        for (const auto& r : rows) {
            auto id = r.text(0);
            auto path = r.text(1);
            if (!id || !path) return fail(!id ? id.error() : path.error());
            if (path->empty()) continue;
#ifndef _WIN32
            // A backup made on Windows keeps backslashes after the rewritten folder.
            if (path->size() > folder.size() && path->compare(0, folder.size(), folder) == 0 &&
                (*path)[folder.size()] == '\\') {
                std::string rest = path->substr(folder.size());
                std::replace(rest.begin(), rest.end(), '\\', '/');
                *path = folder + rest;
                TRY(c.exec(fmt::format("UPDATE {} SET {} = ? WHERE id = ?", table, column), {*path, *id}));
            }
#endif
            if (!insideFolder(folder, *path)) return failf("file path outside the project folder: {}", *path);
        }
    }
    return {};
}

Status rewritePaths(db::Conn& c, const std::string& projectID, const std::string& oldPath, const std::string& newPath) {
    TRY(c.exec("UPDATE projects SET path = ? WHERE id = ?", {newPath, projectID}));
    if (auto r = c.exec("UPDATE audio_files SET path = REPLACE(path, ?, ?) WHERE project_id = ?",
                        {oldPath, newPath, projectID});
        !r)
        return fail(r.error());
    if (auto r = c.exec("UPDATE generated_audio SET output_path = REPLACE(output_path, ?, ?) WHERE project_id = ?",
                        {oldPath, newPath, projectID});
        !r)
        return fail(r.error());
    return {};
}

// The unpack budget: a multiple of the archive's size (a backup is mostly audio, which deflate
// barely shrinks), never more than the temp folder can hold with keepFree to spare.
Result<UnzipLimits> unpackLimits(const std::string& archivePath, const std::string& tmp, const ImportLimits& l) {
    std::error_code ec;
    std::uint64_t archiveSize = fs::file_size(archivePath, ec);
    if (ec) return failf("stat {}: {}", archivePath, ec.message());
    auto space = fs::space(tmp, ec);
    if (ec) return failf("statfs {}: {}", tmp, ec.message());
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t byRatio =
        l.expansionRatio != 0 && archiveSize > kMax / l.expansionRatio ? kMax : archiveSize * l.expansionRatio;
    std::uint64_t allowed = std::max(byRatio, l.minUnpacked);
    // Small file systems (a RAM-backed temp folder) keep a twentieth of their size free instead.
    std::uint64_t keep = std::min(l.keepFree, space.capacity / 20);
    std::uint64_t room = space.available > keep ? space.available - keep : 0;
    if (room < archiveSize)
        return failf("not enough free space to import: {} bytes available in {}, the archive alone is {} bytes",
                     space.available, tmp, archiveSize);
    return UnzipLimits{std::min(allowed, room), l.maxEntries};
}

// Every imported row must read back the way the application reads it later: a row that does not
// (a NULL description, a duration stored as text) would break the lists of the whole workspace
// and leave a project that can be neither opened nor deleted.
Status readBack(db::Conn& c, const std::string& projectID) {
    if (auto s = repository::Project::ReadBack(c, projectID); !s)
        return failWrap(s.error(), "unreadable projects row in backup");
    if (auto s = repository::AudioRepository::ReadBackProject(c, projectID); !s)
        return failWrap(s.error(), "unreadable audio_files row in backup");
    if (auto s = repository::GeneratedAudio::ReadBackProject(c, projectID); !s)
        return failWrap(s.error(), "unreadable generated_audio row in backup");
    if (auto s = repository::StorylineRepository::ReadBackProject(c, projectID); !s)
        return failWrap(s.error(), "unreadable storyline row in backup");
    if (auto s = repository::ScriptRepository::ReadBackProject(c, projectID); !s)
        return failWrap(s.error(), "unreadable script row in backup");
    if (auto s = repository::QualityRepository::ReadBackProject(c, projectID); !s)
        return failWrap(s.error(), "unreadable chunk_quality row in backup");
    return {};
}

}  // namespace

Status BackupService::ImportProject(const std::string& archivePath, const std::string& workspaceRoot) {
    std::error_code ec;
    std::string root = cleanPath(fs::absolute(workspaceRoot, ec).string());
    if (ec) return failf("workspace root {}: {}", workspaceRoot, ec.message());

    auto tmpPath = TRY(makeTempFolder());
    ScopedTree tmp(tmpPath);
    auto limits = TRY(unpackLimits(archivePath, tmp.path(), limits_));
    if (auto s = unzip(archivePath, tmp.path(), limits); !s) return s;

    auto metaFile = TRY(lastNamed(tmp.path(), "project.json"));
    auto metaText = TRY(files::readFile(metaFile, 1 << 20));
    auto meta = TRY(decodeProjectMeta(metaText));
    if (!isSingleFolderName(meta.ID)) return failf("invalid project id in project.json: {:?}", meta.ID);

    std::string target = joinPath(root, meta.ID);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return fail("project already exists");
    if (auto s = makeDirs(root); !s) return s;
    // mkdir, not mkdir -p: of two imports of one project only the first may own the folder.
    if (::mkdir(target.c_str(), 0755) != 0) {
        if (errno == EEXIST) return fail("project already exists");
        return failf("mkdir {}: {}", target, std::generic_category().message(errno));
    }
    ScopedTree created(target);
    // The umask must not loosen it.
    if (::chmod(target.c_str(), 0755) != 0)
        return failf("chmod {}: {}", target, std::generic_category().message(errno));
    if (auto s = moveEntries(tmp.path(), target); !s) return s;

    auto dumpFile = TRY(lastNamed(target, "backup.sql"));
    auto dump = TRY(files::readFile(dumpFile, limits_.maxDump));
    auto known = TRY(knownColumns(db_));
    auto statements = TRY(acceptDump(dump, meta.ID, known));

    std::string oldPath = cleanPath(meta.Path), newPath = cleanPath(target);
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        if (auto r = insertRows(c, meta.ID, statements); !r) return r;
        TRY(rewritePaths(c, meta.ID, oldPath, newPath));
        TRY(checkFilePaths(c, meta.ID, newPath));
        TRY(checkBookRows(c, meta.ID, oldPath, newPath, booksRoot_));
        return readBack(c, meta.ID);
    });
    if (!s) return s;
    // A cover that cannot be put back leaves the book without it, not the import undone.
    if (auto moved = restoreBookFiles(target, booksRoot_); !moved)
        log::printf("books of imported project {}: {}", meta.ID, moved.error().message());

    fs::remove(dumpFile, ec);
    created.keep();
    return {};
}

}  // namespace orvane::service
