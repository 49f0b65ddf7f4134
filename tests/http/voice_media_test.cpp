// The voices' media route on a real loopback server: a voice's sample and references play from
// its folder; anything its row does not name is the plain 404.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "http/file_server.h"
#include "http/media_handlers.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/voice_repository.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::http::test {
namespace {

// Two voices are stored: v1 with files in its folder, and v2 whose row has no sample and a
// reference that points outside. Requests then go through the same routing hook as recordings,
// with the voice handler passed as the optional last argument.
TEST(VoiceMedia, SampleAndReferencesPlayAndNothingElseDoes) {
    testing::TempDir tmp;
    auto db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
    ASSERT_TRUE(db);
    repository::AudioRepository audioRepo(*db);
    repository::GeneratedAudio generatedRepo(*db);
    repository::VoiceRepository voiceRepo(*db);
    const std::string root = tmp.file("voices");
    std::filesystem::create_directories(root + "/v1");
    testing::writeFile(root + "/v1/reference-1.wav", "first reference");
    testing::writeFile(root + "/v1/reference-2.mp3", "second reference");
    testing::writeFile(root + "/v1/sample.wav", "the sample");
    // A file beside the voices that no row names.
    testing::writeFile(root + "/secret.wav", "not a voice's");
    repository::VoiceRecord v;
    v.ID = "v1";
    v.Name = "Anna";
    v.Mode = "clone";
    // The number in the URL is the position in this list counted from 0, not the number stored
    // beside the name: /reference/0 plays reference-1.wav, and /reference/2 is past the end.
    v.References = {{"reference-1.wav", 1}, {"reference-2.mp3", 2}};
    v.SampleFile = "sample.wav";
    ASSERT_OK(voiceRepo.Create(v));
    v.ID = "v2";
    v.Name = "Bert";
    // The name climbs out of the voice's folder to a file that exists, and the request for it must
    // still end in 404.
    v.References = {{"../secret.wav", 1}};
    // v is reused for the second row, so the sample name left from v1 has to be cleared;
    // /voices/v2/sample then has nothing to play.
    v.SampleFile.reset();
    ASSERT_OK(voiceRepo.Create(v));

    AudioHandler audio(audioRepo);
    GeneratedAudioHandler generated(generatedRepo);
    VoiceMediaHandler voices(voiceRepo, root);
    httplib::Server server;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        return routeMedia(req, res, audio, generated, &voices) ? httplib::Server::HandlerResponse::Handled
                                                               : httplib::Server::HandlerResponse::Unhandled;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    httplib::Client client("127.0.0.1", port);
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // An index must be a plain number as a whole, so -1 and 1x are refused. A stored file's own
    // name is no route either, which is why /voices/v1/reference-1.wav is 404.
    const std::vector<Case> cases = {
        {"/voices/v1/sample", 200, "the sample"},
        {"/voices/v1/reference/0", 200, "first reference"},
        {"/voices/v1/reference/1", 200, "second reference"},
        {"/voices/v1/reference/2", 404, ""},
        {"/voices/v1/reference/-1", 404, ""},
        {"/voices/v1/reference/1x", 404, ""},
        {"/voices/v2/sample", 404, ""},
        {"/voices/v2/reference/0", 404, ""},
        {"/voices/missing/sample", 404, ""},
        {"/voices/v1", 404, ""},
        {"/voices/../secret.wav", 404, ""},
        {"/voices/v1/reference-1.wav", 404, ""},
    };
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // Bodies are compared for 200 alone; the empty text in the 404 rows is no expectation.
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body) << c.path;
        }
    }
    // A range, as a player asks for one.
    auto part = client.Get("/voices/v1/sample", {{"Range", "bytes=4-9"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Positions count from 0, so 4-9 skips "the " and takes the last six bytes.
    EXPECT_EQ(part->body, "sample");
    // The hook refers to the handlers by reference, so the server thread has to end before these
    // locals go away.
    server.stop();
    thread.join();
}

}  // namespace
}  // namespace orvane::http::test
