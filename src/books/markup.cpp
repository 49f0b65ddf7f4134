/*
 * Parses XML and HTML with libxml2 and turns the tree into text for the book readers. parseXml and
 * parseHtml return an owning document; the element searches return plain pointers into it, which
 * are valid only while that document lives. Names are compared without their namespace prefix
 * throughout. htmlBlocks runs a BlockWalker over the body, which gathers inline text into one
 * paragraph, closes it at block boundaries and starts a new segment at each requested anchor.
 */
#include "books/markup.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/text.h"

namespace orvane::books {

namespace {

// libxml2 uses null for absent content, and a string_view must not be built from a null pointer.
std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// Matches whole words in a space-separated list, so "footnote" is not found in "footnotes".
// Repeated spaces give empty pieces that match no word.
bool hasWord(std::string_view list, std::string_view word) {
    std::size_t i = 0;
    while (i < list.size()) {
        auto j = list.find(' ', i);
        if (j == std::string_view::npos) j = list.size();
        if (list.substr(i, j - i) == word) return true;
        i = j + 1;
    }
    return false;
}

// Text into a paragraph with white space collapsed; a no-break space counts as white space.
void appendText(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool space = text::isSpace(c);
        // U+00A0 is the two bytes C2 A0 in UTF-8; the second is skipped so that it does not end up
        // in the text alone.
        if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            space = true;
            ++i;
        }
        if (space) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
}

// Deeper nesting than this is no book's layout; the walks stop there so that a crafted
// document cannot exhaust the stack.
constexpr int kMaxDepth = 200;

// Gathers the text below n without regard to blocks or skipped elements, so it also works on
// elements the walker passes over, such as title.
void collectText(const xmlNode* n, std::string& out, int depth = 0) {
    if (depth > kMaxDepth) return;
    for (auto* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            appendText(out, sv(c->content));
        else if (c->type == XML_ELEMENT_NODE)
            collectText(c, out, depth + 1);
    }
}

// Elements dropped with everything in them. "rt" and "rp" hold the reading aids of ruby text,
// which would otherwise repeat the words they annotate.
constexpr std::array<std::string_view, 22> kSkipped = {
    "script", "style", "head",  "title",  "img", "svg",    "math",  "noscript", "template", "iframe", "object",
    "embed",  "audio", "video", "canvas", "map", "button", "input", "select",   "textarea", "rt",     "rp"};

// Elements that end the current paragraph both where they open and where they close; others are
// inline and their text runs on.
constexpr std::array<std::string_view, 32> kBlocks = {
    "p",     "div",  "h1",      "h2", "h3",    "h4",      "h5",         "h6",      "li",      "blockquote", "pre",
    "dd",    "dt",   "td",      "th", "tr",    "caption", "figcaption", "section", "article", "header",     "footer",
    "aside", "main", "address", "hr", "table", "ul",      "ol",         "dl",      "figure",  "body"};

bool isBlock(std::string_view name) { return std::ranges::find(kBlocks, name) != kBlocks.end(); }

// Notes are read nowhere in the middle of a chapter: their references are marks for the eye, and
// the notes themselves are left out rather than read between two paragraphs.
bool isNoteOrReference(const xmlNode* n, std::string_view name) {
    // attribute ignores prefixes, so this reads "epub:type" as well as "type".
    auto type = attribute(n, "type").value_or("");
    auto role = attribute(n, "role").value_or("");
    for (std::string_view w : {"noteref", "footnote", "endnote", "rearnote", "footnotes", "endnotes", "rearnotes"})
        if (hasWord(type, w)) return true;
    for (std::string_view w : {"doc-noteref", "doc-footnote", "doc-endnote", "doc-endnotes"})
        if (hasWord(role, w)) return true;
    if (name == "a") {
        auto href = attribute(n, "href").value_or("");
        if (href.find('#') == std::string::npos) return false;
        // A link whose words are a mark ("1", "[12]", "*", "†") rather than prose.
        std::string t;
        collectText(n, t);
        auto mark = text::trim(t);
        // The size is in bytes: "[12]" has four and "†" three. A longer text is taken as prose and
        // kept.
        if (mark.empty() || mark.size() > 6) return false;
        return std::ranges::all_of(mark, [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (c >= '0' && c <= '9') || std::string_view("[]()*").find(c) != std::string_view::npos || u >= 0x80;
        });
    }
    if (name == "sup") {
        // A superscript that is only a link is a note mark.
        for (auto* c = n->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE && !text::trim(sv(c->content)).empty()) return false;
            if (c->type == XML_ELEMENT_NODE && localName(c) != "a") return false;
        }
        // Reaching this point means nothing but links and blank text was found; an empty
        // superscript has no link and is not a note. The cast is harmless, as findElement only
        // reads the tree.
        return findElement(const_cast<xmlNode*>(n), "a") != nullptr;
    }
    return false;
}

// Walks a page once: call walk, then finish, which moves the segments out and leaves the walker
// spent. Text collects in para_ until flush turns it into a block of the last segment.
class BlockWalker {
public:
    // Starts with a segment that has no anchor, for the text before the first one. This also keeps
    // segments_.back() valid in flush.
    explicit BlockWalker(const std::set<std::string>& anchors) : anchors_(anchors) { segments_.emplace_back(); }

    void walk(const xmlNode* n) {
        if (depth_ > kMaxDepth) return;
        for (auto* c = n->children; c; c = c->next) {
            switch (c->type) {
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    appendText(para_, sv(c->content));
                    break;
                case XML_ELEMENT_NODE:
                    element(c);
                    break;
                default:
                    // Comments, processing instructions, and entity references, which are
                    // never expanded.
                    break;
            }
        }
    }

