#pragma once
// XML and HTML read with libxml2 for the manuscript readers, and the words of an HTML body as
// blocks of text.
//
// XML comes from untrusted archives: a document that declares entities is refused before it is
// parsed, so an exponential entity (the "billion laughs") costs nothing, and the parser never
// loads a DTD, substitutes entities or touches the network. HTML (and an EPUB's XHTML) goes
// through the HTML parser, which knows HTML's named entities and ignores declared ones.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "core/error.h"

namespace orvane::books {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Result<Doc> parseXml(std::string_view bytes, std::string_view what);
// Read as UTF-8 whatever the document claims: EPUB requires it, and a stray page is UTF-8 far
// more often than not.
Result<Doc> parseHtml(std::string_view bytes, std::string_view what);

// The node's local name (without a prefix), "" for what is not an element.
std::string_view localName(const xmlNode* n);
// An attribute by local name, whatever its namespace or prefix ("epub:type" is "type" and
// also matched as written).
std::optional<std::string> attribute(const xmlNode* n, std::string_view name);
// The first element below n (n included) with that local name, depth first.
xmlNode* findElement(xmlNode* n, std::string_view name);
// Every element below n with that local name, in document order.
std::vector<xmlNode*> findElements(xmlNode* n, std::string_view name);
// The text below n with white space collapsed; entity references are not followed.
std::string textOf(const xmlNode* n);

struct Block {
    std::string Text;
    int Heading = 0;  // 1 to 6 for h1 to h6; -1 for a paragraph styled as the document's title
};

// A run of blocks; Anchor is the id of the element where it begins, when that id was one of
// the anchors asked for (an EPUB's table of contents pointing into the middle of a file).
struct Segment {
    std::optional<std::string> Anchor;
    std::vector<Block> Blocks;
};

// The words of an HTML body as paragraphs: block elements end a paragraph; scripts, styles,
// images, navigation, footnote references and the notes themselves are left out.
std::vector<Segment> htmlBlocks(xmlNode* root, const std::set<std::string>& anchors = {});

}  // namespace orvane::books
