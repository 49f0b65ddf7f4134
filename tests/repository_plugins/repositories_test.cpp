/*
 * Runs the plugin, settings and statistics repositories against a real migrated SQLite file. The
 * fixture opens a database for the running test, so the expected seed rows come from the
 * migrations and a test may insert odd rows or drop a table without affecting its neighbours. Each
 * test builds its repository on the fixture's handle, arranges rows through the repository or with
 * raw SQL, and then checks the values or the error text that come back.
 */
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "repository/stats_repository.h"
#include "support/migrated_db.h"
#include "support/testing.h"

using namespace orvane;
namespace ot = orvane::testing;

namespace {

class RepoTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference db
    // without a check of their own.
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
        ASSERT_TRUE(db);
    }
    // ASSERT_OK returns from this helper and not from the calling test: after a failed statement
    // the test is marked failed but its body still runs on.
    void exec(const std::string& sql) { ASSERT_OK(db->exec(sql)) << sql; }

    // Declared before db, so it is destroyed after it: the database handle goes first, while its
    // folder object still exists.
    ot::TempDir dir;
    std::unique_ptr<db::Database> db;
};

TEST_F(RepoTest, FreshDatabaseListsSeedPluginsByDisplayName) {
    repository::Plugin plugins(*db);
    auto list = plugins.List();
    ASSERT_OK(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    // Sorting by Name would put "qwen" ahead of "whisper"; this order comes out only when the
    // display names decide.
    EXPECT_EQ((*list)[0].DisplayName, "OpenAI Whisper");
    EXPECT_EQ((*list)[0].Name, "whisper");
    EXPECT_EQ((*list)[1].DisplayName, "Qwen3 TTS");
    for (const auto& p : *list) {
        EXPECT_FALSE(p.Installed);
        EXPECT_FALSE(p.Enabled);
        EXPECT_EQ(p.InstallStatus, "not_installed");
        EXPECT_EQ(p.ServiceStatus, "stopped");
        EXPECT_FALSE(p.Dependencies.Valid);
        EXPECT_FALSE(p.LastError.Valid);
        // Stored as "YYYY-MM-DD HH:MM:SS"; read as RFC 3339.
        EXPECT_TRUE(parseRFC3339(p.CreatedAt).has_value()) << p.CreatedAt;
    }
    // The assignment converts the plugin through nlohmann's to_json hook. A nullable column
    // becomes an object with a Valid flag, not a JSON null, and the checks below pin that shape.
    nlohmann::json j = (*list)[0];
    EXPECT_EQ(j["Name"], "whisper");
    EXPECT_EQ(j["Dependencies"]["Valid"], false);
    EXPECT_EQ(j["ServicePort"]["Valid"], false);
}

TEST_F(RepoTest, PluginUpdatesChangeTheNamedRowOnly) {
    repository::Plugin plugins(*db);
    // All four writers address qwen by name. Whisper is read back further down with its seed
    // values, which shows that the updates are limited to the named row.
    ASSERT_OK(plugins.SetEnabled("qwen", true));
    ASSERT_OK(plugins.UpdateInstallStatus("qwen", true, "installed", ""));
    ASSERT_OK(plugins.UpdateError("qwen", ""));
    ASSERT_OK(plugins.UpdateRuntimeStatus("qwen", "running"));

    auto qwen = plugins.GetByName("qwen");
    ASSERT_OK(qwen) << qwen.error().message();
    EXPECT_TRUE(qwen->Enabled);
    EXPECT_TRUE(qwen->Installed);
    EXPECT_EQ(qwen->InstallStatus, "installed");
    EXPECT_EQ(qwen->ServiceStatus, "running");
    // Empty texts are stored as empty texts, never as NULL.
    EXPECT_EQ(qwen->VenvPath, NullString::of(""));
    EXPECT_EQ(qwen->LastError, NullString::of(""));
    EXPECT_TRUE(qwen->UpdatedAt.Valid);

    auto whisper = plugins.GetByName("whisper");
    ASSERT_OK(whisper);
    EXPECT_FALSE(whisper->Enabled);
    EXPECT_EQ(whisper->ServiceStatus, "stopped");

    // A failed install leaves the row uninstalled, failed and with its reason together; the
    // other columns stay.
    ASSERT_OK(plugins.UpdateInstallStatus("qwen", true, "installed", "/runtime/venv_qwen"));
    // The update above gave VenvPath a real path, so the empty text read back below shows that a
    // failed install clears it. Enabled and ServiceStatus hold non-seed values by now, so keeping
    // them is visible too.
    ASSERT_OK(plugins.MarkInstallFailed("qwen", "pip exited 1"));
    qwen = plugins.GetByName("qwen");
    ASSERT_OK(qwen);
    EXPECT_FALSE(qwen->Installed);
    EXPECT_EQ(qwen->InstallStatus, "failed");
    EXPECT_EQ(qwen->LastError, NullString::of("pip exited 1"));
    EXPECT_EQ(qwen->VenvPath, NullString::of(""));
    EXPECT_TRUE(qwen->Enabled);
    EXPECT_EQ(qwen->ServiceStatus, "running");

    // Unknown names change nothing and are not errors.
    EXPECT_OK(plugins.MarkInstallFailed("nope", "x"));
    EXPECT_OK(plugins.SetEnabled("nope", true));
    EXPECT_OK(plugins.UpdateRuntimeStatus("nope", "running"));
    // Reads and writes differ on an unknown name: an update that matches no row succeeds, while a
    // lookup reports not_found.
    auto missing = plugins.GetByName("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
    EXPECT_TRUE(missing.error().is(Errc::not_found));
}

TEST_F(RepoTest, PluginRowThatCannotBeReadFailsTheList) {
    // SQLite's flexible typing accepts the text 'maybe' for installed, so the insert succeeds and
    // the trouble appears when the row is read. One such row fails the whole list instead of being
    // skipped, and the error names the column.
    exec(
        "INSERT INTO plugins (id, name, display_name, plugin_type, installed) VALUES ('x', 'bad', 'Bad', 'tts', 'maybe')");
    repository::Plugin plugins(*db);
    auto list = plugins.List();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find("installed"), std::string::npos) << list.error().message();
}

TEST_F(RepoTest, SettingsGetSetAndAll) {
    repository::Settings settings(*db);
    auto all = settings.GetAll();
    ASSERT_OK(all);
    // The whole map is compared, so a migration that adds or changes a default setting needs a
    // matching change here.
    std::map<std::string, std::string> seeded = {
        {"whisper_model", "tiny"},
        {"qwen_voice_design_model", "Qwen3-TTS-12Hz-1.7B-VoiceDesign"},
        {"qwen_voice_clone_model", "Qwen3-TTS-12Hz-1.7B-Base"},
        {"qwen_voice_custom_model", "Qwen3-TTS-12Hz-1.7B-CustomVoice"},
        {"qwen_models_downloaded", "0"},
    };
    EXPECT_EQ(*all, seeded);

    ASSERT_OK(settings.Set("whisper_model", "small"));
    ASSERT_OK(settings.Set("new_key", "v"));
    // "?" is a value no test stores, so a failed read shows up as a plain mismatch.
    EXPECT_EQ(settings.Get("whisper_model").value_or("?"), "small");
    EXPECT_EQ(settings.Get("new_key").value_or("?"), "v");

    auto missing = settings.Get("never_set");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

    // The row exists but its NULL cannot be read as text. Get fails for that key, and GetAll fails
    // as a whole; the DELETE below then shows that an empty table is a success with an empty map.
    exec("INSERT INTO settings (key, value) VALUES ('null_value', NULL)");
    EXPECT_FALSE(settings.Get("null_value"));
    EXPECT_FALSE(settings.GetAll());

    exec("DELETE FROM settings");
    auto empty = settings.GetAll();
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(RepoTest, StatisticsCountWhatBelongsToTheProject) {
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/w/p1'), ('p2', 'Two', '/w/p2')");
    // a4 belongs to p2 with a duration of 9: without the project filter the sum for p1 would be 13
    // instead of 4.
    exec(
        "INSERT INTO audio_files (id, project_id, filename, path, duration) VALUES "
        "('a1', 'p1', 'a.wav', '/a', 1.5), ('a2', 'p1', 'b.wav', '/b', 2.5), ('a3', 'p1', 'c.wav', '/c', NULL), "
        "('a4', 'p2', 'd.wav', '/d', 9)");
    // g3 is the newest row of the table but belongs to p2, so p1's latest entry must be g2.
    exec(
        "INSERT INTO generated_audio (id, project_id, output_path, generation_type, created_at) VALUES "
        "('g1', 'p1', '/g1', 'qwen_generate', '2025-01-01 10:00:00'), "
        "('g2', 'p1', '/g2', 'qwen_design', '2025-02-01 10:00:00'), "
        "('g3', 'p2', '/g3', NULL, '2025-03-01 10:00:00')");
    // Of three jobs one has failed, hence the expected 2 processed.
    exec(
        "INSERT INTO jobs (id, job_type, status) VALUES ('j1', 'qwen_design', 'completed'), "
        "('j2', 'qwen_design', 'failed'), ('j3', 'qwen_custom', 'completed')");

    repository::Stats stats(*db);
    auto dash = stats.GetDashboardStats();
    ASSERT_OK(dash) << dash.error().message();
    EXPECT_EQ(dash->Projects, 2);
    EXPECT_EQ(dash->GeneratedAudio, 3);
    EXPECT_EQ(dash->JobsProcessed, 2);

    auto p1 = stats.GetProjectStats("p1");
    ASSERT_OK(p1) << p1.error().message();
    EXPECT_EQ(p1->AudioFiles, 3);
    EXPECT_EQ(p1->GeneratedFiles, 2);
    // voice_models does not exist in this database yet; the count is then 0 and not an error. The
    // next test creates the table.
    EXPECT_EQ(p1->Models, 0);

    // Durations that are NULL are left out of the sum and the average.
    auto ds = stats.GetProjectDatasetStats("p1");
    ASSERT_OK(ds);
    EXPECT_EQ(ds->AudioFiles, 3);
    // 1.5 + 2.5 = 4.0, and the average is 4.0 / 2 = 2.0, although three files are counted above.
    EXPECT_DOUBLE_EQ(ds->DatasetDuration, 4.0);
    EXPECT_DOUBLE_EQ(ds->AvgDuration, 2.0);
    // SQL's SUM and AVG over no rows give NULL; an unknown project must still yield plain zeros.
    auto none = stats.GetProjectDatasetStats("nothing");
    ASSERT_OK(none);
    EXPECT_EQ(none->AudioFiles, 0);
    EXPECT_EQ(none->DatasetDuration, 0);
    EXPECT_EQ(none->AvgDuration, 0);

    auto ov = stats.GetGeneratedOverview("p1");
    ASSERT_OK(ov);
    EXPECT_EQ(ov->GeneratedFiles, 2);
    EXPECT_EQ(ov->LastGenerated, NullString::of("2025-02-01 10:00:00"));
    EXPECT_EQ(ov->LatestModel, NullString::of("qwen_design"));
    auto ov2 = stats.GetGeneratedOverview("p2");
    ASSERT_OK(ov2);
    EXPECT_FALSE(ov2->LatestModel.Valid);
    auto empty = stats.GetGeneratedOverview("nothing");
    ASSERT_OK(empty);
    EXPECT_EQ(empty->GeneratedFiles, 0);
    EXPECT_FALSE(empty->LastGenerated.Valid);
    EXPECT_FALSE(empty->LatestModel.Valid);
}

TEST_F(RepoTest, ModelCountReadsVoiceModelsOnceTheTableExists) {
    exec("CREATE TABLE voice_models (id TEXT PRIMARY KEY, project_id TEXT)");
    exec("INSERT INTO voice_models VALUES ('m1', 'p1'), ('m2', 'p1'), ('m3', 'p2')");
    repository::Stats stats(*db);
    auto p1 = stats.GetProjectStats("p1");
    ASSERT_OK(p1);
    EXPECT_EQ(p1->Models, 2);
}

TEST_F(RepoTest, StatisticsStopAtTheFirstFailingQuery) {
    exec("DROP TABLE generated_audio");
    repository::Stats stats(*db);
    // The projects table is still there, yet the caller gets an error and no partly filled result.
    auto dash = stats.GetDashboardStats();
    ASSERT_FALSE(dash);
    EXPECT_NE(dash.error().message().find("no such table: generated_audio"), std::string::npos)
        << dash.error().message();
}

}  // namespace
