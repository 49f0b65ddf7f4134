// The quality check's verdicts in project backups: a take's chunks come back with it, under its
// job; a crafted dump whose verdicts would land on another project's job, or that the review could
// not read, is refused like any other.

#include <gtest/gtest.h>

#include <filesystem>

#include "repository/job_repository.h"
#include "repository/quality_repository.h"
#include "service/backup_service.h"
#include "service_backup/rows_text.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using orvane::testing::writeFile;

// The fixed order by job and chunk lets the whole result be compared as one string, whatever order
// the rows were stored in.
constexpr const char* kVerdicts =
    "SELECT job_id, chunk_index, text, transcript, wer, faults, attempts, state, start_s, end_s FROM chunk_quality "
    "ORDER BY job_id, chunk_index";

// Holds a source and a destination database with a workspace root for each. Both tests use
// checkedTake to put a project into a database, and add the verdicts themselves.
class QualityBackup : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR already names this folder through tmpEnv, so it has to be there before an export
        // or import needs scratch space.
        fs::create_directories(tmp.file("tmp"));
        src = testing::openMigratedDatabase(tmp.file("src.db"));
        dst = testing::openMigratedDatabase(tmp.file("dst.db"));
        ASSERT_TRUE(src && dst);
        fs::create_directories(dstRoot);
    }
    void sql(db::Database& db, const std::string& s, const db::Args& args = {}) { ASSERT_OK(db.exec(s, args)); }
    // A project with one checked take (job jobID) in db.
    void checkedTake(db::Database& db, const std::string& project, const std::string& jobID,
                     const std::string& folder) {
        // The project comes first because the job and the take both name it. No verdict and no
        // audio file is written here, so a caller that needs either must add it.
        sql(db, "INSERT INTO projects (id, name, path, description) VALUES (?, 'Checked', ?, '')", {project, folder});
        // The payload is given some content so that the export test can tell a job restored
        // without its payload from one copied whole.
        sql(db,
            "INSERT INTO jobs (id, project_id, job_type, status, payload) VALUES (?, ?, 'qwen_design', "
            "'completed', '{\"text\":\"x\"}')",
            {jobID, project});
        // The ids and the path follow from the job: J1 gives the take G-J1 and the file
        // generated/qwen_design/J1.wav under folder.
        sql(db,
            "INSERT INTO generated_audio (id, project_id, job_id, title, output_path, generation_type) VALUES "
            "(?, ?, ?, 'Take', ?, 'qwen_design')",
            {"G-" + jobID, project, jobID, folder + "/generated/qwen_design/" + jobID + ".wav"});
    }

    // Declared first because tmpEnv and the roots are built from it, and destroyed last, after
    // both databases.
    testing::TempDir tmp;
    testing::ScopedEnv tmpEnv{"TMPDIR", tmp.file("tmp").c_str()};
    std::string srcRoot = tmp.file("a/ws"), dstRoot = tmp.file("b/ws");
    std::unique_ptr<db::Database> src, dst;
};

TEST_F(QualityBackup, VerdictsComeBackUnderTheirTakesJob) {
    const std::string folder = srcRoot + "/P1";
    fs::create_directories(folder + "/generated/qwen_design");
    // Only P1's take gets a file, as only P1 is exported.
    writeFile(folder + "/generated/qwen_design/J1.wav", "RIFF-take");
    checkedTake(*src, "P1", "J1", folder);
    // Another project's checked take stays out of P1's backup.
    checkedTake(*src, "P2", "J2", srcRoot + "/P2");
    repository::QualityRepository quality(*src);
    using R = repository::ChunkQualityRecord;
    ASSERT_OK(quality.Put(R{"J1", 1, "It's late; go home.", "It's late; go home.", 0, {}, 1, "passed", 0, 1.5}));
    // The wer fits its transcript: against the three words of the text, \"the the second\" has one
    // word too many and lacks \"one\", so two errors in three words give 0.6667. The two faults,
    // the three attempts and the fractional times give each of those columns a value that a
    // default could not imitate.
    ASSERT_OK(quality.Put(
        R{"J1", 2, "The second one.", "the the second", 0.6667, {"words", "silence"}, 3, "flagged", 1.5, 3.25}));
    // This verdict sits in the same source table, so an export that did not filter by project
    // would bring a J2 row into dst.
    ASSERT_OK(quality.Put(R{"J2", 1, "Elsewhere.", "Elsewhere.", 0, {}, 1, "passed", 0, 1}));

    const std::string zip = tmp.file("p1.zip");
    ASSERT_OK(BackupService(*src, "").ExportProject(folder, "P1", zip));
    ASSERT_OK(BackupService(*dst, "").ImportProject(zip, dstRoot));

    // Faults are compared as the JSON text they are stored as: an empty list is [] and not NULL,
    // and two faults keep their order.
    EXPECT_EQ(rowsText(*dst, kVerdicts),
              "J1|1|It's late; go home.|It's late; go home.|0|[]|1|passed|0|1.5|\n"
              "J1|2|The second one.|the the second|0.6667|[\"words\",\"silence\"]|3|flagged|1.5|3.25|\n");
    // The job comes back finished, with nothing to run.
    EXPECT_EQ(rowsText(*dst, "SELECT id, project_id, job_type, status, payload FROM jobs"),
              "J1|P1|qwen_design|completed|null|\n");
    auto job = repository::Job(*dst).GetByID("J1");
    ASSERT_OK(job);
    EXPECT_EQ(job->State, "completed");
    // Reads the restored rows the way the application does. Of J1's two chunks one is flagged, so
    // the summary must count two chunks and one to review.
    repository::QualityRepository restored(*dst);
    auto summaries = restored.SummariesByProject("P1");
    ASSERT_OK(summaries);
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ(summaries->at("J1").chunks, 2);
    EXPECT_EQ(summaries->at("J1").to_review, 1);
    // A restored verdict must still take a decision, so the flagged chunk is accepted here.
    ASSERT_OK(restored.SetState("J1", 2, repository::kChunkAccepted));

    // Deleting the restored project takes its verdicts with it.
    sql(*dst, "DELETE FROM projects WHERE id = 'P1'");
    // COUNT gives one row even for an empty table, so the expected text is a zero and not an empty
    // string.
    EXPECT_EQ(rowsText(*dst, "SELECT COUNT(*) FROM chunk_quality"), "0|\n");
}

