#pragma once
// Manuscripts read into chapters of paragraphs. Pure: the bytes of one file in, a Manuscript
// out; nothing here touches the disk, the network or the database. Every input is treated as
// untrusted (an EPUB or a DOCX is a zip from anywhere): sizes are bounded before anything is
// inflated, XML is parsed without entity expansion, DTDs or network access, and archive
// member names are only looked up, never used as paths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::books {

struct Chapter {
    std::string Title;
    std::vector<std::string> Paragraphs;
};

struct CoverImage {
    std::string MediaType;  // "image/jpeg", "image/png", ...
    std::string Bytes;
};

struct Manuscript {
    std::string Title;
    std::string Author;
    std::string Language;
    std::optional<long long> Year;
    std::string Description;
    std::vector<Chapter> Chapters;
    std::optional<CoverImage> Cover;
    // What was left out and why (a spine item that is missing, an oversized image, ...).
    std::vector<std::string> Warnings;
};

struct Limits {
    std::size_t MaxInput = 256u << 20;  // the file as given
    std::size_t MaxMember = 32u << 20;  // one archive member, inflated
    std::size_t MaxTotal = 256u << 20;  // every member read, inflated
    std::size_t MaxMembers = 20000;     // entries in the archive's directory
    std::size_t MaxCover = 16u << 20;   // the cover image
};

enum class Format { epub, text, markdown, html, docx, odt };

// By the file name's extension (case-insensitive): .epub, .txt, .md/.markdown, .html/.htm/.xhtml,
// .docx, .odt; anything else is "unsupported manuscript: NAME".
Result<Format> formatOf(std::string_view fileName);

Result<Manuscript> readManuscript(Format format, std::string_view bytes, const Limits& limits = {});

Result<Manuscript> readEpub(std::string_view bytes, const Limits& limits = {});
Result<Manuscript> readDocx(std::string_view bytes, const Limits& limits = {});
Result<Manuscript> readOdt(std::string_view bytes, const Limits& limits = {});
Result<Manuscript> readHtml(std::string_view bytes);
// Plain text and Markdown: chapters begin at a heading on a line of its own ("# Title",
// "Chapter 12", "CHAPTER TWELVE", "Part One"); text before the first heading is a chapter of its
// own when it is not blank. Markdown's emphasis, links and images are reduced to their words.
Manuscript readText(std::string_view text, bool markdown);

// Paragraphs joined the way chapters store them: separated by one blank line.
std::string joinParagraphs(const std::vector<std::string>& paragraphs);
// The reverse: blocks of text between blank lines, each with its lines joined by one space
// and its white space collapsed.
std::vector<std::string> splitParagraphs(std::string_view text);

}  // namespace orvane::books
