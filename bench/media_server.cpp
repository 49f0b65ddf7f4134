// A stand-alone server for the media benchmark: registers one file as dataset audio in a fresh
// database and serves it through the media hook, as the application does.
//
//   bench_media_server FILE PORT DBDIR   prints "ready /audio/<id>" and serves until killed

#include <cstdio>
#include <string>

#include <httplib.h>

#include "db/migrations.h"
#include "http/media_handlers.h"

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE PORT DBDIR\n", argv[0]);
        return 2;
    }
    auto db = db::Database::Open(std::string(argv[3]) + "/bench.db");
    if (!db || !db::Migrate(**db)) return 1;
    (*db)->exec("INSERT OR IGNORE INTO projects (id, name, path, description) VALUES ('p', 'p', '/p', '')");
    (*db)->exec("INSERT OR REPLACE INTO audio_files (id, project_id, filename, path) VALUES ('bench', 'p', 'f', ?)",
                {std::string(argv[1])});
    repository::AudioRepository audioRepo(**db);
    repository::GeneratedAudio generatedRepo(**db);
    http::AudioHandler audio(audioRepo);
    http::GeneratedAudioHandler generated(generatedRepo);

    httplib::Server server;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        return http::routeMedia(req, res, audio, generated) ? httplib::Server::HandlerResponse::Handled
                                                            : httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_keep_alive_max_count(1000000);
    if (!server.bind_to_port("127.0.0.1", std::stoi(argv[2]))) return 1;
    std::printf("ready /audio/bench\n");
    std::fflush(stdout);
    server.listen_after_bind();
}
