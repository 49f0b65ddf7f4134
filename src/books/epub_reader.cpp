// EPUB 2 and 3: the container names the package document; its metadata gives the title, author
// and language, its spine the reading order, and the navigation document (or the NCX) the
// chapter titles. Every name the package gives is resolved inside the archive and only looked
// up there.

#include <algorithm>
#include <map>
#include <set>

#include "books/manuscript.h"
#include "books/markup.h"
#include "books/zip_reader.h"
#include "core/text.h"

namespace orvane::books {

namespace {

// The value of one hexadecimal digit, or -1 when c is not one, which percentDecoded uses as its
// validity test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%20" into a space. A percent sign without two hexadecimal digits after it is copied as it
// stands, so "100%" survives.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A member's full name in the archive and the decoded anchor in it; Fragment is empty when the
// reference means the whole file.
struct Reference {
    std::string File;
    std::string Fragment;
};

// A reference from a member in folder base ("OEBPS/") to another member: relative, decoded, its
// dot segments resolved. Nothing that leaves the archive's root or names another scheme.
std::optional<Reference> resolve(std::string_view base, std::string_view href) {
    Reference r;
    // The fragment is cut off first, so a colon or question mark inside it does not affect the
    // checks on the path.
    if (auto hash = href.find('#'); hash != std::string_view::npos) {
        r.Fragment = percentDecoded(href.substr(hash + 1));
        href = href.substr(0, hash);
    }
    if (href.find(':') != std::string_view::npos || href.starts_with('/')) return std::nullopt;
    if (auto q = href.find('?'); q != std::string_view::npos) href = href.substr(0, q);
    std::vector<std::string> parts;
    // Adds the segments of a path to parts, and returns false when ".." would climb above the
    // archive's root. Segments are copied into strings, since the views from split point into a
    // temporary.
    auto push = [&](std::string_view path) -> bool {
        for (auto seg : text::split(path, '/')) {
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.emplace_back(seg);
            }
        }
        return true;
    };
    // Decoding comes before splitting, so an encoded ".." or "/" is treated like a plain one. From
    // "OEBPS/text/", "../img/a%20b.png" gives "OEBPS/img/a b.png"; from "OEBPS/", "../../x" is
    // refused.
    if (!push(base) || !push(percentDecoded(href))) return std::nullopt;
    for (const auto& p : parts) {
        if (!r.File.empty()) r.File += '/';
        r.File += p;
    }
    return r;
}

// Keeps the trailing slash: "OEBPS/content.opf" gives "OEBPS/", and a name without a slash gives
// an empty folder, the archive's root.
std::string folderOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// One manifest entry. File is already resolved to a name in the archive, so it can be compared
// directly with Reference::File.
struct ManifestItem {
    std::string File;
    std::string MediaType;
    std::string Properties;
};

// What readPackage hands to the rest of the reader. Items is keyed by manifest id; Spine, NcxID
// and CoverID refer to those ids, and may name one that Items lacks.
struct Package {
    std::string Folder;
    std::map<std::string, ManifestItem> Items;
    std::vector<std::pair<std::string, bool>> Spine;  // idref, linear
    std::string NcxID;
    std::string CoverID;
};

// One line of the table of contents; nested entries are flattened into the same list.
struct TocEntry {
    Reference Target;
    std::string Title;
};

bool isContent(const std::string& mediaType) {
    return mediaType == "application/xhtml+xml" || mediaType == "text/html";
}

Result<std::string> rootfile(ZipReader& zip) {
    if (!zip.has("META-INF/container.xml")) return fail("not an EPUB: META-INF/container.xml is missing");
    auto doc = TRY(parseXml(TRY(zip.read("META-INF/container.xml")), "META-INF/container.xml"));
    for (auto* rf : findElements(xmlDocGetRootElement(doc.get()), "rootfile")) {
        // A missing media type is taken to be the package type; other renditions are passed over.
        auto type = attribute(rf, "media-type").value_or("application/oebps-package+xml");
        auto path = attribute(rf, "full-path");
        if (type != "application/oebps-package+xml" || !path) continue;
        // A path that cannot be resolved inside the archive is skipped, and the next rootfile is
        // tried.
        if (auto ref = resolve("", *path)) return ref->File;
    }
    return fail("not an EPUB: the container names no package document");
}

void readMetadata(xmlNode* metadata, Manuscript& m) {
    // The text of the first element with this name that is not blank, or an empty string.
    auto first = [&](std::string_view name) {
        for (auto* e : findElements(metadata, name))
            if (auto t = textOf(e); !t.empty()) return t;
        return std::string();
    };
    m.Title = first("title");
    std::vector<std::string> creators;
    for (auto* e : findElements(metadata, "creator"))
        if (auto t = textOf(e); !t.empty()) creators.push_back(t);
    for (std::size_t i = 0; i < creators.size(); ++i) m.Author += (i ? ", " : "") + creators[i];
    m.Language = first("language");
    // Takes the year from the front of the date: "1998-05-01" gives 1998. Without four leading
    // digits Year stays unset, and the check also keeps stoll from throwing.
    if (auto date = first("date");
        date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        m.Year = std::stoll(date.substr(0, 4));
    m.Description = first("description");
    // Publishers often put escaped HTML in the description.
    if (m.Description.find('<') != std::string::npos) {
        // Parsing the package has already unescaped the text, so the tags are visible here.
        // "<p>One</p><p>Two</p>" becomes "One" and "Two" with a blank line between. If parsing
        // fails, the description stays as it was.
        if (auto d = parseHtml(m.Description, "description")) {
            std::string plain;
            for (const auto& seg : htmlBlocks(xmlDocGetRootElement(d->get())))
                for (const auto& b : seg.Blocks) plain += (plain.empty() ? "" : "\n\n") + b.Text;
            m.Description = plain;
        }
    }
}

// Fills the book's metadata and warnings in m on the way and returns the manifest and spine.
// Missing metadata or an empty manifest is tolerated here, but without a spine there is no reading
// order and the book is refused.
Result<Package> readPackage(ZipReader& zip, const std::string& path, Manuscript& m) {
    auto doc = TRY(parseXml(TRY(zip.read(path)), path));
    auto* root = xmlDocGetRootElement(doc.get());
    Package p;
    p.Folder = folderOf(path);
    if (auto* metadata = findElement(root, "metadata")) {
        readMetadata(metadata, m);
        // The EPUB 2 way to mark a cover: a meta element whose content is the image's manifest id.
        for (auto* meta : findElements(metadata, "meta"))
            if (attribute(meta, "name") == "cover") p.CoverID = attribute(meta, "content").value_or("");
    }
    for (auto* item : findElements(findElement(root, "manifest"), "item")) {
        auto id = attribute(item, "id");
        auto href = attribute(item, "href");
        if (!id || !href) continue;
        auto ref = resolve(p.Folder, *href);
        if (!ref) {
            m.Warnings.push_back(fmt::format("{} lies outside the book and was left out", *href));
            continue;
        }
        // A repeated id overwrites the earlier item.
        p.Items[*id] = ManifestItem{ref->File, attribute(item, "media-type").value_or(""),
                                    attribute(item, "properties").value_or("")};
    }
    auto* spine = findElement(root, "spine");
    if (!spine) return fail("the package document has no spine");
    p.NcxID = attribute(spine, "toc").value_or("");
    // An absent linear attribute compares unequal to "no", so pages are in the reading order by
    // default.
    for (auto* ref : findElements(spine, "itemref"))
        if (auto id = attribute(ref, "idref")) p.Spine.emplace_back(*id, attribute(ref, "linear") != "no");
    return p;
}

// Reads the EPUB 3 navigation document. Failures give an empty list rather than an error, which
// lets readEpub turn to the NCX.
std::vector<TocEntry> navEntries(ZipReader& zip, const ManifestItem& nav) {
    auto bytes = zip.read(nav.File);
    if (!bytes) return {};
    auto doc = parseHtml(*bytes, nav.File);
    if (!doc) return {};
    auto navs = findElements(xmlDocGetRootElement(doc->get()), "nav");
    // The first nav element is the fallback when none has exactly the type "toc", as a document
    // may also hold a list of landmarks or pages.
    xmlNode* toc = navs.empty() ? nullptr : navs.front();
    for (auto* n : navs)
        if (text::split(attribute(n, "type").value_or(""), ' ') == std::vector<std::string_view>{"toc"}) toc = n;
    if (!toc) return {};
    std::vector<TocEntry> out;
    for (auto* a : findElements(toc, "a")) {
        auto href = attribute(a, "href");
        if (!href) continue;
        // Links are relative to the navigation document's own folder, which may differ from the
        // package's.
        if (auto ref = resolve(folderOf(nav.File), *href)) out.push_back(TocEntry{*ref, textOf(a)});
    }
    return out;
}

// Reads the EPUB 2 table of contents with the same contract as navEntries: points in document
// order, nested ones included, and an empty list on failure.
std::vector<TocEntry> ncxEntries(ZipReader& zip, const ManifestItem& ncx) {
    auto bytes = zip.read(ncx.File);
    if (!bytes) return {};
    auto doc = parseXml(*bytes, ncx.File);
    if (!doc) return {};
    std::vector<TocEntry> out;
    for (auto* point : findElements(xmlDocGetRootElement(doc->get()), "navPoint")) {
        // The point's own label and content, not those of the points nested in it.
        xmlNode* label = nullptr;
        xmlNode* content = nullptr;
        for (auto* c = point->children; c; c = c->next) {
            if (localName(c) == "navLabel") label = c;
            if (localName(c) == "content") content = c;
        }
        auto src = content ? attribute(content, "src") : std::nullopt;
        if (!src) continue;
        // A point without a label gets an empty title, which readEpub then replaces with a heading
        // from the page if there is one.
        if (auto ref = resolve(folderOf(ncx.File), *src)) out.push_back(TocEntry{*ref, textOf(label)});
    }
    return out;
}

// Looks for the cover in three steps: the item's properties, then the id from the metadata, then
// an image with "cover" in its id or file name. Problems become warnings or no cover at all, never
// an error for the book.
std::optional<CoverImage> readCover(ZipReader& zip, const Package& p, const Limits& limits, Manuscript& m) {
    // Points into p.Items, which does not change during this call.
    const ManifestItem* item = nullptr;
    for (const auto& [id, it] : p.Items)
        if (text::split(it.Properties, ' ') == std::vector<std::string_view>{"cover-image"} ||
            it.Properties.find("cover-image") != std::string::npos)
            item = &it;
    if (!item && !p.CoverID.empty())
        if (auto it = p.Items.find(p.CoverID); it != p.Items.end()) item = &it->second;
    if (!item)
        for (const auto& [id, it] : p.Items)
            if (it.MediaType.starts_with("image/") && (text::lower(id).find("cover") != std::string::npos ||
                                                       text::lower(it.File).find("cover") != std::string::npos)) {
                item = &it;
                break;
            }
    if (!item) return std::nullopt;
    static const std::set<std::string> kTypes = {"image/jpeg", "image/png", "image/gif", "image/webp"};
    // A cover of another type, such as SVG, is dropped without a warning and no other candidate is
    // tried.
    if (!kTypes.contains(item->MediaType)) return std::nullopt;
    auto bytes = zip.read(item->File);
    if (!bytes) {
        m.Warnings.push_back(fmt::format("the cover was left out: {}", bytes.error().message()));
        return std::nullopt;
    }
    if (bytes->size() > limits.MaxCover) {
        // Shifting by 20 turns bytes into megabytes: the default limit is reported as 16 MB.
        m.Warnings.push_back(fmt::format("the cover was left out: larger than {} MB", limits.MaxCover >> 20));
        return std::nullopt;
    }
    return CoverImage{item->MediaType, std::move(*bytes)};
}

}  // namespace

Result<Manuscript> readEpub(std::string_view bytes, const Limits& limits) {
    // Repeated from readManuscript, because this function can also be called directly.
    if (bytes.size() > limits.MaxInput) return failf("the file is larger than {} MB", limits.MaxInput >> 20);
    auto zip = TRY(ZipReader::open(bytes, limits));
    Manuscript m;
    auto opf = TRY(rootfile(zip));
    auto pkg = TRY(readPackage(zip, opf, m));

    // The sources are tried in order of preference: the navigation document, the NCX named by the
    // spine, then an item with the NCX media type. Each later step runs only while toc is empty.
    std::vector<TocEntry> toc;
    for (const auto& [id, item] : pkg.Items)
        if (text::split(item.Properties, ' ') == std::vector<std::string_view>{"nav"} ||
            item.Properties.find("nav") != std::string::npos) {
            toc = navEntries(zip, item);
            break;
        }
    if (toc.empty() && !pkg.NcxID.empty())
        if (auto it = pkg.Items.find(pkg.NcxID); it != pkg.Items.end()) toc = ncxEntries(zip, it->second);
    if (toc.empty())
        for (const auto& [id, item] : pkg.Items)
            if (item.MediaType == "application/x-dtbncx+xml") toc = ncxEntries(zip, item);

    // Chapters follow the spine, not the table of contents, which only supplies titles and places
    // to cut. A page that fails to read costs that page and a warning, not the whole book.
    for (const auto& [idref, linear] : pkg.Spine) {
        auto it = pkg.Items.find(idref);
        if (it == pkg.Items.end()) {
            m.Warnings.push_back(fmt::format("the spine names {}, which the manifest does not hold", idref));
            continue;
        }
        const auto& item = it->second;
        // Pages out of the reading order (notes, pop-ups) are not read aloud in it either.
        if (!linear || !isContent(item.MediaType)) continue;
        auto content = zip.read(item.File);
        if (!content) {
            m.Warnings.push_back(fmt::format("a chapter was left out: {}", content.error().message()));
            continue;
        }
        auto doc = parseHtml(*content, item.File);
        if (!doc) {
            m.Warnings.push_back(fmt::format("a chapter was left out: {}", doc.error().message()));
            continue;
        }
        // Entries for this page fall into two kinds: one without a fragment names the page from
        // its start, those with a fragment name a part of it. The first entry for a target wins.
        std::optional<std::string> fileTitle;
        std::map<std::string, std::string> anchorTitles;
        for (const auto& e : toc) {
            if (e.Target.File != item.File) continue;
            if (e.Target.Fragment.empty()) {
                if (!fileTitle) fileTitle = e.Title;
            } else if (!anchorTitles.contains(e.Target.Fragment)) {
                anchorTitles[e.Target.Fragment] = e.Title;
            }
        }
        // These ids are where htmlBlocks cuts the page. With "ch1.xhtml" titled "One" and
        // "ch1.xhtml#s2" titled "Two", the text before s2 becomes "One" and the rest "Two".
        std::set<std::string> anchors;
        for (const auto& [a, t] : anchorTitles) anchors.insert(a);
        for (auto& seg : htmlBlocks(xmlDocGetRootElement(doc->get()), anchors)) {
            std::optional<std::string> title;
            if (seg.Anchor)
                title = anchorTitles[*seg.Anchor];
            else if (fileTitle)
                title = fileTitle;
            if (!title || title->empty()) {
                auto heading = std::ranges::find_if(seg.Blocks, [](const Block& b) { return b.Heading > 0; });
                // Copied, and before the loop below moves the block texts out. The heading also
                // stays in the paragraphs.
                if (heading != seg.Blocks.end()) title = heading->Text;
            }
            std::vector<std::string> paragraphs;
            for (auto& b : seg.Blocks) paragraphs.push_back(std::move(b.Text));
            // htmlBlocks keeps an anchored segment even when it has no text; such a segment makes
            // no chapter.
            if (paragraphs.empty()) continue;
            // A file the table of contents does not name, without a heading of its own, goes on
            // the chapter before it (a chapter split over several files).
            if ((!title || title->empty()) && !toc.empty() && !m.Chapters.empty()) {
                auto& prev = m.Chapters.back().Paragraphs;
                prev.insert(prev.end(), std::make_move_iterator(paragraphs.begin()),
                            std::make_move_iterator(paragraphs.end()));
                continue;
            }
            // The title can still be empty when the book has no table of contents or when no
            // chapter comes before this one.
            m.Chapters.push_back(Chapter{title.value_or(""), std::move(paragraphs)});
        }
    }
    if (m.Chapters.empty()) return fail("the book holds no readable text");
    // Read last, so a book without text fails before its cover is looked for.
    m.Cover = readCover(zip, pkg, limits, m);
    return m;
}

}  // namespace orvane::books
