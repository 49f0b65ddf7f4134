/*
 * Chooses the reader for a manuscript and joins paragraphs back into text. A caller gets a Format
 * from the file name through formatOf and passes it with the file's bytes to readManuscript, which
 * checks the size before a parser sees them. The content is not examined to confirm the format; a
 * wrong extension shows up as the chosen reader's result.
 */
#include "books/manuscript.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace orvane::books {

namespace {

// The suffix must be given in lower case, since only s is lowered. The size test comes first
// because the subtraction would wrap around for a shorter s.
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && text::lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

Result<Format> formatOf(std::string_view fileName) {
    constexpr std::array<std::pair<std::string_view, Format>, 9> kExtensions = {{{".epub", Format::epub},
                                                                                 {".txt", Format::text},
                                                                                 {".md", Format::markdown},
                                                                                 {".markdown", Format::markdown},
                                                                                 {".html", Format::html},
                                                                                 {".htm", Format::html},
                                                                                 {".xhtml", Format::html},
                                                                                 {".docx", Format::docx},
                                                                                 {".odt", Format::odt}}};
    // No extension here is the ending of another (".xhtml" does not end in ".html" with its dot),
    // so the order does not matter.
    for (const auto& [ext, format] : kExtensions)
        if (endsWithNoCase(fileName, ext)) return format;
    return failf("unsupported manuscript: {} (EPUB, DOCX, ODT, HTML, Markdown or plain text)", fileName);
}

Result<Manuscript> readManuscript(Format format, std::string_view bytes, const Limits& limits) {
    if (bytes.size() > limits.MaxInput) return failf("the file is larger than {} MB", limits.MaxInput >> 20);
    switch (format) {
        case Format::epub:
            return readEpub(bytes, limits);
        case Format::docx:
            return readDocx(bytes, limits);
        case Format::odt:
            return readOdt(bytes, limits);
        case Format::html:
            return readHtml(bytes);
        case Format::text:
            return readText(bytes, false);
        case Format::markdown:
            return readText(bytes, true);
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return fail("unknown manuscript format");
}

std::string joinParagraphs(const std::vector<std::string>& paragraphs) {
    std::string out;
    for (const auto& p : paragraphs) {
        // Tests out rather than the position, so empty paragraphs at the start add no blank lines.
        if (!out.empty()) out += "\n\n";
        out += p;
    }
    return out;
}

}  // namespace orvane::books