    std::vector<Segment> finish() {
        flush();
        // An unanchored segment without text is dropped, while an anchored one is kept so that the
        // caller can see its anchor was found.
        std::erase_if(segments_, [](const Segment& s) { return s.Blocks.empty() && !s.Anchor; });
        return std::move(segments_);
    }

private:
    void element(const xmlNode* n) {
        auto name = localName(n);
        if (std::ranges::find(kSkipped, name) != kSkipped.end() || name == "nav") return;
        if (isNoteOrReference(n, name)) return;
        // The paragraph is closed first, so text before the anchor stays in the earlier segment.
        if (auto id = attribute(n, "id"); id && anchors_.contains(*id)) {
            flush();
            segments_.push_back(Segment{*id, {}});
        }
        if (name == "br") {
            appendText(para_, " ");
            return;
        }
        bool block = isBlock(name);
        int heading = name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' ? name[1] - '0' : 0;
        // Loose text around a block becomes paragraphs of its own: "<div>One<p>Two</p>Three</div>"
        // gives three blocks.
        if (block) flush();
        // Must come after the flush above, which resets heading_ to 0; the flush after the
        // children then stores the level with the heading's text.
        if (heading) heading_ = heading;
        ++depth_;
        walk(n);
        --depth_;
        if (block) flush();
    }

    void flush() {
        auto t = text::trim(para_);
        if (!t.empty()) segments_.back().Blocks.push_back(Block{std::string(t), heading_});
        para_.clear();
        heading_ = 0;
    }

    // A reference, so the caller's set must outlive the walker.
    const std::set<std::string>& anchors_;
    std::vector<Segment> segments_;
    std::string para_;
    int heading_ = 0;
    int depth_ = 0;
};

}  // namespace

Result<Doc> parseXml(std::string_view bytes, std::string_view what) {
    if (bytes.size() > INT_MAX) return failf("{} is too large", what);
    // Checked on the raw bytes, so entity declarations are refused before the parser can process
    // them.
    if (bytes.find("<!ENTITY") != std::string_view::npos)
        return failf("{} declares entities, which a book has no need of", what);
    // NONET forbids network access. NOCDATA merges CDATA sections into text nodes, which the DOCX
    // and ODT readers rely on. Entity substitution is not requested.
    Doc d(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
    if (!d || !xmlDocGetRootElement(d.get())) return failf("{} is not well-formed XML", what);
    return d;
}

Result<Doc> parseHtml(std::string_view bytes, std::string_view what) {
    if (bytes.size() > INT_MAX) return failf("{} is too large", what);
    // The encoding is fixed to UTF-8, whatever the page declares. RECOVER lets libxml2 build a
    // tree from malformed markup, so broken pages can still be read.
    Doc d(htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                         HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
    if (!d || !xmlDocGetRootElement(d.get())) return failf("{} cannot be read as HTML", what);
    return d;
}

// Gives an empty name for null and for nodes that are not elements, so callers can pass a child
// without checking its type. The view points into the node.
std::string_view localName(const xmlNode* n) {
    if (!n || n->type != XML_ELEMENT_NODE) return "";
    auto name = sv(n->name);
    // The HTML parser keeps a prefix in the name ("epub:switch").
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

// The first attribute with this local name, whatever its prefix: "val" finds "w:val". An attribute
// present but empty gives an empty string, an absent one nullopt.
std::optional<std::string> attribute(const xmlNode* n, std::string_view name) {
    if (!n || n->type != XML_ELEMENT_NODE) return std::nullopt;
    for (auto* a = n->properties; a; a = a->next) {
        auto an = sv(a->name);
        if (auto colon = an.find(':'); colon != std::string_view::npos) an.remove_prefix(colon + 1);
        if (an != name) continue;
        std::string v;
        for (auto* c = a->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE) v += sv(c->content);
        return v;
    }
    return std::nullopt;
}

xmlNode* findElement(xmlNode* n, std::string_view name) {
    auto all = findElements(n, name);
    return all.empty() ? nullptr : all.front();
}

// Searches n itself and everything below it, in document order. A null n gives an empty result, so
// calls can be chained on an element that may be missing. The explicit stack keeps deep documents
// from exhausting the call stack.
std::vector<xmlNode*> findElements(xmlNode* n, std::string_view name) {
    std::vector<xmlNode*> out;
    std::vector<xmlNode*> stack{n};
    while (!stack.empty()) {
        auto* cur = stack.back();
        stack.pop_back();
        if (!cur) continue;
        if (cur->type == XML_ELEMENT_NODE && localName(cur) == name) out.push_back(cur);
        std::vector<xmlNode*> kids;
        for (auto* c = cur->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) kids.push_back(c);
        // Pushed in reverse so that the first child is popped first, and its whole subtree is
        // visited before the next sibling.
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

// Accepts null and gives an empty string for it; otherwise the text comes back collapsed and
// trimmed.
std::string textOf(const xmlNode* n) {
    std::string out;
    if (n) collectText(n, out);
    return std::string(text::trim(out));
}

std::vector<Segment> htmlBlocks(xmlNode* root, const std::set<std::string>& anchors) {
    BlockWalker w(anchors);
    auto* body = findElement(root, "body");
    // Without a body element the walk starts at the root, where the skip list still keeps the head
    // out.
    w.walk(body ? body : root);
    return w.finish();
}

}  // namespace orvane::books
