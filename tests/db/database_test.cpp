/*
 * Exercises the database layer against real SQLite files in temporary directories, so that nothing
 * carries over from one test to another. Tests that need the schema get it from openMigrated,
 * which opens a file and brings it up to date, and then look at it through plain SQL. They pin
 * three things: which objects, seed rows and cascades the migrations give, how stored values turn
 * into text, times, booleans and numbers when read, and how opening, missing rows and transactions
 * behave. The expected error texts are compared word for word, so rewording one breaks a test.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/migrations.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::db;
namespace tu = orvane::testing;

namespace {

// Checks with EXPECT_ and not ASSERT_ because ASSERT_ expands to a bare return, which does not
// compile in a function that returns a value. The pointer is moved out of the result since a
// unique_ptr cannot be copied; the caller then owns the connection.
std::unique_ptr<Database> openMigrated(const std::string& path) {
    auto db = Database::Open(path);
    EXPECT_OK(db) << db.error().message();
    auto s = Migrate(**db);
    EXPECT_OK(s) << s.error().message();
    return std::move(*db);
}

std::set<std::string> names(Database& db, const char* type) {
    std::set<std::string> out;
    // Names starting with sqlite_ belong to SQLite itself, such as the indexes it makes for
    // primary keys, and would otherwise show up beside the ones the migrations create.
    auto rows = db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type});
    for (auto& r : *rows) out.insert(*r.text(0));
    return out;
}

// Takes the first column of the first row, so the statement has to yield a number there, as SELECT
// COUNT(*) does even when nothing matches.
std::int64_t count(Database& db, const std::string& sql, const Args& args = {}) {
    auto row = db.queryRow(sql, args);
    EXPECT_OK(row) << row.error().message();
    return *row->int64(0);
}

}  // namespace

TEST(Schema, FreshDatabaseHasEveryObjectAndTheSeedRows) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // Whole sets are compared, so an extra table fails as surely as a missing one. A migration
    // that adds a table, index or trigger needs its name added to these lists.
    EXPECT_EQ(names(*db, "table"), (std::set<std::string>{"projects",        "plugins",
                                                          "plugin_logs",     "plugin_dependencies",
                                                          "audio_files",     "generated_audio",
                                                          "storylines",      "storyline_tracks",
                                                          "storyline_clips", "jobs",
                                                          "job_logs",        "ai_engine_state",
                                                          "settings",        "scripts",
                                                          "script_speakers", "script_lines",
                                                          "job_retries",     "voices",
                                                          "books",           "book_chapters",
                                                          "lexicon_entries", "chunk_quality"}));
    EXPECT_EQ(names(*db, "index"),
              (std::set<std::string>{"idx_jobs_plugin_id", "idx_plugins_installed", "idx_plugins_install_status",
                                     "idx_plugins_service_status", "idx_script_lines_job_id",
                                     "idx_script_lines_clip_id", "idx_script_lines_generated_id",
                                     "idx_script_speakers_track_id", "idx_scripts_storyline_id", "idx_job_logs_job_id",
                                     "idx_voices_name", "idx_voices_preview_job_id", "idx_books_project_id",
                                     "idx_book_chapters_book_position", "idx_book_chapters_job_id"}));
    EXPECT_EQ(names(*db, "trigger"), (std::set<std::string>{"update_plugins_updated_at"}));

    auto plugins = db->query(
        "SELECT id, name, display_name, plugin_type, category, installed, enabled, install_status, service_status "
        "FROM plugins ORDER BY id");
    ASSERT_OK(plugins);
    ASSERT_EQ(plugins->size(), 2u);
    // The query orders by id, which puts qwen at index 0 and whisper at index 1. The numbers
    // passed to text and boolean are positions in the SELECT list above, so reordering the columns
    // shifts them all.
    auto& q = (*plugins)[0];
    EXPECT_EQ(*q.text(0), "qwen");
    EXPECT_EQ(*q.text(2), "Qwen3 TTS");
    EXPECT_EQ(*q.text(3), "tts");
    EXPECT_EQ(*q.text(4), "voice");
    EXPECT_EQ(*q.boolean(5), false);
    EXPECT_EQ(*q.boolean(6), false);
    EXPECT_EQ(*q.text(7), "not_installed");
    EXPECT_EQ(*q.text(8), "stopped");
    EXPECT_EQ(*(*plugins)[1].text(2), "OpenAI Whisper");
    EXPECT_EQ(*(*plugins)[1].text(3), "stt");

    auto settings = db->query("SELECT key, value FROM settings ORDER BY key");
    // Collected into a map and compared as a whole, so an unexpected setting is caught as well as
    // a wrong value.
    std::map<std::string, std::string> kv;
    for (auto& r : *settings) kv[*r.text(0)] = *r.text(1);
    EXPECT_EQ(kv, (std::map<std::string, std::string>{
                      {"whisper_model", "tiny"},
                      {"qwen_voice_design_model", "Qwen3-TTS-12Hz-1.7B-VoiceDesign"},
                      {"qwen_voice_clone_model", "Qwen3-TTS-12Hz-1.7B-Base"},
                      {"qwen_voice_custom_model", "Qwen3-TTS-12Hz-1.7B-CustomVoice"},
                      {"qwen_models_downloaded", "0"},
                  }));
}

TEST(Schema, MigratingAgainKeepsRowsAndUserChanges) {
    tu::TempDir tmp;
    std::string path = tmp.file("voice_cloner.db");
    {
        // The inner scope closes the first connection before the file is opened again, so the
        // second one sees what is on disk and not state held in memory.
        auto db = openMigrated(path);
        ASSERT_OK(db->exec("UPDATE settings SET value = 'large' WHERE key = 'whisper_model'"));
        ASSERT_OK(db->exec("UPDATE plugins SET enabled = 1 WHERE id = 'qwen'"));
    }
    auto db = openMigrated(path);
    // openMigrated has already migrated this file for the second time; this third run is on the
    // same open connection.
    ASSERT_OK(Migrate(*db));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM plugins"), 2);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 5);
    // Seeding that overwrote existing rows would bring back 'tiny' here, and the plugin's enabled
    // flag below would fall back to false.
    EXPECT_EQ(*db->queryRow("SELECT value FROM settings WHERE key = 'whisper_model'")->text(0), "large");
    EXPECT_TRUE(*db->queryRow("SELECT enabled FROM plugins WHERE id = 'qwen'")->boolean(0));
}

TEST(Schema, PluginTriggerStampsUpdatedAtWithoutRecursing) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // The seed rows leave updated_at NULL, so a value found there after the update can only have
    // come from the trigger, as the statement itself sets last_error alone.
    EXPECT_TRUE(db->queryRow("SELECT updated_at FROM plugins WHERE id = 'whisper'")->isNull(0));
    auto res = db->exec("UPDATE plugins SET last_error = 'boom' WHERE id = 'whisper'");
    ASSERT_OK(res) << res.error().message();
    // One row is reported: the count covers the statement's own change and not the write the
    // trigger makes to the same row.
    EXPECT_EQ(res->rowsAffected, 1);
    auto row = db->queryRow("SELECT updated_at, last_error FROM plugins WHERE id = 'whisper'");
    ASSERT_FALSE(row->isNull(0));
    auto stamped = row->time(0);
    ASSERT_OK(stamped);
    // Two minutes leave room for a slow machine, yet a stamp written in local time and read as UTC
    // would be off by far more, 3600 seconds for a single hour.
    EXPECT_LT(std::llabs(stamped->unix - Time::now().unix), 120);
    // The other row is untouched.
    EXPECT_TRUE(db->queryRow("SELECT updated_at FROM plugins WHERE id = 'qwen'")->isNull(0));
}

TEST(Schema, DeletionCascades) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // Parents come before children because foreign keys are checked on each insert. Project p1
    // owns one chain (s1, t1, c1) and p2 another with two tracks, so the deletions can be seen to
    // stop at the right rows. The retry_id 'j9' names no job, and that insert is still expected to
    // succeed.
    const char* setup[] = {
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', 'p1'), ('p2', 'Two', 'p2')",
        "INSERT INTO audio_files (id, project_id, filename, path) VALUES ('a1', 'p1', 'a.wav', '/a.wav'), "
        "('a2', 'p2', 'b.wav', '/b.wav')",
        "INSERT INTO generated_audio (id, project_id, output_path) VALUES ('g1', 'p1', '/g.wav'), ('g2', 'p2', '/h.wav')",
        "INSERT INTO storylines (id, project_id, name) VALUES ('s1', 'p1', 'S'), ('s2', 'p2', 'T')",
        "INSERT INTO storyline_tracks (id, storyline_id, position) VALUES ('t1', 's1', 0), ('t2', 's2', 0), ('t3', 's2', 1)",
        "INSERT INTO storyline_clips (id, track_id, audio_id, generated_id, start, duration) VALUES "
        "('c1', 't1', 'a1', NULL, 0, 1), ('c2', 't2', 'a2', 'g2', 0, 1), ('c3', 't3', NULL, 'g2', 1, 2)",
        "INSERT INTO jobs (id, project_id, job_type, status) VALUES ('j1', 'p1', 'qwen_design', 'completed')",
        "INSERT INTO job_logs (job_id, message) VALUES ('j1', 'done')",
        "INSERT INTO job_retries (job_id, retry_id) VALUES ('j1', 'j9')",
    };
    for (auto sql : setup) ASSERT_OK(db->exec(sql)) << sql;

    ASSERT_OK(db->exec("DELETE FROM projects WHERE id = 'p1'"));
    for (auto table : {"audio_files", "generated_audio", "storylines", "jobs"})
        EXPECT_EQ(count(*db, fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = 'p1'", table)), 0) << table;
    // Tracks and clips carry no project id of their own; they go because the deletion passes from
    // project to storyline to track to clip.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM storyline_tracks WHERE id = 't1'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM storyline_clips WHERE id = 'c1'"), 0);
    // Log lines outlive their job, while the job_retries row is removed with it.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM job_logs WHERE job_id = 'j1'"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM job_retries"), 0);

    // Deleting media keeps the clips that used it, without the reference.
    ASSERT_OK(db->exec("DELETE FROM audio_files WHERE id = 'a2'"));
    ASSERT_OK(db->exec("DELETE FROM generated_audio WHERE id = 'g2'"));
    auto clips = db->query("SELECT id, audio_id, generated_id FROM storyline_clips ORDER BY id");
    // Clips c2 and c3 are left. c2 used both a2 and g2 and c3 only g2, so after both deletions
    // neither column holds a reference in either row.
    ASSERT_EQ(clips->size(), 2u);
    for (auto& c : *clips) {
        EXPECT_TRUE(c.isNull(1));
        EXPECT_TRUE(c.isNull(2));
    }
    // Deleting a track removes its clips.
    ASSERT_OK(db->exec("DELETE FROM storyline_tracks WHERE id = 't3'"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM storyline_clips"), 1);
    // Foreign keys are enforced on this connection.
    auto orphan = db->exec("INSERT INTO audio_files (id, project_id, filename, path) VALUES ('x', 'nope', 'f', 'p')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST(ReadingRules, StoredValuesAsTheProgramSeesThem) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // The column types matter: DATETIME and BOOLEAN have numeric affinity in SQLite, so a date
    // stays text while a bare number stays an integer, and both kinds of storage reach the reader.
    ASSERT_OK(db->execScript("CREATE TABLE probe (d DATETIME, b BOOLEAN, t TEXT, n INTEGER, r REAL)"));
    // Times come out in UTC without trailing zeros in the fraction: 12:20:30+02:00 becomes
    // 10:20:30Z and .120 becomes .12. Text that is no time gives year 1 and still counts as a
    // value, not as NULL. Integers are taken as seconds or, when as large as 1740824430123, as
    // milliseconds. For booleans 1, 2 and 5 are true, 0 and -1 false.
    struct Case {
        const char* insert;   // the VALUES list for (d, b, t, n, r)
        const char* dAsText;  // d read into a text field, nullptr for NULL
        const char* bAsBool;  // "true"/"false", or nullptr for NULL
    } cases[] = {
        {"('2025-03-01 10:20:30', 1, 'x', 1, 1.5)", "2025-03-01T10:20:30Z", "true"},
        {"('2025-03-01T10:20:30.120Z', 0, 'x', 1, 1.5)", "2025-03-01T10:20:30.12Z", "false"},
        {"('2025-03-01 12:20:30+02:00', 2, 'x', 1, 1.5)", "2025-03-01T10:20:30Z", "true"},
        {"('2025-03-01 10:20', -1, 'x', 1, 1.5)", "2025-03-01T10:20:00Z", "false"},
        {"('2025-03-01', 5, 'x', 1, 1.5)", "2025-03-01T00:00:00Z", "true"},
        {"('not a time', 0, 'x', 1, 1.5)", "0001-01-01T00:00:00Z", "false"},
        {"(1740824430, 0, 'x', 1, 1.5)", "2025-03-01T10:20:30Z", "false"},
        {"(1740824430123, 0, 'x', 1, 1.5)", "2025-03-01T10:20:30.123Z", "false"},
        {"(NULL, NULL, 'x', 1, 1.5)", nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.insert);
        // Emptying the table first leaves one row per case, so the SELECT without a WHERE below
        // can only return the one just inserted.
        ASSERT_OK(db->exec("DELETE FROM probe"));
        ASSERT_OK(db->exec(std::string("INSERT INTO probe VALUES ") + c.insert));
        auto row = db->queryRow("SELECT d, b FROM probe");
        ASSERT_OK(row);
        auto ns = row->nullText(0);
        ASSERT_OK(ns) << ns.error().message();
        auto nt = row->nullTime(0);
        ASSERT_OK(nt);
        if (c.dAsText) {
            EXPECT_TRUE(ns->Valid);
            EXPECT_EQ(ns->String, c.dAsText);
            EXPECT_EQ(formatRFC3339(nt->Time), c.dAsText);
        } else {
            EXPECT_FALSE(ns->Valid);
            EXPECT_FALSE(nt->Valid);
            // NULL is accepted only by the nullable readers; the plain one returns an error that
            // names the column, and the boolean reader below fails on NULL too.
            auto plain = row->text(0);
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error().message(),
                      "sql: Scan error on column index 0, name \"d\": converting NULL to string is unsupported");
        }
        auto b = row->boolean(1);
        if (c.bAsBool) {
            ASSERT_OK(b);
            EXPECT_EQ(*b ? "true" : "false", std::string(c.bAsBool));
        } else {
            EXPECT_FALSE(b);
        }
    }
}

TEST(ReadingRules, ExpressionColumnsComeBackAsStored) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    ASSERT_OK(
        db->exec("INSERT INTO projects (id, name, path, created_at) VALUES ('p', 'P', 'p', '2025-03-01 10:20:30')"));
    // The same stored text is read twice. The bare column has a declared type and is turned into
    // RFC 3339, but SQLite reports no declared type for an expression, so MAX(created_at) keeps
    // its space and has no Z.
    auto row = db->queryRow("SELECT created_at, MAX(created_at), COUNT(*), AVG(1.5), SUM(2) FROM projects");
    ASSERT_OK(row);
    EXPECT_EQ(*row->text(0), "2025-03-01T10:20:30Z");
    EXPECT_EQ(*row->text(1), "2025-03-01 10:20:30");
    EXPECT_EQ(*row->int64(2), 1);
    EXPECT_EQ(*row->real(3), 1.5);
    EXPECT_EQ(*row->text(4), "2");
    // Numbers read as text follow the shortest-digits rule.
    auto nums = db->queryRow("SELECT 1e6, 0.85, 24000.0, 'abc'");
    // The shorter spelling wins: 1e+06 is shorter than 1000000, while 24000 is shorter than
    // 2.4e+04. Text that is no number, like 'abc', is an error when read as an integer and not 0.
    EXPECT_EQ(*nums->text(0), "1e+06");
    EXPECT_EQ(*nums->text(1), "0.85");
    EXPECT_EQ(*nums->text(2), "24000");
    EXPECT_FALSE(nums->int64(3));
}

TEST(ReadingRules, NullableJsonForms) {
    // Invalid values still write their payload, an empty string or the year 1 time, beside Valid
    // false. The library sorts object keys, hence i before s in the expected text.
    nlohmann::json j = {{"s", NullString{}},
                        {"i", NullInt64::of(5)},
                        {"t", NullTime{}},
                        {"tv", NullTime::of(*Time::fromCivil(2025, 3, 1, 10, 20, 30))}};
    EXPECT_EQ(
        j.dump(),
        R"({"i":{"Int64":5,"Valid":true},"s":{"String":"","Valid":false},)"
        R"("t":{"Time":"0001-01-01T00:00:00Z","Valid":false},"tv":{"Time":"2025-03-01T10:20:30Z","Valid":true}})");
    EXPECT_EQ(j["tv"].get<NullTime>(), NullTime::of(*Time::fromCivil(2025, 3, 1, 10, 20, 30)));
}

TEST(Database, BoundTimesReadBackAndQueryRowReportsNotFound) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // The fraction of a second makes the comparison below fail if binding or reading kept whole
    // seconds only.
    Time t = *Time::fromCivil(2025, 3, 1, 10, 20, 30, 250'000'000);
    ASSERT_TRUE(db->exec("INSERT INTO jobs (id, job_type, status, started_at) VALUES (?, ?, ?, ?)",
                         {"j", "qwen_design", "running", t}));
    EXPECT_EQ(*db->queryRow("SELECT started_at FROM jobs")->time(0), t);
    auto missing = db->queryRow("SELECT id FROM jobs WHERE id = ?", {"nope"});
    ASSERT_FALSE(missing);
    // A query without rows is an error and not an empty row; callers can tell it from other
    // failures by its code, without matching the message.
    EXPECT_TRUE(errors::is(missing.error(), Errc::not_found));
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST(Database, TransactionRollsBackOnErrorAndSerialisesWriters) {
    tu::TempDir tmp;
    auto db = openMigrated(tmp.file("voice_cloner.db"));
    // The insert itself succeeds; it is the failed Status returned afterwards that has to undo it,
    // which the count of 0 below confirms.
    auto failed = db->transaction([](Conn& c) -> Status {
        if (auto r = c.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')"); !r) return fail(r.error());
        return fail("stop");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings WHERE key = 'k'"), 0);

    // Read-modify-write inside transactions from several threads never loses an update.
    ASSERT_OK(db->exec("INSERT INTO settings (key, value) VALUES ('counter', '0')"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto s = db->transaction([](Conn& c) -> Status {
                    // The read has to be inside the transaction. If two threads both read 7 before
                    // either wrote, both would store 8 and one step would be lost; 4 threads of 50
                    // steps must end at exactly 200.
                    auto row = c.queryRow("SELECT value FROM settings WHERE key = 'counter'");
                    if (!row) return fail(row.error());
                    auto v = row->int64(0);
                    if (!v) return fail(v.error());
                    if (auto r =
                            c.exec("UPDATE settings SET value = ? WHERE key = 'counter'", {std::to_string(*v + 1)});
                        !r)
                        return fail(r.error());
                    return {};
                });
                EXPECT_OK(s);
            }
        });
    }
    // All threads are joined before the total is read, and before db, which they hold by
    // reference, goes out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(*db->queryRow("SELECT value FROM settings WHERE key = 'counter'")->text(0), "200");
}

TEST(Database, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
    tu::TempDir tmp;
    std::string path = tmp.file("voice_cloner.db");
    // The file must not be empty, since SQLite takes an empty file for a new database. The final
    // comparison shows that the refused open wrote nothing to it.
    std::string garbage(4096, 'x');
    tu::writeFile(path, garbage);
    auto db = Database::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "file is not a database");
    EXPECT_EQ(tu::readFile(path), garbage);
}
