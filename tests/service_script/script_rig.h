/*
 * Sets up a ScriptService on repositories over a temporary database and offers it as a GoogleTest
 * fixture. SetUp opens the database, builds ScriptParts on it and then creates the project; tests
 * go through service(), or reach into parts and db to prepare or inspect stored rows.
 */
#pragma once
// A script service over a migrated database in a temp folder, with one project "p1" to write
// scripts in. Nothing runs the queued jobs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jobs/events/publisher.h"
#include "jobs/job_control.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "repository/project_repository.h"
#include "service/queue.h"
#include "service/script_service.h"
#include "service/storyline_service.h"
#include "support/migrated_db.h"
#include "support/testing.h"
#include "system/workspace.h"

namespace orvane::service {

struct ScriptParts {
    ScriptParts(db::Database& db, const std::string& workspaceRoot)
        : scripts(db),
          settings(db),
          storylineRepo(db),
          jobRepo(db),
          jobLogRepo(db),
          projects(db),
          workspace(Workspace::NewWorkspace(workspaceRoot)) {}

    // Members are initialised in the order declared, so queue, storylines and service must stay
    // below the members they are built from.
    repository::ScriptRepository scripts;
    repository::Settings settings;
    repository::StorylineRepository storylineRepo;
    repository::Job jobRepo;
    repository::JobLog jobLogRepo;
    repository::Project projects;
    jobs::JobControl controls;
    Queue queue{jobRepo, jobLogRepo, controls};
    StorylineService storylines{storylineRepo};
    Workspace workspace;
    jobs::JobEventFanout jobEvents;
    ScriptService service{scripts, settings, storylines, queue, workspace, jobEvents};
};

class ScriptRig : public ::testing::Test {
protected:
    void SetUp() override {
        db = testing::openMigratedDatabase(dir.file("orvane.db"));
        // Fatal, because the next line dereferences db.
        ASSERT_TRUE(db);
        parts = std::make_unique<ScriptParts>(*db, dir.file("workspace"));
        ASSERT_OK(parts->projects.Create("p1", "Station", dir.file("workspace/p1"), ""));
    }
    ScriptService& service() { return parts->service; }

    // Members are destroyed in reverse order: parts first, then the database it was built on, and
    // last the folder holding the database file.
    testing::TempDir dir;
    std::unique_ptr<db::Database> db;
    std::unique_ptr<ScriptParts> parts;
};

}  // namespace orvane::service
