// A book's rendering killed outright in the middle: the next start renders it again asking the
// service only for the chunks it never answered.

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "app_faults/fault_rig.h"
#include "client/base64.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Long enough that no two share a chunk of the default size.
std::string longSentence(int i) {
    std::string s = "Sentence " + std::to_string(i) + " begins here";
    while (s.size() < 380) s += ", and then it goes on a little more";
    return s + ".";
}

// The texts the stand-in was asked to speak, in order.
std::vector<std::string> spokenTexts(const std::string& recordFile) {
    std::vector<std::string> out;
    std::istringstream lines(readFile(recordFile));
    for (std::string line; std::getline(lines, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("method", "") != "POST") continue;
        for (const auto& part : j.value("parts", json::array()))
            if (part.value("name", "") == "text")
                out.push_back(orvane::client::decodeBase64(part["data_b64"].get<std::string>()).value_or(""));
    }
    return out;
}

}  // namespace

TEST(KillDuringWork, BookRenderedAgainAsksOnlyForMissingChunks) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    const json tone = {{"result_wav", {{"rate", 24000}, {"ms_per_char", 2}}}};
    // The third chunk is held until the gate exists; the others are answered at once.
    rig.setTTSScript(
        FaultRig::ttsAnswer({{{"when", "Sentence 3 "}, {"wait_file", rig.ttsGate()}, {"timeout", 120}}, tone}));
    std::string text;
    for (int i = 1; i <= 5; ++i) text += longSentence(i) + " ";
    const std::string record = rig.at("tts-record.jsonl");
    std::string bookID;
    {
        AppProcess app = rig.start();
        std::string project = app.result("CreateProject", {"Book", ""})["id"];
        bookID = app.result("CreateBook", {project, "Killed", text})["id"];
        auto voice = app.call("SetBookVoice", {bookID, {{"mode", "design"}, {"instruct", "calm"}}, nullptr});
        ASSERT_FALSE(voice.contains("error")) << voice.dump();
        auto jobs = app.result("RenderBook", {bookID, json::array()});
        ASSERT_EQ(jobs.size(), 1u) << jobs.dump() << app.err();
        ASSERT_TRUE(waitFor([&] { return spokenTexts(record).size() == 3; }, 60s)) << app.err();
        app.kill9();
    }
    ASSERT_EQ(spokenTexts(record).size(), 3u);
    writeFile(rig.ttsGate(), "");
    AppProcess again = rig.start();
    auto before = again.result("GetBook", {bookID});
    ASSERT_EQ(before["chapters"].size(), 1u) << before.dump();
    EXPECT_EQ(before["chapters"][0]["state"], "failed");
    auto jobs = again.result("RenderBook", {bookID, json::array()});
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump() << again.err();
    ASSERT_TRUE(waitFor([&] { return jobStatus(again, jobs[0]) == "completed"; }, 120s))
        << jobStatus(again, jobs[0]) << "\n"
        << again.err();
    auto texts = spokenTexts(record);
    // Chunks 1 and 2 were kept; 3 was in flight when the process died.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()),
              (std::vector<std::string>{longSentence(3), longSentence(4), longSentence(5)}));
    ASSERT_TRUE(waitFor([&] { return again.result("GetBook", {bookID})["chapters"][0]["state"] == "rendered"; }, 30s));
    EXPECT_EQ(again.terminate().code, 0) << again.err();
}
