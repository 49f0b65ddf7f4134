/*
 * Gives each test its own database, handlers and listening server, and takes them down afterwards.
 * SetUp opens the database, builds the repositories on it and the handlers on those, then starts
 * the server on a second thread. Tests store files and rows through the add helpers and fetch them
 * through client().
 */
#pragma once
// A real httplib server on loopback that sends media paths through the media hook, as the
// bridge server does, and a database with one dataset and one generated recording.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "db/migrations.h"
#include "http/file_server.h"
#include "http/media_handlers.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::http::test {

inline std::string patterned(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0
    // but byte 256 is 1. Data read from a wrong offset therefore shows.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + i / 251) & 0xff);
    return s;
}

class MediaServer : public ::testing::Test {
protected:
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
        ASSERT_TRUE(db);
        ASSERT_OK(db->exec("INSERT INTO projects (id, name, path, description) VALUES ('p', 'p', '/p', '')"));
        audioRepo = std::make_unique<repository::AudioRepository>(*db);
        generatedRepo = std::make_unique<repository::GeneratedAudio>(*db);
        audio = std::make_unique<AudioHandler>(*audioRepo);
        generated = std::make_unique<GeneratedAudioHandler>(*generatedRepo);

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return routeMedia(req, res, *audio, *generated) ? httplib::Server::HandlerResponse::Handled
                                                            : httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_keep_alive_timeout(1);
        // Binding before the thread starts makes the port known here, and waiting for is_running()
        // below keeps tests from asking too early.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        server.stop();
        // The thread uses this object's members, so it must end before they are destroyed. It is
        // not joinable when SetUp stopped at a failed assertion before starting it.
        if (thread.joinable()) thread.join();
    }

    std::string addAudio(const std::string& id, const std::string& name, const std::string& bytes) {
        std::string path = tmp.file(name);
        testing::writeFile(path, bytes);
        // The project "p" must exist already; SetUp inserts it.
        EXPECT_OK(audioRepo->Create(id, "p", name, path, 0, 0, 0));
        return path;
    }
    std::string addGenerated(const std::string& id, const std::string& name, const std::string& bytes) {
        std::string path = tmp.file(name);
        testing::writeFile(path, bytes);
        EXPECT_OK(generatedRepo->Create(id, "p", std::nullopt, "", path, "qwen_design", std::nullopt));
        return path;
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }

    testing::TempDir tmp;
    std::unique_ptr<db::Database> db;
    std::unique_ptr<repository::AudioRepository> audioRepo;
    std::unique_ptr<repository::GeneratedAudio> generatedRepo;
    std::unique_ptr<AudioHandler> audio;
    std::unique_ptr<GeneratedAudioHandler> generated;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

}  // namespace orvane::http::test
