/*
 * Builds archives and EPUB books as byte strings in memory. zipBytes writes the members in the
 * order given; epubBytes turns an EpubLayout into such members and passes them on. The package
 * file, the navigation document and the NCX all draw on one pass over the chapters, so their
 * references agree with the paths under which the chapters are stored. Texts go into the XML as
 * they stand, so callers escape what needs it.
 */
#pragma once
// A zip archive built in memory with libarchive's writer, for tests and benchmarks that need an
// EPUB, a DOCX or a hostile archive without a binary fixture in the tree.

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ZipMember {
    std::string name;
    std::string data;
};

// libarchive may refuse without a message (an empty member name, say).
inline std::string zipError(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "refused without a message";
}

inline std::string zipBytes(const std::vector<ZipMember>& members) {
    // Declared before owned and so destroyed after it: the writer holds a pointer to this string,
    // and freeing an archive that is still open may write to it once more.
    std::string out;
    // Freed on every path, the throwing ones too: a fuzz run counts a leak as a failure.
    std::unique_ptr<archive, decltype(&archive_write_free)> owned(archive_write_new(), archive_write_free);
    archive* a = owned.get();
    archive_write_set_format_zip(a);
    // libarchive calls this with each block; client is &out. Returning n reports the whole block
    // as taken, while a smaller count would make it offer the rest again.
    auto write = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    // The last block is filled up to a multiple of this size, so 1 means no padding and the string
    // ends where the zip ends.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("open zip: " + zipError(a));
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        // A fixed time, so the entry does not vary with when the test runs.
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The size has to be set before the header is written; the data that follows is held to
        // it.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
        if (archive_write_header(a, e.get()) != ARCHIVE_OK) throw std::runtime_error("zip header: " + zipError(a));
        if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    }
    // Writes the central directory into out, so it must come before the return: owned is freed
    // only after the result has been taken.
    archive_write_close(a);
    return out;
}

// An EPUB 3 with the given chapters: each {file name, title in the table of contents, XHTML body}.
struct EpubChapter {
    std::string file;
    std::string navTitle;  // empty: not in the table of contents
    std::string body;
};

struct EpubLayout {
    std::string title = "A Test Book";
    std::string author = "Ada Author";
    std::string language = "en";
    std::vector<EpubChapter> chapters;
    // nav and ncx are independent: both, one or neither table of contents can be written.
    bool nav = true;
    bool ncx = false;
    std::string cover;  // PNG bytes; empty: none
    // Written last, under their full paths in the archive, and not in the manifest unless
    // extraManifest lists them.
    std::vector<ZipMember> extra;
    std::string extraManifest;  // more <item> elements
    std::string extraSpine;     // more <itemref> elements
};

inline std::string xhtml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
           "<head><title>t</title><style>p { margin: 0 }</style></head><body>" +
           body + "</body></html>";
}

inline std::string epubBytes(const EpubLayout& s) {
    std::string manifest, spine, navList, ncxPoints;
    int n = 0;
    for (const auto& c : s.chapters) {
        // Counts every chapter, listed or not, so manifest and spine ids match. With the titles A,
        // empty and C the spine has c1, c2 and c3, and the NCX points are n1 and n3.
        ++n;
        std::string id = "c" + std::to_string(n);
        manifest += "<item id=\"" + id + "\" href=\"text/" + c.file + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        if (!c.navTitle.empty()) {
            navList += "<li><a href=\"text/" + c.file + "\">" + c.navTitle + "</a></li>";
            ncxPoints += "<navPoint id=\"n" + std::to_string(n) + "\"><navLabel><text>" + c.navTitle +
                         "</text></navLabel><content src=\"text/" + c.file + "\"/></navPoint>";
        }
    }
    if (s.nav)
        manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    if (s.ncx) manifest += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    if (!s.cover.empty())
        manifest +=
            "<item id=\"cover\" href=\"images/cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>";
    manifest += s.extraManifest;
    spine += s.extraSpine;
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">urn:test</dc:identifier>"
        "<dc:title>" +
        s.title + "</dc:title><dc:creator>" + s.author + "</dc:creator><dc:language>" + s.language +
        "</dc:language><dc:date>2021-04-05</dc:date></metadata><manifest>" + manifest + "</manifest><spine" +
        (s.ncx ? " toc=\"ncx\"" : "") + ">" + spine + "</spine></package>";
    // The EPUB container format wants mimetype as the first entry, and zipBytes keeps this order.
    std::vector<ZipMember> members = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
         "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
         "</rootfiles></container>"},
        {"OEBPS/content.opf", opf},
    };
    if (s.nav)
        members.push_back(
            {"OEBPS/nav.xhtml", xhtml("<nav epub:type=\"toc\"><h1>Contents</h1><ol>" + navList + "</ol></nav>")});
    if (s.ncx)
        members.push_back(
            {"OEBPS/toc.ncx",
             "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
             "<navMap>" +
                 ncxPoints + "</navMap></ncx>"});
    if (!s.cover.empty()) members.push_back({"OEBPS/images/cover.png", s.cover});
    for (const auto& c : s.chapters) members.push_back({"OEBPS/text/" + c.file, xhtml(c.body)});
    for (const auto& e : s.extra) members.push_back(e);
    return zipBytes(members);
}

}  // namespace orvane::testing
