// The quality check's verdict on prepared chunks, by the check's own code: each line of the
// items file ({"kind","text","wav"}) is heard back by the transcription service at the URL and
// judged, and one JSON line goes out per item: its kind, WER, faults and transcript. The words
// limit is left at 1 here, so that bench/quality_calibration.py can apply any limit to the WER.
//
//   bench_jobs_quality_calibration STT_URL ITEMS.jsonl

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/whisper_client.h"
#include "jobs/handlers/quality_check.h"

namespace {

class Ear : public orvane::jobs::Transcriber {
public:
    explicit Ear(std::string url) : client_(std::move(url)) {}
    bool Available(std::string&) override { return true; }
    orvane::Result<std::string> Transcribe(const orvane::Context& ctx, const std::string& path,
                                           const std::string& language) override {
        return client_.Transcribe(ctx, path, language);
    }

private:
    orvane::client::WhisperClient client_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STT_URL ITEMS.jsonl\n", argv[0]);
        return 2;
    }
    Ear ear(argv[1]);
    std::ifstream items(argv[2]);
    std::string line;
    auto ctx = orvane::Context::background();
    while (std::getline(items, line)) {
        auto item = nlohmann::json::parse(line);
        auto heard = orvane::jobs::handlers::hearChunk(ctx, ear, item["wav"], item["text"], "en", 1.0, 1.0);
        nlohmann::json out = {{"kind", item["kind"]},           {"wer", heard.verdict.wer},
                              {"faults", heard.verdict.faults}, {"transcript", heard.transcript},
                              {"seconds", heard.seconds},       {"unheard", heard.unheard}};
        std::cout << out.dump() << std::endl;
    }
    return 0;
}
