// Word processors' documents (DOCX, ODT) and HTML pages: paragraphs in order, headings as
// chapter breaks.

#include <algorithm>
#include <array>
#include <map>

#include "books/manuscript.h"
#include "books/markup.h"
#include "books/zip_reader.h"
#include "core/text.h"

namespace orvane::books {

namespace {

// Caps the recursion of docxWords, odtWords and odtBlocks, so that deeply nested input cannot use
// up the stack. Content below the cap is left out without an error.
constexpr int kMaxDepth = 200;
// The heading level of a paragraph styled as the document's title.
constexpr int kTitle = -1;

// Looks at the last character already in out, so white space is collapsed across calls too: "a "
// followed by " b" gives "a b". Leading white space is dropped, but one trailing space can remain,
// which callers trim.
void appendWords(std::string& out, std::string_view s) {
    for (char c : s) {
        if (text::isSpace(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
}

// The chapters of a run of blocks. The chapter level is the highest heading level used, except
// that a single top heading above lower ones is the book's title (a document that starts with its
// title and then has its chapters under it).
Manuscript fromBlocks(std::vector<Block> blocks) {
    // Indexed by heading level 1 to 6; slot 0 stays unused. Title paragraphs (kTitle) and plain
    // text are not counted.
    std::array<int, 7> count{};
    for (const auto& b : blocks)
        if (b.Heading >= 1 && b.Heading <= 6) ++count[b.Heading];
    int level = 0;
    // The loop stops at the first level in use, so level stays 0 when the document has no headings
    // and its text becomes one untitled chapter.
    for (int l = 1; l <= 6 && !level; ++l)
        if (count[l]) level = l;
    Manuscript m;
    int titleLevel = 0;
    // One level 1 heading above twelve of level 2 gives titleLevel 1 and level 2, so twelve
    // chapter headings. With two level 1 headings, or one and nothing lower, level 1 remains the
    // chapter level.
    if (level && count[level] == 1) {
        for (int l = level + 1; l <= 6; ++l)
            if (count[l]) {
                titleLevel = level;
                level = l;
                break;
            }
    }
    Chapter cur;
    for (auto& b : blocks) {
        // The first title paragraph names the book; later ones are skipped and do not become text.
        if (b.Heading == kTitle) {
            if (m.Title.empty()) m.Title = std::move(b.Text);
            continue;
        }
        // Applies only while the book has no title. If a title paragraph came first, this heading
        // falls through and is kept as a paragraph.
        if (titleLevel && b.Heading == titleLevel && m.Title.empty()) {
            m.Title = b.Text;
            continue;
        }
        if (level && b.Heading == level) {
            // A heading followed directly by another chapter heading has no paragraphs and leaves
            // no chapter behind. Text before the first chapter heading becomes a chapter with an
            // empty title.
            if (!cur.Paragraphs.empty()) m.Chapters.push_back(std::move(cur));
            cur = Chapter{b.Text, {}};
            continue;
        }
        // Headings below the chapter level land here too, so their words stay in the text.
        cur.Paragraphs.push_back(std::move(b.Text));
    }
    if (!cur.Paragraphs.empty()) m.Chapters.push_back(std::move(cur));
    return m;
}

// DOCX: the words of a paragraph's runs, without deleted text or field codes, and without the
// paragraphs nested in it (text boxes), which are paragraphs of their own.
void docxWords(const xmlNode* n, std::string& out, int depth) {
    if (depth > kMaxDepth) return;
    for (auto* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        auto name = localName(c);
        if (name == "t") {
            // Text nodes are enough here because parseXml turns CDATA sections into text.
            for (auto* t = c->children; t; t = t->next)
                if (t->type == XML_TEXT_NODE) out += reinterpret_cast<const char*>(t->content);
        } else if (name == "tab" || name == "br" || name == "cr") {
            out += ' ';
        } else if (name != "p" && name != "delText" && name != "instrText" && name != "pPr" && name != "rPr") {
            // Descends through runs, links and other wrappers. Paragraph properties (pPr) must
            // stay out: their tab stops are also elements named "tab" and would add spaces.
            docxWords(c, out, depth + 1);
        }
    }
}

// The heading level of each paragraph style: "heading N" by name, or an outline level.
std::map<std::string, int> docxHeadingStyles(ZipReader& zip) {
    std::map<std::string, int> out;
    // Styles are optional: when the part is missing, unreadable or malformed the map is empty, and
    // readDocx still finds headings by the outline levels set on paragraphs.
    if (!zip.has("word/styles.xml")) return out;
    auto bytes = zip.read("word/styles.xml");
    if (!bytes) return out;
    auto doc = parseXml(*bytes, "word/styles.xml");
    if (!doc) return out;
    for (auto* style : findElements(xmlDocGetRootElement(doc->get()), "style")) {
        auto id = attribute(style, "styleId");
        if (!id) continue;
        int level = 0;
        if (auto* name = findElement(style, "name")) {
            auto n = text::lower(attribute(name, "val").value_or(""));
            if (n == "title") level = kTitle;
            // Exactly one digit after "heading ", hence the size of 9: "Heading 2" gives 2, while
            // "heading 7" and "heading 10" are not taken as headings.
            if (n.starts_with("heading ") && n.size() == 9 && n[8] >= '1' && n[8] <= '6') level = n[8] - '0';
        }
        // The name wins over the outline level, which is read only when the name gave nothing.
        if (auto* outline = findElement(style, "outlineLvl"); outline && level == 0) {
            auto v = attribute(outline, "val").value_or("");
            // Outline levels count from 0, so "0" becomes heading level 1 and "5" becomes 6.
            if (v.size() == 1 && v[0] >= '0' && v[0] <= '5') level = v[0] - '0' + 1;
        }
        // Plain styles are not stored; kTitle is -1 and so passes this test.
        if (level) out[*id] = level;
    }
    return out;
}

// ODT: text with its space elements.
void odtWords(const xmlNode* n, std::string& out, int depth) {
    if (depth > kMaxDepth) return;
    for (auto* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE) {
            appendWords(out, reinterpret_cast<const char*>(c->content));
        } else if (c->type == XML_ELEMENT_NODE) {
            auto name = localName(c);
            if (name == "s" || name == "tab" || name == "line-break")
                out += ' ';
            else if (name != "note" && name != "annotation")
                odtWords(c, out, depth + 1);
        }
    }
}

// Collects paragraphs and headings in document order, descending through sections, lists and
// tables until it meets a "p" or "h". It does not look for blocks inside those, since odtWords has
// already taken their words.
void odtBlocks(const xmlNode* n, std::vector<Block>& out, int depth) {
    if (depth > kMaxDepth) return;
    for (auto* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        auto name = localName(c);
        if (name == "p" || name == "h") {
            std::string t;
            odtWords(c, t, depth + 1);
            auto trimmed = text::trim(t);
            if (trimmed.empty()) continue;
            int level = 0;
            if (name == "h") {
                // A heading without an outline level counts as level 1.
                auto v = attribute(c, "outline-level").value_or("1");
                level = v.size() == 1 && v[0] >= '1' && v[0] <= '6' ? v[0] - '0' : 1;
            }
            out.push_back(Block{std::string(trimmed), level});
        } else {
            odtBlocks(c, out, depth + 1);
        }
    }
}

}  // namespace

Result<Manuscript> readDocx(std::string_view bytes, const Limits& limits) {
    auto zip = TRY(ZipReader::open(bytes, limits));
    if (!zip.has("word/document.xml")) return fail("not a DOCX document: word/document.xml is missing");
    auto doc = TRY(parseXml(TRY(zip.read("word/document.xml")), "word/document.xml"));
    auto styles = docxHeadingStyles(zip);
    std::vector<Block> blocks;
    auto* body = findElement(xmlDocGetRootElement(doc.get()), "body");
    // Finds nested paragraphs as well, which is why docxWords stops at an inner "p"; otherwise
    // text box words would appear twice. A missing body gives an empty list here and ends in the
    // "no text" error.
    for (auto* p : findElements(body, "p")) {
        std::string raw;
        docxWords(p, raw, 0);
        std::string t;
        // White space is collapsed after the runs are joined, because a word or a space may be
        // split between two runs.
        appendWords(t, raw);
        auto trimmed = text::trim(t);
        if (trimmed.empty()) continue;
        int level = 0;
        for (auto* c = p->children; c; c = c->next) {
            if (localName(c) != "pPr") continue;
            if (auto* style = findElement(c, "pStyle"))
                if (auto it = styles.find(attribute(style, "val").value_or("")); it != styles.end()) level = it->second;
            // An outline level on the paragraph itself is used only when its style gave no level.
            if (auto* outline = findElement(c, "outlineLvl"); outline && level == 0) {
                auto v = attribute(outline, "val").value_or("");
                if (v.size() == 1 && v[0] >= '0' && v[0] <= '5') level = v[0] - '0' + 1;
            }
        }
        blocks.push_back(Block{std::string(trimmed), level});
    }
    auto m = fromBlocks(std::move(blocks));
    if (m.Chapters.empty()) return fail("the document holds no text");
    return m;
}

Result<Manuscript> readOdt(std::string_view bytes, const Limits& limits) {
    auto zip = TRY(ZipReader::open(bytes, limits));
    if (!zip.has("content.xml")) return fail("not an ODT document: content.xml is missing");
    auto doc = TRY(parseXml(TRY(zip.read("content.xml")), "content.xml"));
    std::vector<Block> blocks;
    auto* body = findElement(xmlDocGetRootElement(doc.get()), "text");
    // odtBlocks reads its node's children at once, so a missing body has to be stopped here.
    if (body) odtBlocks(body, blocks, 0);
    auto m = fromBlocks(std::move(blocks));
    if (m.Chapters.empty()) return fail("the document holds no text");
    return m;
}

Result<Manuscript> readHtml(std::string_view bytes) {
    auto doc = TRY(parseHtml(bytes, "the page"));
    auto* root = xmlDocGetRootElement(doc.get());
    std::vector<Block> blocks;
    // Without anchors there is nothing to split at, so the blocks come back in reading order and
    // fromBlocks alone decides on chapters.
    for (auto& seg : htmlBlocks(root))
        for (auto& b : seg.Blocks) blocks.push_back(std::move(b));
    auto m = fromBlocks(std::move(blocks));
    // A title taken from the headings wins; the page's title element is the fallback.
    if (m.Title.empty())
        if (auto* title = findElement(root, "title")) m.Title = textOf(title);
    if (m.Chapters.empty()) return fail("the page holds no text");
    return m;
}

}  // namespace orvane::books
