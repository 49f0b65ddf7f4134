// Manuscript readers over untrusted archives and pages. Whatever the input, a reader answers a
// manuscript or an error, inflates no more than its limits allow, and gives chapters that hold
// text: no blank paragraph, none longer than everything it was allowed to read.
//
// Input: one selector byte, then the rest. Selectors 0 (EPUB) and 1 (DOCX) read the rest as
// members "name\x01content\x01name\x01content..." zipped here, so that the fuzzer mutates the
// documents rather than their deflate streams; 2 reads the rest as a zip as it stands (EPUB), 3
// as an HTML page, 4 as Markdown.

#include <string>
#include <utility>
#include <vector>

#include "../tests/support/zip_bytes.h"
#include "books/manuscript.h"
#include "fuzz_support.h"

namespace {

using orvane::books::Limits;
using orvane::books::Manuscript;

std::string members(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    for (const auto& [name, content] : files) out += name + '\x01' + content + '\x01';
    return out;
}

std::string zipOf(std::string_view rest) {
    std::vector<orvane::testing::ZipMember> files;
    std::size_t i = 0;
    while (i < rest.size() && files.size() < 64) {
        auto a = rest.find('\x01', i);
        if (a == std::string_view::npos) break;
        auto b = rest.find('\x01', a + 1);
        if (b == std::string_view::npos) b = rest.size();
        // libarchive's writer refuses an empty name or one it cannot convert (and then leaks inside
        // itself on free), so names are kept to printable ASCII; the reader's own name checks still
        // see traversal, absolute paths and odd punctuation.
        std::string name(rest.substr(i, a - i));
        for (char& c : name)
            if (c < 0x20 || c > 0x7e) c = '_';
        if (!name.empty()) files.push_back({std::move(name), std::string(rest.substr(a + 1, b - a - 1))});
        i = b + 1;
    }
    // A member that libarchive will not write (an empty name) leaves nothing to read.
    try {
        return orvane::testing::zipBytes(files);
    } catch (const std::exception&) {
        return {};
    }
}

const std::string kContainer =
    "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OEBPS/p.opf\" "
    "media-type=\"application/oebps-package+xml\"/></rootfiles></container>";

std::string opf(const std::string& manifest, const std::string& spine) {
    return "<?xml version=\"1.0\"?><package><metadata><dc:title xmlns:dc=\"x\">T</dc:title></metadata><manifest>" +
           manifest + "</manifest><spine toc=\"ncx\">" + spine + "</spine></package>";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string item = "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>";
    const std::string nav =
        "<item id=\"n\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    const std::string ncx = "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    orvane::fuzz::writeSeedsIfAsked({
        std::string("\0", 1) +
            members({{"META-INF/container.xml", kContainer},
                     {"OEBPS/p.opf", opf(item + nav, "<itemref idref=\"a\"/>")},
                     {"OEBPS/nav.xhtml", "<nav epub:type=\"toc\"><a href=\"a.xhtml#x\">One</a></nav>"},
                     {"OEBPS/a.xhtml",
                      "<h1 id=\"x\">One</h1><p>A &amp; b<sup><a href=\"#n\">1</a></sup></p>"
                      "<script>x</script><aside epub:type=\"footnote\">n</aside>"}}),
        std::string("\0", 1) +
            members({{"META-INF/container.xml", kContainer},
                     {"OEBPS/p.opf", opf(item + ncx, "<itemref idref=\"a\"/><itemref idref=\"zz\"/>")},
                     {"OEBPS/toc.ncx",
                      "<ncx><navMap><navPoint><navLabel><text>One</text></navLabel>"
                      "<content src=\"a.xhtml\"/></navPoint></navMap></ncx>"},
                     {"OEBPS/a.xhtml", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><p>&a;&a;</p>"}}),
        std::string("\x01", 1) +
            members({{"word/styles.xml", "<styles><style styleId=\"H\"><name val=\"heading 1\"/></style></styles>"},
                     {"word/document.xml",
                      "<document><body><p><pPr><pStyle val=\"H\"/></pPr><r><t>Head</t></r></p>"
                      "<p><r><t>Text</t><tab/><t>more</t></r></p></body></document>"}}),
        std::string("\x02", 1) + orvane::testing::zipBytes({{"META-INF/container.xml", kContainer}}),
        "\x03<html><head><title>t</title></head><body><h1>A</h1><p>x&nbsp;y</p><h1>B</h1><p>z</p></body></html>",
        "\x04# Book\n\n## One\n\nText *em* [l](u).\n\nChapter 2\n\nMore.\n",
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Limits limits;
    limits.MaxMember = 64u << 10;
    limits.MaxTotal = 256u << 10;
    limits.MaxMembers = 256;
    orvane::Result<Manuscript> m = orvane::fail("unread");
    // What a reader may give back: what it was allowed to read, where stray bytes read as Latin-1
    // take two bytes each once re-encoded.
    std::size_t bound = 2 * limits.MaxTotal;
    switch (data[0] % 5) {
        case 0:
            m = orvane::books::readEpub(zipOf(rest), limits);
            break;
        case 1:
            m = orvane::books::readDocx(zipOf(rest), limits);
            break;
        case 2:
            m = orvane::books::readEpub(rest, limits);
            break;
        case 3:
            m = orvane::books::readHtml(rest);
            bound = 2 * rest.size();
            break;
        default:
            m = orvane::books::readText(rest, true);
            bound = rest.size();
            break;
    }
    if (!m) return 0;
    for (const auto& c : m->Chapters)
        for (const auto& p : c.Paragraphs) {
            FUZZ_CHECK(!p.empty(), "a blank paragraph in chapter '{}'", c.Title);
            FUZZ_CHECK(p.size() <= bound, "a paragraph of {} bytes from {} allowed", p.size(), bound);
        }
    if (m->Cover) FUZZ_CHECK(m->Cover->Bytes.size() <= limits.MaxCover, "a cover of {} bytes", m->Cover->Bytes.size());
    return 0;
}
