// Reading a 1,000,000-character EPUB (300 chapters with a navigation document) into chapters:
// the time per import, the median of several rounds, and the process's peak RSS before and after
// the imports. The book is built here, once, with the archive writer the tests use.
//
//   bench_books_import [rounds]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/zip_bytes.h"
#include "books/manuscript.h"

namespace {

double peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Prose with paragraphs, entities and inline markup, about `chars` characters a chapter.
std::string chapterBody(int n, std::size_t chars) {
    std::string body = fmt::format("<h1>Chapter {}</h1>", n + 1);
    std::size_t text = 0;
    for (int p = 0; text < chars; ++p) {
        std::string para = fmt::format(
            "<p>It was the {}th evening &amp; the <em>lamps</em> were lit along the harbour wall; "
            "nobody on the quay had seen the ship come in, yet there she lay.<sup><a href=\"#n{}\">{}</a></sup></p>",
            p + 1, p, p + 1);
        text += 140;
        body += para;
    }
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    constexpr int kChapters = 300;
    constexpr std::size_t kChars = 1000000 / kChapters;
    orvane::testing::EpubLayout layout;
    layout.title = "A Long Book";
    for (int i = 0; i < kChapters; ++i)
        layout.chapters.push_back(
            {fmt::format("c{:03}.xhtml", i), fmt::format("Chapter {}", i + 1), chapterBody(i, kChars)});
    const std::string epub = orvane::testing::epubBytes(layout);
    layout.chapters.clear();
    layout.chapters.shrink_to_fit();
    const double before = peakMiB();

    std::vector<double> times;
    std::size_t chars = 0, chapters = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = orvane::books::readEpub(epub);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!m) {
            std::fprintf(stderr, "import failed: %s\n", m.error().message().c_str());
            return 1;
        }
        chars = 0;
        for (const auto& c : m->Chapters)
            for (const auto& p : c.Paragraphs) chars += p.size();
        chapters = m->Chapters.size();
    }
    std::ranges::sort(times);
    std::printf("epub %.2f MB, %zu chapters, %zu characters of text\n", epub.size() / 1e6, chapters, chars);
    std::printf("import time median %.3f s over %d rounds (best %.3f s)\n", times[times.size() / 2], rounds,
                times.front());
    std::printf("peak RSS before %.1f MiB after %.1f MiB\n", before, peakMiB());
    return 0;
}