// Verdicts that name a job of no take of the backup or of another project, or that the review
// could not read, leave the database and the workspace as they were.
TEST_F(QualityBackup, VerdictsThatDoNotBelongAreRefused) {
    // The database already holds another project's checked take, job J2.
    checkedTake(*dst, "P2", "J2", dstRoot + "/P2");
    // This row must survive each refusal untouched. It is chunk 1 of J2, while the crafted rows
    // for J2 use chunk 2, so they do not clash with it and have to be refused for whose job they
    // name.
    sql(*dst, "INSERT INTO chunk_quality (job_id, chunk_index, text, state) VALUES ('J2', 1, 'Mine.', 'passed')");
    // The project has one take, G1, made by job J1. J1 is therefore the one job a verdict may name
    // in the cases built on head; J9 and J2 name no take of this backup.
    const std::string head =
        "INSERT INTO projects (id,name,path,description) VALUES ('P1','x','/old/ws/P1','');\n"
        "INSERT INTO generated_audio (id,project_id,job_id,title,output_path) VALUES "
        "('G1','P1','J1','t','/old/ws/P1/generated/a.wav');\n";
    // Six columns with the list left open: a case either closes it at once or first adds a column,
    // such as faults, with a seventh value.
    const std::string verdict = "INSERT INTO chunk_quality (job_id,chunk_index,text,transcript,wer,state";
    struct Case {
        std::string dump, error;
    } cases[] = {
        {head + verdict + ") VALUES ('J9','1','a','a','0','passed');\n",
         "chunk_quality row whose job_id J9 names no generated_audio row of this backup"},
        {head + verdict + ") VALUES ('J2','2','a','a','0','passed');\n",
         "chunk_quality row whose job_id J2 names no generated_audio row of this backup"},
        {head + verdict + ",verdict) VALUES ('J1','1','a','a','0','passed','fine');\n",
         "unknown column chunk_quality.verdict"},
        {head + verdict + ") VALUES (NULL,'1','a','a','0','passed');\n", "a chunk_quality row without job_id"},
        // A take of the backup that claims the other project's job.
        {"INSERT INTO projects (id,name,path,description) VALUES ('P1','x','/old/ws/P1','');\n"
         "INSERT INTO generated_audio (id,project_id,job_id,title,output_path) VALUES "
         "('G1','P1','J2','t','/old/ws/P1/generated/a.wav');\n" +
             verdict + ") VALUES ('J2','2','a','a','0','flagged');\n",
         "a chunk_quality row of job J2, which is not this project's"},
        {head + verdict + ") VALUES ('J1','1','a','a','0','approved');\n", "unreadable chunk_quality row in backup"},
        {head + verdict + ") VALUES ('J1','1','a','a','high','passed');\n", "unreadable chunk_quality row in backup"},
        {head + verdict + ",start_s,end_s) VALUES ('J1','1','a','a','0','passed','3','1');\n",
         "unreadable chunk_quality row in backup"},
        {head + verdict + ",faults) VALUES ('J1','1','a','a','0','flagged','{\"words\":1}');\n",
         "unreadable chunk_quality row in backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        const std::string folder = tmp.file("craft/P1");
        fs::remove_all(tmp.file("craft"));
        fs::create_directories(folder + "/generated");
        // The take's file is present where its output_path points once the old project folder is
        // taken off, so a missing file cannot be what gets the archive refused.
        writeFile(folder + "/generated/a.wav", "RIFF");
        writeFile(folder + "/project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"}));
        writeFile(folder + "/backup.sql", c.dump);
        const std::string zip = tmp.file("craft.zip");
        ASSERT_OK(zipFolder(folder, zip));
        // All cases run against the same dst, so a row left by one would show in the checks of
        // that case and of those after it.
        EXPECT_ERROR(BackupService(*dst, "").ImportProject(zip, dstRoot), c.error);
        // The project's id is selected twice only to match the two columns of the jobs query. The
        // two rows are those checkedTake made; a P1 project, or a job made for its take, would
        // appear as an extra line.
        EXPECT_EQ(rowsText(*dst, "SELECT id, id FROM projects UNION ALL SELECT id, project_id FROM jobs"),
                  "P2|P2|\nJ2|P2|\n");
        // Checks the text as well as the key, so that overwriting the other project's verdict
        // would be noticed, not just adding to it.
        EXPECT_EQ(rowsText(*dst, "SELECT job_id, chunk_index, text FROM chunk_quality"), "J2|1|Mine.|\n");
        EXPECT_FALSE(fs::exists(dstRoot + "/P1"));
    }
}

}  // namespace
}  // namespace orvane::service
