/*
 * Tests exporting a project to a zip and importing it again, where the zip holds project.json, a
 * backup.sql made of INSERT statements, and the project's files. The source and destination sides
 * have separate databases and workspace folders, so restored rows and paths cannot be mistaken for
 * the originals. The round-trip tests fill the source through makeProject and makeStoryline,
 * export, import and compare the two databases. The other import tests feed ImportProject archives
 * put together by makeZip from hand-written dumps. Refused imports are checked by comparing text
 * snapshots of the database and the workspace from before and after. TMPDIR points into the test's
 * own folder, so anything left behind by unpacking can be seen.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "core/random.h"
#include "db/migrations.h"
#include "osexec/osexec.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "repository/script_repository.h"
#include "service/backup_service.h"
#include "service/storyline_service.h"
#include "service_backup/rows_text.h"
#include "support/file_size_limit.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// A zip written entry by entry, for archives the export would never produce. Without sizes the
// entries carry no size in their local headers (streamed, as some zip writers do).
void makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
             bool sizes = true) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Fatal gtest assertions need a function that returns void, so this helper cannot hand back a
    // result. A failure here ends the helper, and the calling test carries on.
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, data] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // With the size left out, an importer that compared a stated size with its limit would
        // have nothing to compare. The unpacking limit has to hold by counting the bytes as they
        // come.
        if (sizes) archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory at the end of the file; without it the archive is
    // incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// Every row of the tables an import could touch, as text.
std::string snapshot(db::Database& db) {
    std::string out;
    // Tables that a backup has no business writing, such as settings and plugins, are included as
    // well, so a foreign statement that got through would change the text.
    for (const char* t : {"projects", "audio_files", "generated_audio", "storylines", "storyline_tracks",
                          "storyline_clips", "scripts", "script_speakers", "script_lines", "jobs", "settings",
                          "plugins"}) {
        // Rowid order keeps the text the same between two calls when nothing has changed, so two
        // snapshots can be compared as strings.
        auto rows = db.query(std::string("SELECT * FROM ") + t + " ORDER BY rowid");
        // The failure text takes the place of the snapshot. A table that vanished during an import
        // therefore shows up as a difference.
        if (!rows) return "query failed: " + rows.error().message();
        for (const auto& r : *rows) {
            out += t;
            for (size_t i = 0; i < r.size(); ++i) out += "|" + (r.isNull(i) ? "NULL" : r.text(i).value_or("?"));
            out += "\n";
        }
    }
    return out;
}

// Files and folders under root with their contents.
std::string listing(const std::string& root) {
    std::string out;
    std::error_code ec;
    // "(none)" differs from the empty text of an existing but empty folder, so creating or
    // removing the root itself is noticed.
    if (!fs::exists(root, ec)) return "(none)";
    std::vector<std::string> lines;
    // Folders are listed with a trailing slash and files as name=content, so a stray empty folder
    // counts as a change too. The iteration order of a directory is unspecified, which is why the
    // lines are sorted afterwards.
    for (auto& e : fs::recursive_directory_iterator(root))
        lines.push_back(fs::relative(e.path(), root).string() +
                        (e.is_regular_file() ? "=" + readFile(e.path().string()) : "/"));
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
}

// The tool's standard output, or nothing when it cannot run or fails.
std::optional<std::string> runTool(const std::string& program, std::vector<std::string> args) {
    osexec::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    // A tool that is not installed gives the same empty result as one that fails. The tests that
    // read archives back therefore need unzip and zipinfo on the machine.
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
}

// The project reads back through every repository path the application uses afterwards.
void expectReadable(db::Database& db, const std::string& projectID) {
    repository::Project projects(db);
    EXPECT_OK(projects.List());
    EXPECT_OK(projects.GetByID(projectID));
    EXPECT_OK(repository::AudioRepository(db).ListByProject(projectID));
    EXPECT_OK(repository::GeneratedAudio(db).ListByProject(projectID, 1000));
}

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpdir is where TMPDIR points, so it has to exist before an import unpacks anything.
        // Tests later require it to be empty again.
        fs::create_directories(tmpdir);
        src = testing::openMigratedDatabase(tmp.file("src.db"));
        dst = testing::openMigratedDatabase(tmp.file("dst.db"));
        ASSERT_TRUE(src && dst);
        fs::create_directories(dstRoot);
    }
    void sql(db::Database& db, const std::string& s, const db::Args& args = {}) {
        auto r = db.exec(s, args);
        ASSERT_OK(r) << s << ": " << r.error().message();
    }
    // A project with dataset and generated audio in the source workspace.
    void makeProject() {
        std::string folder = srcRoot + "/P1";
        // The comma operator creates the folder first and then yields the file path, so the folder
        // exists by the time writeFile runs.
        writeFile((fs::create_directories(folder + "/audio/raw"), folder + "/audio/raw/A1_take 1.wav"), "RIFF-one");
        fs::create_directories(folder + "/generated/qwen");
        writeFile(folder + "/generated/qwen/G1.wav", "RIFF-gen");
        fs::create_directories(folder + "/metadata");
        writeFile(folder + "/metadata/notes.txt", "notes");
        // The bytes C3 A4 are the UTF-8 form of one accented letter; the name checks that entry
        // names beyond ASCII survive the zip.
        writeFile(folder + "/metadata/n\xC3\xA4me.txt", "utf-8 name");
        sql(*src,
            "INSERT INTO projects (id, name, path, description, created_at) VALUES "
            "('P1', 'Alpha <&>', ?, 'd', '2024-05-01 10:20:30')",
            {folder});
        // A1 collects awkward values for the dump: a duration that prints with an exponent, a NULL
        // channel count and a time with a fraction of a second.
        sql(*src,
            "INSERT INTO audio_files (id, project_id, filename, path, duration, sample_rate, channels, "
            "created_at) VALUES ('A1', 'P1', 'take 1.wav', ?, 1e-05, 44100, NULL, '2024-05-01 10:20:30.5')",
            {folder + "/audio/raw/A1_take 1.wav"});
        // A2 points at the same file as A1, so there are two rows but one recording in the
        // archive. Its duration of 1000000.0 is there for its printed form, 1e+06.
        sql(*src,
            "INSERT INTO audio_files (id, project_id, filename, path, duration, sample_rate, channels, "
            "created_at) VALUES ('A2', 'P1', 'big.wav', ?, 1000000.0, 48000, 2, '2024-05-01 10:20:31')",
            {folder + "/audio/raw/A1_take 1.wav"});
        // The title holds both a quote and a semicolon. The quote has to be doubled in the dump,
        // and the semicolon must not end the statement when the dump is split on import.
        sql(*src,
            "INSERT INTO generated_audio (id, project_id, job_id, title, text_prompt, output_path, "
            "generation_type, model_used, created_at) VALUES ('G1', 'P1', NULL, 'It''s late; go home', "
            "'say it', ?, 'qwen_design', 'm', '2024-05-02 00:00:00')",
            {folder + "/generated/qwen/G1.wav"});
    }
    // A storyline of P1 with a plain and a muted track and clips of both sources and of none,
    // plus what must stay out of P1's backup: another project's storyline, and a clip's
    // reference to another project's recording.
    void makeStoryline() {
        // P2's folder does not exist on disk; its rows alone are enough to show that nothing of it
        // is exported.
        sql(*src, "INSERT INTO projects (id, name, path, description) VALUES ('P2', 'Other', '/elsewhere/P2', '')");
        sql(*src,
            "INSERT INTO audio_files (id, project_id, filename, path) VALUES ('A9', 'P2', 'x.wav', "
            "'/elsewhere/P2/x.wav')");
        sql(*src,
            "INSERT INTO storylines (id, project_id, name, created_at) VALUES ('S1', 'P1', 'It''s a story', "
            "'2024-05-03 08:00:00')");
        sql(*src, "INSERT INTO storylines (id, project_id, name) VALUES ('S9', 'P2', 'not ours')");
        sql(*src, "INSERT INTO storyline_tracks (id, storyline_id, position, muted) VALUES ('T1', 'S1', 0, 0)");
        // Position 3 leaves a gap after 0 on purpose: a restore has to keep the stored positions
        // and not number the tracks afresh.
        sql(*src, "INSERT INTO storyline_tracks (id, storyline_id, position, muted) VALUES ('T2', 'S1', 3, 1)");
        sql(*src, "INSERT INTO storyline_tracks (id, storyline_id, position, muted) VALUES ('T9', 'S9', 0, 0)");
        // C4 sits on P1's track but plays P2's recording A9, so the clip is exported with its
        // audio_id set to NULL. C9 sits on P2's track and stays out of the backup altogether.
        sql(*src,
            "INSERT INTO storyline_clips (id, track_id, audio_id, generated_id, start, duration) VALUES "
            "('C1', 'T1', 'A1', NULL, 0.5, 1.25), ('C2', 'T2', NULL, 'G1', 2, 1e-05), "
            "('C3', 'T1', NULL, NULL, 7.75, 1), ('C4', 'T1', 'A9', NULL, 0, 2), ('C9', 'T9', 'A9', NULL, 0, 1)");
    }
    // The dump lines of the storyline tables.
    static std::string storylineLines(const std::string& dump) {
        std::string out;
        std::size_t at = 0;
        for (std::size_t nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = dump.substr(at, nl + 1 - at);
            // The prefix stops before any "s" or "_", so it matches storylines, storyline_tracks
            // and storyline_clips alike. Cutting by lines works because no value in these fixtures
            // contains a line break.
            if (line.starts_with("INSERT INTO storyline")) out += line;
        }
        return out;
    }
    std::vector<std::string> zipNames(const std::string& zip) {
        // With -Z1 unzip prints one entry name per line in archive order, so callers can compare
        // both the names and their order.
        auto out = runTool("unzip", {"-Z1", zip});
        EXPECT_TRUE(out);
        std::vector<std::string> names;
        std::string line;
        for (char c : out.value_or("")) {
            if (c == '\n')
                names.push_back(std::exchange(line, ""));
            else
                line.push_back(c);
        }
        return names;
    }
    // A hand-made archive for project P1 with the given dump.
    void craftArchive(const std::string& zip, const std::string& dump, const std::string& id = "P1") {
        // The id goes into project.json alone while the dump brings its own, so a test can make
        // the two disagree. The import replaces the root /old/ws/<id>: for P1,
        // /old/ws/P1/audio/raw/f.wav ends up as dstRoot + /P1/audio/raw/f.wav.
        makeZip(zip, {{"project.json", encodeProjectMeta({id, "x", "/old/ws/" + id})},
                      {"backup.sql", dump},
                      {"audio/raw/f.wav", "RIFF"}});
    }
    // validDump() with a storyline S, its track T and clip K on top; extra goes last.
    std::string storylineDump(const std::string& extra = "", const std::string& track = "'T','S','0','0'",
                              const std::string& clip = "'K','T','F1',NULL,'0.5','1'") {
        // The track and clip values are pasted in as raw SQL, so a case can spoil one row while
        // the rest stays valid. The statements run from storyline to track to clip, because a row
        // may refer only to rows that come before it.
        return validDump() +
               "INSERT INTO storylines (id,project_id,name,created_at,updated_at) VALUES "
               "('S','P1','s','2024-05-01 10:20:30 +0000 UTC',NULL);\n"
               "INSERT INTO storyline_tracks (id,storyline_id,position,muted) VALUES (" +
               track +
               ");\n"
               "INSERT INTO storyline_clips (id,track_id,audio_id,generated_id,start,duration) VALUES (" +
               clip + ");\n" + extra;
    }
    // storylineDump() with a script SC of P1 (one speaker, one line) on top; extra goes last.
    std::string scriptDump(const std::string& extra = "", const std::string& speaker = "'SC','0','Anna',NULL,'T'",
                           const std::string& line = "'SC','1','Anna','Hello.','K'") {
        // Builds on the storyline dump because the script rows name S, T and K from it. As above,
        // one value list can be replaced to spoil a single row.
        return storylineDump() +
               "INSERT INTO scripts (id,project_id,name,format,storyline_id,created_at) VALUES "
               "('SC','P1','Scene','dialogue','S','2024-05-01 10:20:30 +0000 UTC');\n"
               "INSERT INTO script_speakers (script_id,position,name,voice,track_id) VALUES (" +
               speaker +
               ");\n"
               "INSERT INTO script_lines (script_id,line_index,speaker,text,clip_id) VALUES (" +
               line + ");\n" + extra;
    }
    // Numbers are quoted, as in an exported dump. SQLite's column affinity turns '1.5' and '44100'
    // back into numbers when the row is inserted.
    std::string validDump(const std::string& id = "P1") {
        return "INSERT INTO projects (id,name,path,description,created_at,updated_at) VALUES ('" + id +
               "','x','/old/ws/" + id +
               "','','2024-05-01 10:20:30 +0000 UTC',NULL);\n"
               "INSERT INTO audio_files (id,project_id,filename,path,duration,sample_rate,channels,created_at) "
               "VALUES ('F1','" +
               id + "','f.wav','/old/ws/" + id +
               "/audio/raw/f.wav','1.5','44100','1',"
               "'2024-05-01 10:20:30 +0000 UTC');\n";
    }

    // The order of the members matters: the initialisers below take their paths from tmp, and
    // tmpEnv reads tmpdir, so both must be built before their users. On the way out the
    // environment is handled before the folder goes.
    testing::TempDir tmp;
    std::string tmpdir = tmp.file("tmp");
    testing::ScopedEnv tmpEnv{"TMPDIR", tmpdir.c_str()};
    // The two roots differ in their parent folder, so a path that was not rewritten on import
    // cannot match the expected one by accident.
    std::string srcRoot = tmp.file("a/ws"), dstRoot = tmp.file("b/ws");
    std::unique_ptr<db::Database> src, dst;
};

TEST_F(Backup, DumpIsByteExact) {
    makeProject();
    makeStoryline();
    BackupService svc(*src);
    ASSERT_OK(svc.createSQLDump("P1", tmp.file("d.sql")));
    std::string folder = srcRoot + "/P1";
    // Values other than NULL come out as quoted text. The real 1000000.0 becomes '1e+06' while the
    // integer 48000 stays '48000', and a stored time gains ' +0000 UTC' with its fraction kept.
    EXPECT_EQ(readFile(tmp.file("d.sql")),
              "INSERT INTO projects (id,name,path,description,created_at,updated_at) VALUES ('P1','Alpha <&>','" +
                  folder +
                  "','d','2024-05-01 10:20:30 +0000 UTC',NULL);\n"
                  "INSERT INTO audio_files (id,project_id,filename,path,duration,sample_rate,channels,created_at) "
                  "VALUES ('A1','P1','take 1.wav','" +
                  folder +
                  "/audio/raw/A1_take 1.wav','1e-05','44100',NULL,"
                  "'2024-05-01 10:20:30.5 +0000 UTC');\n"
                  "INSERT INTO audio_files (id,project_id,filename,path,duration,sample_rate,channels,created_at) "
                  "VALUES ('A2','P1','big.wav','" +
                  folder +
                  "/audio/raw/A1_take 1.wav','1e+06','48000','2',"
                  "'2024-05-01 10:20:31 +0000 UTC');\n"
                  "INSERT INTO generated_audio (id,project_id,job_id,title,text_prompt,output_path,generation_type,"
                  "model_used,created_at) VALUES ('G1','P1',NULL,'It''s late; go home','say it','" +
                  folder +
                  "/generated/qwen/G1.wav','qwen_design','m','2024-05-02 00:00:00 +0000 UTC');\n"
                  // Each after the rows it refers to; a reference to another project's recording
                  // becomes NULL.
                  "INSERT INTO storylines (id,project_id,name,created_at,updated_at) VALUES "
                  "('S1','P1','It''s a story','2024-05-03 08:00:00 +0000 UTC',NULL);\n"
                  "INSERT INTO storyline_tracks (id,storyline_id,position,muted) VALUES ('T1','S1','0','0');\n"
                  "INSERT INTO storyline_tracks (id,storyline_id,position,muted) VALUES ('T2','S1','3','1');\n"
                  "INSERT INTO storyline_clips (id,track_id,audio_id,generated_id,start,duration) VALUES "
                  "('C1','T1','A1',NULL,'0.5','1.25');\n"
                  "INSERT INTO storyline_clips (id,track_id,audio_id,generated_id,start,duration) VALUES "
                  "('C2','T2',NULL,'G1','2','1e-05');\n"
                  "INSERT INTO storyline_clips (id,track_id,audio_id,generated_id,start,duration) VALUES "
                  "('C3','T1',NULL,NULL,'7.75','1');\n"
                  "INSERT INTO storyline_clips (id,track_id,audio_id,generated_id,start,duration) VALUES "
                  "('C4','T1',NULL,NULL,'0','2');\n");

    // A project with no other rows still gives a valid dump, made of its projects row and nothing
    // else; one line break means one statement.
    sql(*src, "INSERT INTO projects (id, name, path) VALUES ('E', 'Empty', '/w/E')");
    ASSERT_OK(svc.createSQLDump("E", tmp.file("e.sql")));
    std::string e = readFile(tmp.file("e.sql"));
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1);
    EXPECT_TRUE(e.starts_with("INSERT INTO projects (")) << e;
}

TEST_F(Backup, ProjectJsonEscapesMarkupCharacters) {
    // The values mix markup characters, double quotes and backslashes, which need different
    // escapes in JSON.
    sql(*src, "INSERT INTO projects (id, name, path) VALUES ('P', 'A <b> & \"c\"', 'C:\\ws\\P')");
    BackupService svc(*src);
    fs::create_directories(tmp.file("out"));
    ASSERT_OK(svc.createProjectMeta("P", tmp.file("out")));
    EXPECT_EQ(readFile(tmp.file("out/project.json")),
              "{\n  \"id\": \"P\",\n  \"name\": \"A \\u003cb\\u003e \\u0026 \\\"c\\\"\",\n"
              "  \"path\": \"C:\\\\ws\\\\P\"\n}");
    // Decoding must undo those escapes, since an import reads the project's old path from this
    // file.
    auto back = decodeProjectMeta(readFile(tmp.file("out/project.json")));
    ASSERT_OK(back);
    EXPECT_EQ(back->Name, "A <b> & \"c\"");
    EXPECT_EQ(back->Path, "C:\\ws\\P");
    auto missing = svc.createProjectMeta("nope", tmp.file("out"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST_F(Backup, RoundTripRestoresRowsFilesAndRewritesPaths) {
    makeProject();
    BackupService exporter(*src);
    std::string folder = srcRoot + "/P1";
    // Chosen inside the project folder: the archive must not take itself in.
    std::string zip = folder + "/backup.zip";
    ASSERT_OK(exporter.ExportProject(folder, "P1", zip));
    // The export leaves its two working files in the project folder, and they are also how they
    // get into the archive listed below.
    EXPECT_TRUE(fs::exists(folder + "/backup.sql"));
    EXPECT_TRUE(fs::exists(folder + "/project.json"));
    // backup.zip itself is absent. The names are in byte order, which puts "notes.txt" before the
    // accented name, because 'o' is 6F and the other name goes on with C3.
    EXPECT_EQ(zipNames(zip),
              (std::vector<std::string>{"audio/raw/A1_take 1.wav", "backup.sql", "generated/qwen/G1.wav",
                                        "metadata/notes.txt", "metadata/n\xC3\xA4me.txt", "project.json"}));
    // unzip -t unpacks the entries in memory and checks their checksums, so a second zip
    // implementation confirms that the archive is well formed.
    ASSERT_TRUE(runTool("unzip", {"-tq", zip})) << "unzip -t rejects the archive";
    auto zi = runTool("zipinfo", {"-v", zip});
    ASSERT_TRUE(zi);
    // No entry may use the "stored" method, and the next check wants at least one deflated entry,
    // so the archive is really compressed.
    EXPECT_EQ(zi->find("compression method:                             stored"), std::string::npos);
    EXPECT_NE(zi->find("deflated"), std::string::npos);

    BackupService importer(*dst);
    // The umask belongs to the whole process. It is put back right after the import, before the
    // first assertion could leave the test early.
    mode_t oldMask = ::umask(0);
    auto r = importer.ImportProject(zip, dstRoot);
    ::umask(oldMask);
    ASSERT_OK(r);
    expectReadable(*dst, "P1");

    std::string target = dstRoot + "/P1";
    // Folders come out 0755 even under a umask that would leave them world-writable.
    for (const std::string& d : {target, target + "/audio", target + "/audio/raw", target + "/generated/qwen"}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        // The mask 07777 takes in the setuid, setgid and sticky bits, so the comparison fails if
        // one of those is set as well.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    EXPECT_EQ(readFile(target + "/audio/raw/A1_take 1.wav"), "RIFF-one");
    EXPECT_EQ(readFile(target + "/generated/qwen/G1.wav"), "RIFF-gen");
    EXPECT_EQ(readFile(target + "/metadata/notes.txt"), "notes");
    EXPECT_EQ(readFile(target + "/metadata/n\xC3\xA4me.txt"), "utf-8 name");
    EXPECT_TRUE(fs::exists(target + "/project.json"));
    // project.json stays in the restored folder, while the dump has done its work and is not
    // copied along.
    EXPECT_FALSE(fs::exists(target + "/backup.sql"));
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the import_* folder is removed";

    // Same rows with the stored paths moved to the new folder; times read back as times.
    auto rewritten = [&](std::string s) {
        // The search starts from the beginning after each replacement. It comes to an end because
        // the target path does not contain the source path.
        for (size_t p; (p = s.find(folder)) != std::string::npos;) s.replace(p, folder.size(), target);
        return s;
    };
    for (const char* q :
         {"SELECT * FROM projects", "SELECT * FROM audio_files ORDER BY id", "SELECT * FROM generated_audio"}) {
        auto a = src->query(q);
        auto b = dst->query(q);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), b->size()) << q;
        for (size_t i = 0; i < a->size(); ++i)
            for (size_t c = 0; c < (*a)[i].size(); ++c) {
                const auto& ra = (*a)[i];
                const auto& rb = (*b)[i];
                // A NULL has to stay a NULL; turning it into an empty text would pass a plain text
                // comparison in the application but is not the same row.
                EXPECT_EQ(ra.isNull(c), rb.isNull(c)) << q << " " << ra.name(c);
                if (ra.isNull(c)) continue;
                // Times are compared as times, because the dump writes them in another notation
                // than the source rows use.
                if (ra.name(c) == "created_at") {
                    EXPECT_EQ(*ra.time(c), *rb.time(c)) << q;
                    continue;
                }
                EXPECT_EQ(rewritten(*ra.text(c)), *rb.text(c)) << q << " " << ra.name(c);
                // Equal text is not enough: the dump quotes its numbers, and a 44100 restored as
                // text would look the same. Comparing the alternative held by the raw value
                // catches that.
                EXPECT_EQ(ra.raw(c).index(), rb.raw(c).index()) << q << " " << ra.name(c) << " keeps its type";
            }
    }
    EXPECT_EQ(*dst->queryRow("SELECT title FROM generated_audio")->text(0), "It's late; go home");

    // A second import of the same archive meets the restored folder.
    auto again = importer.ImportProject(zip, dstRoot);
    // The refusal comes from the folder that the first import made, and it has to arrive as this
    // readable message.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "project already exists");

    // A later export into the same place leaves the earlier archive out of the new one.
    ASSERT_OK(exporter.ExportProject(folder, "P1", zip));
    // Six names as before: the earlier backup.zip is left out, and backup.sql and project.json are
    // replaced instead of appearing twice.
    EXPECT_EQ(zipNames(zip).size(), 6u);
}

// Backup, delete, restore must give back every storyline, track and clip.
TEST_F(Backup, StorylinesTracksAndClipsSurviveTheRoundTrip) {
    makeProject();
    makeStoryline();
    std::string folder = srcRoot + "/P1", zip = tmp.file("p1.zip");
    ASSERT_OK(BackupService(*src).ExportProject(folder, "P1", zip));
    BackupService importer(*dst);
    ASSERT_OK(importer.ImportProject(zip, dstRoot));

    // Field by field, with the types the application reads; the reference to another project's
    // recording is gone, the other project's storyline was never part of the backup.
    for (const char* q : {"SELECT * FROM storylines ORDER BY id", "SELECT * FROM storyline_tracks ORDER BY id",
                          "SELECT * FROM storyline_clips ORDER BY id"}) {
        auto a = src->query(q);
        auto b = dst->query(q);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), b->size() + 1) << q << ": all but the other project's row";
        // The loop runs over the restored rows, one fewer than in the source. S9, T9 and C9 sort
        // last by id, so index i means the same row on both sides.
        for (size_t i = 0; i < b->size(); ++i)
            for (size_t c = 0; c < (*b)[i].size(); ++c) {
                const auto& ra = (*a)[i];
                const auto& rb = (*b)[i];
                std::string what = std::string(q) + " " + *rb.text(0) + "." + rb.name(c);
                // C4 is the one intended difference: its recording belongs to P2, so the reference
                // has to be NULL after the restore.
                if (*ra.text(0) == "C4" && rb.name(c) == "audio_id") {
                    EXPECT_TRUE(rb.isNull(c)) << what;
                    continue;
                }
                ASSERT_EQ(ra.isNull(c), rb.isNull(c)) << what;
                if (ra.isNull(c)) continue;
                if (rb.name(c) == "created_at") {
                    EXPECT_EQ(*ra.time(c), *rb.time(c)) << what;
                    continue;
                }
                // Storyline numbers were quoted in the dump too, so this again checks that they
                // have gone back to integers and reals.
                EXPECT_EQ(ra.raw(c).index(), rb.raw(c).index()) << what << " keeps its type";
                EXPECT_EQ(*ra.text(c), *rb.text(c)) << what;
            }
    }

    // The restored storyline loads and exports from the new folder: the muted track and the
    // clips without a source stay out of the mix.
    repository::StorylineRepository repo(*dst);
    StorylineService storylines(repo);
    auto loaded = storylines.GetStoryline("S1");
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded->Tracks);
    ASSERT_EQ(loaded->Tracks->size(), 2u);
    EXPECT_FALSE((*loaded->Tracks)[0].Muted);
    EXPECT_TRUE((*loaded->Tracks)[1].Muted);
    EXPECT_EQ((*loaded->Tracks)[1].Position, 3);
    Environment env;
    // The plan looks for files below this root, so the paths it returns must lie in the restored
    // workspace.
    env.WorkspaceRoot = dstRoot;
    auto plan = storylines.PlanExport(env, "S1", tmp.file("mix.wav"));
    ASSERT_OK(plan);
    std::vector<std::string> inputs;
    for (const auto& clip : plan->clips) inputs.push_back(clip.path);
    // Of P1's four clips only C1 remains: C2 is on the muted track T2, C3 has no source, and C4
    // lost its source in the export.
    EXPECT_EQ(inputs, std::vector<std::string>{dstRoot + "/P1/audio/raw/A1_take 1.wav"});

    // A backup of the restored project carries the same storyline rows.
    ASSERT_OK(importer.createSQLDump("P1", tmp.file("again.sql")));
    ASSERT_OK(BackupService(*src).createSQLDump("P1", tmp.file("first.sql")));
    // Only the storyline statements are compared, since the project and audio rows carry paths
    // that differ between the two workspaces.
    EXPECT_EQ(storylineLines(readFile(tmp.file("again.sql"))), storylineLines(readFile(tmp.file("first.sql"))));
    // Without this check, two dumps that both lacked storylines would count as equal.
    EXPECT_FALSE(storylineLines(readFile(tmp.file("first.sql"))).empty());
}

// A script comes back with its cast, its voices and every line's take and place; what named
// another project's rows, or a job, does not.
TEST_F(Backup, ScriptsSurviveTheRoundTrip) {
    makeProject();
    makeStoryline();
    // The job is there so that a script line can name it. Jobs are not part of a backup, so the
    // reference must be gone after the import.
    sql(*src, "INSERT INTO jobs (id, job_type, status, payload) VALUES ('J1', 'qwen_design', 'completed', '{}')");
    sql(*src,
        "INSERT INTO scripts (id, project_id, name, format, storyline_id, created_at) VALUES "
        "('SC', 'P1', 'Scene; one', 'dialogue', 'S1', '2024-05-04 09:00:00'), "
        "('SC9', 'P2', 'theirs', 'plain', 'S9', '2024-05-04 09:00:00')");
    // Anna's voice is JSON text with a quote in it, which must survive the SQL quoting. Ben's
    // track T9 belongs to P2's storyline, so he comes back without one.
    sql(*src,
        "INSERT INTO script_speakers (script_id, position, name, voice, track_id) VALUES "
        "('SC', 0, 'Anna', '{\"mode\":\"design\",\"instruct\":\"warm, it''s late\"}', 'T1'), "
        "('SC', 1, 'Ben', NULL, 'T9'), ('SC9', 0, 'Narrator', NULL, 'T9')");
    sql(*src,
        "INSERT INTO script_lines (script_id, line_index, speaker, text, cue_start, cue_end, job_id, generated_id, "
        "clip_id, duration, error, take_job_id) VALUES "
        "('SC', 1, 'Anna', 'Hello; world', NULL, NULL, 'J1', 'G1', 'C2', 1e-05, NULL, 'J1'), "
        "('SC', 2, 'Ben', 'Hi.', 1.5, 2.25, NULL, NULL, 'C9', NULL, 'no voice', NULL), "
        "('SC', 3, 'Anna', 'Bye.', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "('SC9', 1, 'Narrator', 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    std::string zip = tmp.file("p1.zip");
    ASSERT_OK(BackupService(*src).ExportProject(srcRoot + "/P1", "P1", zip));
    ASSERT_OK(BackupService(*dst).ImportProject(zip, dstRoot));

    // created_at is left out of the text comparison because its notation changes on the way; it is
    // compared as a time right below.
    EXPECT_EQ(rowsText(*dst, "SELECT id, project_id, name, format, storyline_id FROM scripts ORDER BY id"),
              "SC|P1|Scene; one|dialogue|S1|\n");
    EXPECT_EQ(*dst->queryRow("SELECT created_at FROM scripts")->time(0),
              *src->queryRow("SELECT created_at FROM scripts WHERE id = 'SC'")->time(0));
    // Another project's track is no speaker's track here.
    EXPECT_EQ(rowsText(*dst, "SELECT * FROM script_speakers ORDER BY position"),
              "SC|0|Anna|{\"mode\":\"design\",\"instruct\":\"warm, it's late\"}|T1|\nSC|1|Ben|NULL|NULL|\n");
    // In the first row, the NULL before G1 is the job and the last one the take's job. In the
    // second row the reference to C9 has become NULL.
    EXPECT_EQ(rowsText(*dst, "SELECT * FROM script_lines ORDER BY line_index"),
              "SC|1|Anna|Hello; world|NULL|NULL|NULL|G1|C2|1e-05|NULL|NULL|\n"
              "SC|2|Ben|Hi.|1.5|2.25|NULL|NULL|NULL|NULL|no voice|NULL|\n"
              "SC|3|Anna|Bye.|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|\n");
    // The restored script reads as the application reads it, its take still in place.
    repository::ScriptRepository scripts(*dst);
    auto lines = scripts.ListLines("SC");
    ASSERT_OK(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].GeneratedID, "G1");
    // 2.0 is not stored in the line: it is the start of clip C2, so the value shows that the line
    // still finds its clip.
    EXPECT_EQ((*lines)[0].ClipStart, 2.0);
    // A job that was not restored must read as absent and not as a dangling id.
    EXPECT_FALSE((*lines)[0].JobID);
    EXPECT_EQ((*lines)[1].Error, "no voice");
}

// A full disk while the archive is written: the previous backup at that name is the user's only
// one, and must come out of the failed export byte for byte as it went in.
TEST_F(Backup, ExportThatRunsOutOfSpaceKeepsTheEarlierArchive) {
    makeProject();
    std::string folder = srcRoot + "/P1", zip = tmp.file("out/Alpha.zip");
    fs::create_directories(tmp.file("out"));
    ASSERT_OK(BackupService(*src).ExportProject(folder, "P1", zip));
    // The bytes are kept in memory, because the failing export below is aimed at the same file
    // name.
    std::string before = readFile(zip);

    // Random bytes do not compress: the new archive cannot fit under the limit, the dump can.
    std::string noise = randomBytes(3 << 20);
    // Written before the limit applies: the recording has 3 MiB and the limit is 1 MiB, so under
    // the limit the test could not even create its own input.
    writeFile(folder + "/audio/raw/long take.wav", noise);
    auto r = testing::underFileSizeLimit(1 << 20, [&] { return BackupService(*src).ExportProject(folder, "P1", zip); });
    ASSERT_FALSE(r);
    // "File too large" is the system's text for the error that a write gets when it goes past the
    // process's file size limit.
    EXPECT_NE(r.error().message().find("File too large"), std::string::npos) << r.error().message();
    EXPECT_EQ(readFile(zip), before);
    // Listing the folder shows more than the archive's content: a half-written file beside it
    // would be left over in the user's backup folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.file("out"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Alpha.zip"});

    // Without the limit the same export replaces it.
    ASSERT_OK(BackupService(*src).ExportProject(folder, "P1", zip));
    // The successful export must really replace the file, which also shows that the equality above
    // was not due to an export that does nothing.
    EXPECT_NE(readFile(zip), before);
    auto names = zipNames(zip);
    EXPECT_NE(std::find(names.begin(), names.end(), "audio/raw/long take.wav"), names.end());
}

TEST_F(Backup, ArchiveFromWindowsInstallationImportsWithLocalPaths) {
    std::string dump =
        "INSERT INTO projects (id,name,path,description,created_at,updated_at) VALUES "
        "('X','W','C:\\A\\ws\\X','','2024-05-01 10:20:30 +0000 UTC',NULL);\n"
        "INSERT INTO audio_files (id,project_id,filename,path,duration,sample_rate,channels,created_at) VALUES "
        "('F','X','f.wav','C:\\A\\ws\\X\\audio\\raw\\f.wav',NULL,'44100','1','2024-05-01 10:20:30 +0000 UTC');\n";
    // Backslashes are the separators both in the entry name and in the stored paths. backup.sql
    // and project.json come after the recording, so the import may not count on finding them
    // first.
    makeZip(tmp.file("win.zip"), {{"audio\\raw\\f.wav", "RIFF"},
                                  {"backup.sql", dump},
                                  {"project.json", encodeProjectMeta({"X", "W", "C:\\A\\ws\\X"})}});
    BackupService svc(*dst);
    ASSERT_OK(svc.ImportProject(tmp.file("win.zip"), dstRoot));
    expectReadable(*dst, "X");
    EXPECT_EQ(readFile(dstRoot + "/X/audio/raw/f.wav"), "RIFF");
    // The old root C:\A\ws\X is replaced by the local one, and the rest of the path gets forward
    // slashes.
    EXPECT_EQ(*dst->queryRow("SELECT path FROM audio_files WHERE id = 'F'")->text(0), dstRoot + "/X/audio/raw/f.wav");
    EXPECT_EQ(*dst->queryRow("SELECT path FROM projects WHERE id = 'X'")->text(0), dstRoot + "/X");
}

TEST_F(Backup, ImportFromATempFolderOnAnotherFileSystemCopiesTheTree) {
    struct stat shm {
    }, ws{};
    // The test needs two devices: a folder cannot be renamed from one file system to another, so
    // here the unpacked tree has to be copied. Where both lie on the same device there is nothing
    // to check.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dstRoot.c_str(), &ws) != 0 || shm.st_dev == ws.st_dev)
        GTEST_SKIP() << "no second file system for the temp folder";
    // The process id keeps runs at the same time apart, since /dev/shm is shared by the whole
    // machine.
    std::string shmTmp = "/dev/shm/orvane-h6-" + std::to_string(::getpid());
    fs::create_directories(shmTmp);
    // Overrides the fixture's TMPDIR for this test, so the import unpacks on the other file
    // system.
    testing::ScopedEnv env("TMPDIR", shmTmp.c_str());
    // The second file lies three folders deep and is 300000 bytes long, so the copy has to go down
    // into subfolders and carry more than a few bytes.
    makeZip(tmp.file("x.zip"), {{"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})},
                                {"backup.sql", validDump()},
                                {"audio/raw/f.wav", "RIFF"},
                                {"deep/er/still/file.bin", std::string(300000, 'z')}});
    BackupService svc(*dst);
    auto r = svc.ImportProject(tmp.file("x.zip"), dstRoot);
    // The answer is stored and the folder removed before the first assertion, so a failing import
    // does not leave files in shared memory.
    bool emptied = fs::is_empty(shmTmp);
    fs::remove_all(shmTmp);
    ASSERT_OK(r);
    expectReadable(*dst, "P1");
    EXPECT_EQ(readFile(dstRoot + "/P1/audio/raw/f.wav"), "RIFF");
    EXPECT_EQ(readFile(dstRoot + "/P1/deep/er/still/file.bin"), std::string(300000, 'z'));
    EXPECT_TRUE(emptied);
}

TEST_F(Backup, RefusedImportsLeaveDatabaseAndWorkspaceAsBefore) {
    // OTHER is a complete neighbour with a row, a folder and a file; a refused import must leave
    // all three as they are.
    sql(*dst, "INSERT INTO projects (id, name, path, description) VALUES ('OTHER', 'o', ?, '')", {dstRoot + "/OTHER"});
    fs::create_directories(dstRoot + "/OTHER");
    writeFile(dstRoot + "/OTHER/keep.txt", "keep");
    // TAKEN exists as a folder only and INDB below as a row only, so each of the two collisions is
    // met on its own.
    fs::create_directories(dstRoot + "/TAKEN");
    sql(*dst, "INSERT INTO projects (id, name, path, description) VALUES ('INDB', 'i', '/gone/INDB', '')");
    // Rows of the other project that a crafted storyline could try to reach.
    sql(*dst, "INSERT INTO audio_files (id, project_id, filename, path) VALUES ('AO', 'OTHER', 'keep.txt', ?)",
        {dstRoot + "/OTHER/keep.txt"});
    sql(*dst, "INSERT INTO storylines (id, project_id, name) VALUES ('SO', 'OTHER', 'theirs')");
    sql(*dst, "INSERT INTO storyline_tracks (id, storyline_id, position) VALUES ('TO', 'SO', 0)");
    // Holds the quotes too, ready to be pasted into a statement.
    const std::string P = "'P1'";
    // One refusal per entry: make writes an archive to the given path, and want is the expected
    // start of the error. An empty want accepts whatever text the failure has.
    struct Case {
        std::string name;
        std::function<void(const std::string& zip)> make;
        std::string want;  // start of the error text
    } cases[] = {
        {"existing folder", [&](auto& z) { craftArchive(z, validDump("TAKEN"), "TAKEN"); }, "project already exists"},
        {"no project.json",
         [&](auto& z) {
             // craftArchive would add both files, so the two cases with one file left out call
             // makeZip directly.
             makeZip(z, {{"backup.sql", validDump()}});
         },
         "project.json not found"},
        {"no backup.sql",
         [&](auto& z) {
             makeZip(z, {{"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})}});
         },
         "backup.sql not found"},
        {"id with a separator", [&](auto& z) { craftArchive(z, validDump(), "../P1"); }, "invalid project id"},
        {"id dot-dot", [&](auto& z) { craftArchive(z, validDump(), ".."); }, "invalid project id"},
        {"empty id", [&](auto& z) { craftArchive(z, validDump(), ""); }, "invalid project id"},
        {"entry escaping the temp folder",
         [&](auto& z) {
             // "a/.." leads back to the unpacking folder and the second ".." leaves it, so the
             // name resolves one level above. The other two entries are valid, which leaves the
             // path as the reason for the refusal.
             makeZip(z, {{"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})},
                         {"backup.sql", validDump()},
                         {"a/../../escaped.txt", "x"}});
         },
         "illegal file path"},
        {"not a zip", [&](auto& z) { writeFile(z, "plain text, not an archive"); }, ""},
        {"drop table", [&](auto& z) { craftArchive(z, validDump() + "DROP TABLE settings;\n"); }, "statement refused"},
        {"update", [&](auto& z) { craftArchive(z, validDump() + "UPDATE settings SET value = 'x';\n"); },
         "statement refused"},
        {"attach", [&](auto& z) { craftArchive(z, "ATTACH DATABASE '/tmp/x.db' AS x;\n" + validDump()); },
         "statement refused"},
        {"other table",
         [&](auto& z) { craftArchive(z, validDump() + "INSERT INTO settings (key,value) VALUES ('k','v');"); },
         "statement refused"},
        {"another project's id",
         [&](auto& z) {
             // The first rows are valid for P1 and the last one names OTHER, a project that does
             // exist. The foreign key would accept it, so the import has to compare the id itself.
             craftArchive(z, validDump() +
                                 "INSERT INTO audio_files (id,project_id,filename,path) VALUES "
                                 "('F9','OTHER','f','" +
                                 dstRoot + "/OTHER/keep.txt');\n");
         },
         "statement refused"},
        {"statement after a quoted semicolon",
         [&](auto& z) {
             // The semicolon inside 'a;b' is part of the name. The statement ends at the one after
             // the bracket, and the DELETE behind it must be recognised as a statement of its own.
             craftArchive(z, "INSERT INTO projects (id,name,path) VALUES (" + P +
                                 ",'a;b','/old/ws/P1'); DELETE FROM projects;\n");
         },
         "statement refused"},
        {"trailing text in a statement",
         [&](auto& z) { craftArchive(z, "INSERT INTO projects (id,name,path) VALUES (" + P + ",'a','b') , x;"); },
         "statement refused"},
        {"unknown column",
         [&](auto& z) { craftArchive(z, "INSERT INTO projects (id,name,path,evil) VALUES (" + P + ",'a','b','c');"); },
         "statement refused"},
        {"no project row",
         [&](auto& z) {
             // The recording names P1, but the dump does not bring the projects row that it
             // belongs to.
             craftArchive(
                 z, "INSERT INTO audio_files (id,project_id,filename,path) VALUES ('F1','P1','f','/old/ws/P1/f');");
         },
         "statement refused"},
        {"file path outside the project",
         [&](auto& z) {
             // The row belongs to P1, yet its file lies in OTHER's folder inside the same
             // workspace. Having the right project id is not enough; the path must lie in the
             // project's own folder.
             craftArchive(z, validDump() +
                                 "INSERT INTO generated_audio (id,project_id,output_path) VALUES "
                                 "('G','P1','" +
                                 dstRoot + "/OTHER/keep.txt');\n");
         },
         "file path outside the project folder"},
        {"project row already in the database", [&](auto& z) { craftArchive(z, validDump("INDB"), "INDB"); },
         "UNIQUE constraint failed: projects.id"},
        // Rows the database takes but the application could never read back.
        {"NULL description",
         [&](auto& z) {
             craftArchive(z,
                          "INSERT INTO projects (id,name,path,description) VALUES (" + P + ",'a','/old/ws/P1',NULL);");
         },
         "unreadable projects row in backup: "},
        {"no description column",
         [&](auto& z) { craftArchive(z, "INSERT INTO projects (id,name,path) VALUES (" + P + ",'a','/old/ws/P1');"); },
         "unreadable projects row in backup: "},
        {"NULL created_at",
         [&](auto& z) {
             // An explicit NULL is stored as given, even where the column has a default for
             // inserts that leave it out.
             craftArchive(z, "INSERT INTO projects (id,name,path,description,created_at) VALUES (" + P +
                                 ",'a','/old/ws/P1','',NULL);");
         },
         "unreadable projects row in backup: "},
        {"duration that is text",
         [&](auto& z) {
             // 'abc' cannot be turned into a number, so SQLite would keep it as text in the
             // duration column and the row would fail later, on reading.
             craftArchive(z, validDump() +
                                 "INSERT INTO audio_files (id,project_id,filename,path,duration) VALUES "
                                 "('F2','P1','g','/old/ws/P1/audio/raw/f.wav','abc');");
         },
         "unreadable audio_files row in backup: "},
        {"generated row without created_at",
         [&](auto& z) {
             craftArchive(z, validDump() +
                                 "INSERT INTO generated_audio (id,project_id,output_path,created_at) VALUES "
                                 "('G','P1','/old/ws/P1/audio/raw/f.wav',NULL);");
         },
         "unreadable generated_audio row in backup: "},
        // Storylines: only this project's, reaching only rows of this same backup.
        {"storyline of another project",
         [&](auto& z) {
             // OTHER exists in the database, so the foreign key would let this row in and give a
             // foreign project a new storyline.
             craftArchive(z, validDump() + "INSERT INTO storylines (id,project_id,name) VALUES ('S','OTHER','s');");
         },
         "statement refused: a storylines row that does not belong to project P1"},
        {"track on another project's storyline",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','SO','0','0'")); },
         "statement refused: a storyline_tracks row whose storyline_id SO names no storylines row of this backup"},
        {"track without a storyline",
         [&](auto& z) {
             // Leaving the column out counts as a refusal of its own, with a message different
             // from that for an unknown storyline.
             craftArchive(z, validDump() + "INSERT INTO storyline_tracks (id,position) VALUES ('T','0');");
         },
         "statement refused: a storyline_tracks row without storyline_id"},
        {"clip on another project's track",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','0'", "'K','TO',NULL,NULL,'0','1'")); },
         "statement refused: a storyline_clips row whose track_id TO"},
        {"clip naming another project's recording",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','0'", "'K','T','AO',NULL,'0','1'")); },
         "statement refused: a storyline_clips row whose audio_id AO names no audio_files row of this backup"},
        {"clip naming a generated row that is not in the backup",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','0'", "'K','T',NULL,'G404','0','1'")); },
         "statement refused: a storyline_clips row whose generated_id G404"},
        {"track before its storyline",
         [&](auto& z) {
             // Both rows would be fine in the other order. References are checked against the rows
             // that came before, which is why a dump has to list a storyline ahead of its tracks.
             craftArchive(z, validDump() +
                                 "INSERT INTO storyline_tracks (id,storyline_id,position,muted) VALUES "
                                 "('T','S','0','0');\n"
                                 "INSERT INTO storylines (id,project_id,name) VALUES ('S','P1','s');");
         },
         "statement refused: a storyline_tracks row whose storyline_id S"},
        {"position that is not a whole number",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','1.5','0'")); },
         "unreadable storyline row in backup: "},
        {"muted that is neither 0 nor 1", [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','7'")); },
         "unreadable storyline row in backup: storyline_tracks row T holds a value of the wrong type"},
        {"muted NULL", [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0',NULL")); },
         "unreadable storyline row in backup: "},
        {"clip start that is text",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','0'", "'K','T',NULL,NULL,'soon','1'")); },
         "unreadable storyline row in backup: "},
        {"clip duration without end",
         [&](auto& z) { craftArchive(z, storylineDump("", "'T','S','0','0'", "'K','T',NULL,NULL,'0','1e999'")); },
         "unreadable storyline row in backup: storyline_clips row K holds a value of the wrong type"},
        {"storyline row taken by another project",
         [&](auto& z) {
             // The row claims P1 and passes the ownership check, but the id SO is in use by OTHER.
             // The database refuses it, after the projects and audio rows of the same dump, so
             // those must be undone as well.
             craftArchive(z, validDump() + "INSERT INTO storylines (id,project_id,name) VALUES ('SO','P1','s');");
         },
         "UNIQUE constraint failed: storylines.id"},
        // Scripts: this project's, their cast and lines naming only rows of this backup, no jobs.
        {"script of another project",
         [&](auto& z) {
             craftArchive(z, validDump() + "INSERT INTO scripts (id,project_id,name,format) VALUES "
                                           "('SC','OTHER','s','dialogue');");
         },
         "statement refused: a scripts row that does not belong to project P1"},
        {"script on another project's storyline",
         [&](auto& z) {
             // The script itself belongs to P1. SO is present in the database but not in this
             // dump, and only the dump counts.
             craftArchive(z, validDump() + "INSERT INTO scripts (id,project_id,name,format,storyline_id) VALUES "
                                           "('SC','P1','s','dialogue','SO');");
         },
         "statement refused: a scripts row whose storyline_id SO names no storylines row of this backup"},
        {"speaker on another project's track",
         [&](auto& z) { craftArchive(z, scriptDump("", "'SC','0','Anna',NULL,'TO'")); },
         "statement refused: a script_speakers row whose track_id TO"},
        {"line of a script not in the backup",
         [&](auto& z) {
             craftArchive(z, validDump() + "INSERT INTO script_lines (script_id,line_index,speaker,text) VALUES "
                                           "('SX','1','A','t');");
         },
         "statement refused: a script_lines row whose script_id SX names no scripts row of this backup"},
        {"line naming a job",
         [&](auto& z) {
             // Appended after a complete script, so the job_id is the one thing wrong with the
             // archive.
             craftArchive(z, scriptDump("INSERT INTO script_lines (script_id,line_index,speaker,text,job_id) VALUES "
                                        "('SC','2','Anna','t','J1');"));
         },
         "statement refused: a script_lines row with a job_id"},
        {"line placed by a clip of another backup",
         [&](auto& z) { craftArchive(z, scriptDump("", "'SC','0','Anna',NULL,'T'", "'SC','1','Anna','t','KO'")); },
         "statement refused: a script_lines row whose clip_id KO"},
        {"voice that is not a JSON object",
         [&](auto& z) { craftArchive(z, scriptDump("", "'SC','0','Anna','[1,','T'")); },
         "unreadable script row in backup: script_speakers row of script SC holds a value of the wrong type"},
        {"line index that is not a whole number",
         [&](auto& z) { craftArchive(z, scriptDump("", "'SC','0','Anna',NULL,'T'", "'SC','1.5','Anna','t','K'")); },
         "unreadable script row in backup: "},
        {"cue time that is text",
         [&](auto& z) {
             // The cue time goes into a numeric column, where 'soon' would stay text and make the
             // line unreadable later.
             craftArchive(z, scriptDump("INSERT INTO script_lines (script_id,line_index,speaker,text,cue_start) "
                                        "VALUES ('SC','2','Anna','t','soon');"));
         },
         "unreadable script row in backup: "},
        {"line without text",
         [&](auto& z) { craftArchive(z, scriptDump("", "'SC','0','Anna',NULL,'T'", "'SC','1','Anna',NULL,'K'")); },
         "NOT NULL constraint failed: script_lines.text"},
        // Bounds (the limits below): nothing may fill the disk or the memory first.
        {"entry far larger than its compressed size",
         [&](auto& z) {
             // 8 MiB of zeros compress to a tiny fraction of that, so the archive is small on
             // disk. The 1048576 bytes in the message are the minUnpacked value set below, 1 <<
             // 20.
             makeZip(z, {{"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})},
                         {"backup.sql", validDump()},
                         {"audio/raw/bomb.wav", std::string(8 << 20, '\0')}});
         },
         "archive unpacks to more than 1048576 bytes"},
        {"entry that does not state its size",
         [&](auto& z) {
             // The same content, but the last argument leaves the sizes out of the headers, so the
             // excess shows only while the entry is being unpacked.
             makeZip(z,
                     {{"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})},
                      {"backup.sql", validDump()},
                      {"audio/raw/bomb.wav", std::string(8 << 20, '\0')}},
                     false);
         },
         "archive unpacks to more than 1048576 bytes"},
        {"too many entries",
         [&](auto& z) {
             // Two regular entries and 300 more make 302, above the limit of 256. The added ones
             // are empty, so the limit on bytes cannot be the one that stops the import.
             std::vector<std::pair<std::string, std::string>> entries{
                 {"project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"})}, {"backup.sql", validDump()}};
             for (int i = 0; i < 300; ++i) entries.emplace_back("metadata/" + std::to_string(i), "");
             makeZip(z, entries);
         },
         "archive holds more than 256 entries"},
        {"huge dump", [&](auto& z) { craftArchive(z, validDump() + std::string(300 << 10, '\n')); },
         "larger than 262144 bytes"},
    };
    BackupService svc(*dst);
    // Small limits keep the test archives small: 1 << 20 is 1048576 bytes and 256 << 10 is 262144.
    // The huge dump adds 300 << 10 = 307200 line breaks, which is over the dump limit but under
    // the unpacking limit, so the dump limit is what refuses it.
    svc.SetImportLimits({.expansionRatio = 20, .minUnpacked = 1 << 20, .maxEntries = 256, .maxDump = 256 << 10});
    for (const auto& c : cases) {
        std::string zip = tmp.file("case.zip");
        fs::remove(zip);
        c.make(zip);
        // Taken for each case after its archive is written and right before the import, so a case
        // that did leave something behind is reported under its own name.
        std::string dbBefore = snapshot(*dst), wsBefore = listing(dstRoot);
        auto r = svc.ImportProject(zip, dstRoot);
        ASSERT_FALSE(r) << c.name;
        // The texts are compared from the start. The dump limit is the exception: its message
        // begins with other words, so a want that starts with "larger" is compared with the end.
        EXPECT_TRUE(r.error().message().starts_with(c.want) ||
                    (c.want.starts_with("larger") && r.error().message().ends_with(c.want)))
            << c.name << ": " << r.error().message();
        EXPECT_EQ(snapshot(*dst), dbBefore) << c.name;
        EXPECT_EQ(listing(dstRoot), wsBefore) << c.name;
        // This and the next check cover the places outside the workspace: a file that climbed out
        // of the unpacking folder, and the unpacking folder itself.
        EXPECT_FALSE(fs::exists(tmp.file("escaped.txt"))) << c.name;
        EXPECT_TRUE(fs::is_empty(tmpdir)) << c.name;
    }

    // A failed import leaves nothing that blocks a retry.
    craftArchive(tmp.file("good.zip"), scriptDump());
    // Many cases above tried P1 too, so a folder or row left by one of them would block this
    // import. It also shows that the unspoiled scriptDump is accepted, so the spoiled ones failed
    // because of the one value they changed.
    ASSERT_OK(svc.ImportProject(tmp.file("good.zip"), dstRoot));
    expectReadable(*dst, "P1");
    EXPECT_EQ(*dst->queryRow("SELECT audio_id FROM storyline_clips WHERE id = 'K'")->text(0), "F1");
    EXPECT_EQ(*dst->queryRow("SELECT path FROM audio_files WHERE id = 'F1'")->text(0), dstRoot + "/P1/audio/raw/f.wav");
    // A value holding quotes and semicolons is data, not SQL.
    std::string sneaky =
        "INSERT INTO projects (id,name,path,description) VALUES ('Q','x'');DROP TABLE settings;--','/old/ws/Q','');";
    craftArchive(tmp.file("sneaky.zip"), sneaky, "Q");
    // In the dump '' stands for a single quote inside the text, so the value runs on to the quote
    // after "--". The words DROP TABLE are part of the project's name.
    ASSERT_OK(svc.ImportProject(tmp.file("sneaky.zip"), dstRoot));
    expectReadable(*dst, "Q");
    EXPECT_EQ(*dst->queryRow("SELECT name FROM projects WHERE id = 'Q'")->text(0), "x');DROP TABLE settings;--");
    // The query succeeds only if the settings table is still there.
    EXPECT_OK(dst->queryRow("SELECT COUNT(*) FROM settings"));
}

TEST_F(Backup, ConcurrentImportsOfOneArchiveRestoreItOnce) {
    craftArchive(tmp.file("good.zip"), validDump());
    // Both threads use one service and one database handle, as two requests in the running
    // application would.
    BackupService svc(*dst);
    // Each thread writes its own slot, and the slots are read after both joins, so they need no
    // lock.
    Status results[2];
    std::thread a([&] { results[0] = svc.ImportProject(tmp.file("good.zip"), dstRoot); });
    std::thread b([&] { results[1] = svc.ImportProject(tmp.file("good.zip"), dstRoot); });
    a.join();
    b.join();
    // The two outcomes must differ: exactly one import succeeds, whichever thread is first.
    EXPECT_NE(results[0].has_value(), results[1].has_value());
    const Status& loser = results[0] ? results[1] : results[0];
    // If both had succeeded, loser would hold no error to ask for; the check above has reported
    // that already, and this one avoids reading an error that is not there.
    if (!loser) {
        EXPECT_EQ(loser.error().message(), "project already exists");
    }
    EXPECT_EQ(readFile(dstRoot + "/P1/audio/raw/f.wav"), "RIFF");
    // One row shows that the losing import did not add its recording a second time.
    EXPECT_EQ(*dst->queryRow("SELECT COUNT(*) FROM audio_files")->int64(0), 1);
    expectReadable(*dst, "P1");
}

TEST_F(Backup, StatementSplittingRespectsQuotes) {
    // The input has a quoted semicolon, blank lines, a doubled quote and an empty statement
    // between two semicolons. Two statements come out, without the surrounding blanks and without
    // the empty one.
    auto parts = splitStatements("INSERT INTO t (a) VALUES ('x;y');\n\n  INSERT INTO t (a) VALUES ('it''s; ok') ;;");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "INSERT INTO t (a) VALUES ('x;y')");
    auto st = parseInsert(parts[1]);
    ASSERT_OK(st);
    // The doubled quote of the SQL text is a single quote in the parsed value.
    EXPECT_EQ(st->values[0], "it's; ok");
    // Keywords match in lower case too, and the table name T comes back as "t". An unquoted number
    // is accepted and keeps its spelling as text, while NULL becomes an empty optional, distinct
    // from an empty string.
    auto nulls = parseInsert("insert into T (A,b) values (NULL, -1.5e3)");
    ASSERT_OK(nulls);
    EXPECT_EQ(nulls->table, "t");
    EXPECT_FALSE(nulls->values[0]);
    EXPECT_EQ(nulls->values[1], "-1.5e3");
    // Each text differs from a plain INSERT in one way: a clause after the values, a bare name as
    // a value, a SELECT as the source, two columns for one value, an open quote, and another verb.
    for (const char* bad : {"INSERT INTO t (a) VALUES ('x') RETURNING *", "INSERT INTO t (a) VALUES (x)",
                            "INSERT INTO t (a) SELECT 1", "INSERT INTO t (a,b) VALUES ('1')",
                            "INSERT INTO t (a) VALUES ('unterminated)", "REPLACE INTO t (a) VALUES ('1')"})
        EXPECT_FALSE(parseInsert(bad)) << bad;
}

}  // namespace
}  // namespace orvane::service
