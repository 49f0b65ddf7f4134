#include "service/backup_service.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/ranges.h>

#include "core/log.h"
#include "core/time.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::service {

namespace {

// Collects output and writes it in large pieces; the first failure sticks.
class FileWriter {
public:
    FileWriter(const std::string& path, int mode) : path_(path) {
        auto fd = files::openWrite(path, static_cast<unsigned>(mode));
        if (fd)
            fd_ = std::move(*fd);
        else
            status_ = fail(fd.error());
    }
    // A failed dump keeps what was written before the failure.
    ~FileWriter() {
        if (fd_.valid()) flush();
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    Status write(std::string_view s) {
        if (!status_) return status_;
        buf_.append(s);
        if (buf_.size() >= (1 << 16)) flush();
        return status_;
    }
    Status close() {
        flush();
        if (fd_.valid()) {
            Status closed = fd_.close(path_);
            if (status_ && !closed) status_ = closed;
        }
        return status_;
    }

private:
    void flush() {
        if (status_) status_ = files::writeAll(fd_.get(), buf_.data(), buf_.size(), path_);
        buf_.clear();
    }
    std::string path_;
    files::Fd fd_;
    std::string buf_;
    Status status_;
};

bool isTimeColumn(const std::string& declType) {
    return declType == "datetime" || declType == "date" || declType == "timestamp";
}

// NULL, or the value's text form quoted. Times take the long dump form, numbers their shortest
// exact decimal form.
std::string dumpValue(const db::Row& r, size_t i) {
    if (r.isNull(i)) return "NULL";
    const db::Value& v = r.raw(i);
    std::string text;
    if (isTimeColumn(r.declType(i)) && (v.index() == 1 || v.index() == 3)) {
        text = formatDumpTime(r.time(i).value_or(Time{}));
    } else {
        switch (v.index()) {
            case 1:
                text = std::to_string(std::get<std::int64_t>(v));
                break;
            case 2:
                text = formatNumber(std::get<double>(v));
                break;
            case 3:
                text = std::get<std::string>(v);
                break;
            default:
                text = std::get<db::Blob>(v).bytes;
                break;
        }
    }
    return "'" + escape(text) + "'";
}

std::string insertLine(const std::string& table, const db::Row& r) {
    std::vector<std::string> cols, vals;
    cols.reserve(r.size());
    vals.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
        cols.push_back(r.name(i));
        vals.push_back(dumpValue(r, i));
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({});\n", table, fmt::join(cols, ","), fmt::join(vals, ","));
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

std::string encodeProjectMeta(const ProjectMeta& m) {
    nlohmann::ordered_json j;
    j["id"] = m.ID;
    j["name"] = m.Name;
    j["path"] = m.Path;
    std::string s = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // These characters only occur inside strings here, so a plain replacement is an escape.
    replaceAll(s, "&", "\\u0026");
    replaceAll(s, "<", "\\u003c");
    replaceAll(s, ">", "\\u003e");
    replaceAll(s, "\xE2\x80\xA8", "\\u2028");
    replaceAll(s, "\xE2\x80\xA9", "\\u2029");
    return s;
}

Result<ProjectMeta> decodeProjectMeta(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!j.is_object()) return fail("project.json: not a JSON object");
    ProjectMeta m;
    for (auto [key, field] : {std::pair{"id", &m.ID}, {"name", &m.Name}, {"path", &m.Path}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return failf("project.json: \"{}\" is not a string", key);
        *field = it->get<std::string>();
    }
    return m;
}

Status BackupService::createSQLDump(const std::string& projectID, const std::string& dumpPath) {
    FileWriter out(dumpPath, 0666);
    // Each table after the rows it refers to, so that an import can check every reference
    // against rows it has already accepted.
    static constexpr std::pair<const char*, const char*> kTables[] = {
        {"projects", "SELECT * FROM projects WHERE id = ?1"},
        {"audio_files", "SELECT * FROM audio_files WHERE project_id = ?1"},
        {"generated_audio", "SELECT * FROM generated_audio WHERE project_id = ?1"},
        {"storylines", "SELECT * FROM storylines WHERE project_id = ?1"},
        {"storyline_tracks",
         "SELECT t.* FROM storyline_tracks t JOIN storylines s ON s.id = t.storyline_id WHERE s.project_id = ?1"},
        // A clip may only name a recording of this backup (the import refuses anything else), so
        // a reference to a recording of another project is written as none.
        {"storyline_clips",
         "SELECT c.id, c.track_id, "
         "CASE WHEN c.audio_id IN (SELECT id FROM audio_files WHERE project_id = ?1) THEN c.audio_id END "
         "AS audio_id, "
         "CASE WHEN c.generated_id IN (SELECT id FROM generated_audio WHERE project_id = ?1) THEN c.generated_id "
         "END AS generated_id, "
         "c.start, c.duration FROM storyline_clips c JOIN storyline_tracks t ON t.id = c.track_id "
         "JOIN storylines s ON s.id = t.storyline_id WHERE s.project_id = ?1"},
        // Scripts with their cast and lines. Jobs are not part of a backup: a line keeps its take,
        // its place and its error, not the job that made them.
        {"scripts",
         "SELECT id, project_id, name, format, "
         "CASE WHEN storyline_id IN (SELECT id FROM storylines WHERE project_id = ?1) THEN storyline_id END "
         "AS storyline_id, created_at FROM scripts WHERE project_id = ?1"},
        {"script_speakers",
         "SELECT sp.script_id, sp.position, sp.name, sp.voice, "
         "CASE WHEN sp.track_id IN (SELECT t.id FROM storyline_tracks t JOIN storylines s ON s.id = t.storyline_id "
         "WHERE s.project_id = ?1) THEN sp.track_id END AS track_id "
         "FROM script_speakers sp JOIN scripts sc ON sc.id = sp.script_id WHERE sc.project_id = ?1"},
        {"script_lines",
         "SELECT l.script_id, l.line_index, l.speaker, l.text, l.cue_start, l.cue_end, "
         "CASE WHEN l.generated_id IN (SELECT id FROM generated_audio WHERE project_id = ?1) THEN l.generated_id "
         "END AS generated_id, "
         "CASE WHEN l.clip_id IN (SELECT c.id FROM storyline_clips c JOIN storyline_tracks t ON t.id = c.track_id "
         "JOIN storylines s ON s.id = t.storyline_id WHERE s.project_id = ?1) THEN l.clip_id END AS clip_id, "
         "l.duration, l.error FROM script_lines l JOIN scripts sc ON sc.id = l.script_id WHERE sc.project_id = ?1"},
        // Books with their chapters (each keeping its rendering, never its job) and the lexicon.
        {"books", "SELECT * FROM books WHERE project_id = ?1"},
        {"book_chapters",
         "SELECT c.id, c.book_id, c.position, c.title, c.text, c.skip, c.voice, c.rendered_key, NULL AS job_id, "
         "CASE WHEN c.generated_id IN (SELECT id FROM generated_audio WHERE project_id = ?1) THEN c.generated_id "
         "END AS generated_id, c.rendered_path, c.duration, c.error "
         "FROM book_chapters c JOIN books b ON b.id = c.book_id WHERE b.project_id = ?1 ORDER BY b.id, c.position"},
        {"lexicon_entries", "SELECT * FROM lexicon_entries WHERE project_id = ?1 ORDER BY position"},
        // The quality check's verdicts on the project's takes, by the job that made each take
        // (the job itself stays behind).
        {"chunk_quality",
         "SELECT * FROM chunk_quality WHERE job_id IN (SELECT g.job_id FROM generated_audio g JOIN jobs j ON "
         "j.id = g.job_id WHERE g.project_id = ?1 AND j.project_id = ?1) ORDER BY job_id, chunk_index"},
    };
    if (auto s = out.write(""); !s) return s;  // the open error, before any query
    for (auto [table, sql] : kTables) {
        auto rows = TRY(db_.query(sql, {projectID}));
        for (const auto& r : rows)
            if (auto s = out.write(insertLine(table, r)); !s) return s;
    }
    return out.close();
}

Status BackupService::createProjectMeta(const std::string& projectID, const std::string& folder) {
    auto row = TRY(db_.queryRow("SELECT name, path FROM projects WHERE id = ?", {projectID}));
    auto name = TRY(row.text(0));
    auto path = TRY(row.text(1));
    FileWriter out(joinPath(folder, "project.json"), 0644);
    if (auto s = out.write(encodeProjectMeta({projectID, name, path})); !s) return s;
    return out.close();
}

Status BackupService::ExportProject(const std::string& folder, const std::string& projectID,
                                    const std::string& archivePath) {
    if (auto s = createSQLDump(projectID, joinPath(folder, "backup.sql")); !s) {
        log::outf("SQL dump error: {}", s.error().message());
        return s;
    }
    if (auto s = createProjectMeta(projectID, folder); !s) return s;
    // The books' own files lie outside the project folder: a copy rides in the archive.
    auto staged = stageBookFiles(db_, booksRoot_, projectID, folder);
    struct Unstage {
        std::string path;
        ~Unstage() { removeStaged(path); }
    } unstage{joinPath(folder, kBackupBooksFolder)};
    if (!staged) return fail(staged.error());
    log::outf("Zipping to: {}", archivePath);
    if (auto s = zipFolder(folder, archivePath); !s) {
        log::outf("ZIP error: {}", s.error().message());
        return s;
    }
    return {};
}

}  // namespace orvane::service
