/*
 * Feeds manuscripts to the readers for EPUB, DOCX, ODT, plain text, Markdown and HTML and compares
 * the resulting titles, paragraphs and warnings. The archives are built in memory by the zip
 * helpers, so each test shows the exact markup it depends on. Most EPUB tests start from a fresh
 * copy of threeChapters() and change one aspect of it, so editing that layout affects several
 * tests at once. Damaged or oversized input is expected either to be refused with an error or to
 * be read with a warning, depending on whether the book itself can still be made out.
 */
#include "books/manuscript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testing.h"
#include "support/zip_bytes.h"

namespace orvane::books {
namespace {

using orvane::testing::epubBytes;
using orvane::testing::EpubChapter;
using orvane::testing::EpubLayout;
using orvane::testing::zipBytes;
using orvane::testing::ZipMember;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The eight-byte PNG signature and 64 filler bytes, not a picture that could be decoded. The test
// only checks that the cover comes back byte for byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01');

// One entry per chapter in reading order, so a single comparison checks number, order and names.
std::vector<std::string> titles(const Manuscript& m) {
    std::vector<std::string> out;
    for (const auto& c : m.Chapters) out.push_back(c.Title);
    return out;
}

// Three chapters whose spine order differs from their file names, titles in the navigation
// document that differ from their headings, and the things a reader must leave out.
EpubLayout threeChapters() {
    EpubLayout s;
    s.title = "The Salt Road";
    s.author = "Mara Quill";
    s.language = "en-GB";
    s.cover = kPng;
    // Each entry is file name, title in the contents, body. b.xhtml comes before a.xhtml, so
    // sorting by name would give the wrong order. The bodies mix what must vanish (script, image,
    // note references, the footnote aside) with what must stay: the ordinary link in c.xhtml keeps
    // its text, and the line break before "gate." becomes one space.
    s.chapters = {
        {"b.xhtml", "I. Departure",
         "<h1>One</h1><p>Tom &amp; Jerry left at dawn&#8212;early.</p>"
         "<script>document.write('never read')</script>"
         "<p>The road<a href=\"notes.xhtml#n1\" epub:type=\"noteref\">1</a> was long.<sup><a href=\"#n2\">2</a></sup></p>"
         "<p><img src=\"../images/cover.png\" alt=\"a map\"/>Inside <em>the</em>\n   gate.</p>"},
        {"a.xhtml", "II. The Inn",
         "<section><h2>Two</h2><div><p>First.</p><p>Second &lt;kept&gt;.</p></div>"
         "<aside epub:type=\"footnote\" id=\"n2\"><p>A note nobody reads aloud.</p></aside></section>"},
        {"c.xhtml", "III. Home", "<h1>Three</h1><p>See <a href=\"a.xhtml\">the inn</a> again.</p>"},
    };
    return s;
}

TEST(Epub, ReadsTitlesOrderMetadataCoverAndCleanText) {
    auto m = readEpub(epubBytes(threeChapters()));
    ASSERT_OK(m);
    EXPECT_EQ(m->Title, "The Salt Road");
    EXPECT_EQ(m->Author, "Mara Quill");
    EXPECT_EQ(m->Language, "en-GB");
    // threeChapters() sets no year, so this value comes from the EPUB helper and changes with it.
    EXPECT_EQ(m->Year, 2021);
    EXPECT_THAT(titles(*m), ElementsAre("I. Departure", "II. The Inn", "III. Home"));
    // The heading "One" stays as the first paragraph, since the chapter's title came from the
    // navigation. "road1" and the superscript 2 lose their note numbers, leaving "The road was
    // long."
    EXPECT_THAT(m->Chapters[0].Paragraphs,
                ElementsAre("One", "Tom & Jerry left at dawn\u2014early.", "The road was long.", "Inside the gate."));
    EXPECT_THAT(m->Chapters[1].Paragraphs, ElementsAre("Two", "First.", "Second <kept>."));
    EXPECT_THAT(m->Chapters[2].Paragraphs, ElementsAre("Three", "See the inn again."));
    ASSERT_TRUE(m->Cover);
    EXPECT_EQ(m->Cover->MediaType, "image/png");
    EXPECT_EQ(m->Cover->Bytes, kPng);
    EXPECT_TRUE(m->Warnings.empty());
}

// The chapters stay the same and only the kind of contents changes. The headings read "One",
// "Two", "Three" while the contents say "I. Departure" and so on, so the titles reveal which
// source was used.
TEST(Epub, ChapterTitlesComeFromTheNavigationElseTheNcxElseTheFirstHeading) {
    struct Case {
        const char* name;
        bool nav, ncx;
        std::vector<std::string> want;
    } cases[] = {
        {"nav", true, false, {"I. Departure", "II. The Inn", "III. Home"}},
        {"ncx", false, true, {"I. Departure", "II. The Inn", "III. Home"}},
        {"headings", false, false, {"One", "Two", "Three"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layout = threeChapters();
        layout.nav = c.nav;
        layout.ncx = c.ncx;
        auto m = readEpub(epubBytes(layout));
        ASSERT_OK(m);
        EXPECT_EQ(titles(*m), c.want);
    }
}

TEST(Epub, AFileTheContentsDoNotNameContinuesTheChapterBeforeIt) {
    EpubLayout s;
    // The empty title stands for a file the contents leave out. Its paragraph is added to
    // "Opening", so three files give two chapters.
    s.chapters = {{"1.xhtml", "Opening", "<p>Start.</p>"},
                  {"1b.xhtml", "", "<p>Still the opening.</p>"},
                  {"2.xhtml", "Second", "<p>Next.</p>"}};
    auto m = readEpub(epubBytes(s));
    ASSERT_OK(m);
    EXPECT_THAT(titles(*m), ElementsAre("Opening", "Second"));
    EXPECT_THAT(m->Chapters[0].Paragraphs, ElementsAre("Start.", "Still the opening."));
}

TEST(Epub, ContentsThatPointIntoAFileSplitItAtTheAnchors) {
    EpubLayout s;
    // Turns off the helper's own navigation so that the hand-written one below takes its place.
    // That one needs its manifest item with properties="nav", and its links are relative to
    // OEBPS/, where it lies, hence text/all.xhtml.
    s.nav = false;
    s.chapters = {{"all.xhtml", "", "<h1 id=\"x\">Alpha</h1><p>a</p><h1 id=\"y\">Beta</h1><p>b</p>"}};
    s.extra = {{"OEBPS/nav.xhtml",
                orvane::testing::xhtml("<nav epub:type=\"toc\"><ol><li><a href=\"text/all.xhtml#x\">First</a></li>"
                                       "<li><a href=\"text/all.xhtml#y\">Second</a></li></ol></nav>")}};
    s.extraManifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    auto m = readEpub(epubBytes(s));
    ASSERT_OK(m);
    // One file gives two chapters, cut where id "y" stands. The names are those of the links, not
    // the headings "Alpha" and "Beta".
    EXPECT_THAT(titles(*m), ElementsAre("First", "Second"));
    EXPECT_THAT(m->Chapters[1].Paragraphs, ElementsAre("Beta", "b"));
}

// The expansion of lol9 would be a thousand million "lol"s.
const std::string kLaughs =
    "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>";

TEST(Epub, HostileArchivesAreRefusedOrReadWithoutHarm) {
    // A chapter whose XHTML declares the entities: the HTML reader never expands them.
    auto laughingChapter = [] {
        // The file is added to the manifest and the spine, so the reader really has to open it; a
        // member that nothing refers to would prove nothing.
        auto s = threeChapters();
        s.extra = {{"OEBPS/text/lol.xhtml",
                    "<?xml version=\"1.0\"?>" + kLaughs + "<html><body><h1>Laughs</h1><p>&lol9;</p></body></html>"}};
        s.extraManifest = "<item id=\"lol\" href=\"text/lol.xhtml\" media-type=\"application/xhtml+xml\"/>";
        s.extraSpine = "<itemref idref=\"lol\"/>";
        return epubBytes(s);
    };
    // The same declarations in the package document, without which there is no book to read. This
    // one is expected to be refused, whereas a chapter with them is read.
    auto laughingPackage = [] {
        return zipBytes({{"META-INF/container.xml",
                          "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"p.opf\"/></rootfiles>"
                          "</container>"},
                         {"p.opf", "<?xml version=\"1.0\"?>" + kLaughs +
                                       "<package><metadata><title>&lol9;</title>"
                                       "</metadata><manifest/><spine/></package>"}});
    };
    // Three ways out of the book: climbing above the root, an absolute path and a web address. The
    // first is a real member of the archive holding the word "outside", so reading it would show
    // up in the paragraph check below.
    auto traversal = [] {
        auto s = threeChapters();
        s.extra = {{"../../evil.xhtml", orvane::testing::xhtml("<p>outside</p>")}};
        s.extraManifest =
            "<item id=\"evil\" href=\"../../evil.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"abs\" href=\"/etc/passwd\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"far\" href=\"http://example.invalid/x.xhtml\" media-type=\"application/xhtml+xml\"/>";
        s.extraSpine = "<itemref idref=\"evil\"/><itemref idref=\"abs\"/><itemref idref=\"far\"/>";
        return epubBytes(s);
    };
    // One member of a little over 3 MB, read with the 1 MB limit of small.
    auto hugeMember = [] {
        auto s = threeChapters();
        s.extra = {{"OEBPS/text/huge.xhtml", orvane::testing::xhtml("<p>" + std::string(3u << 20, 'a') + "</p>")}};
        s.extraManifest = "<item id=\"huge\" href=\"text/huge.xhtml\" media-type=\"application/xhtml+xml\"/>";
        s.extraSpine = "<itemref idref=\"huge\"/>";
        return epubBytes(s);
    };
    // Two kinds of gap: "ghost" has no manifest item, while "gone" has one whose file is not in
    // the archive. Neither may cost the book its other chapters.
    auto missingSpineItem = [] {
        auto s = threeChapters();
        s.extraSpine = "<itemref idref=\"ghost\"/>";
        s.extraManifest = "<item id=\"gone\" href=\"text/gone.xhtml\" media-type=\"application/xhtml+xml\"/>";
        s.extraSpine += "<itemref idref=\"gone\"/>";
        return epubBytes(s);
    };
    Limits small;
    small.MaxMember = 1u << 20;
    struct Case {
        const char* name;
        std::string bytes;
        Limits limits;
        const char* error;    // refused with this, or read when empty
        const char* warning;  // when read: a warning containing this
    } cases[] = {
        {"entities in a chapter", laughingChapter(), {}, "", ""},
        {"entities in the package", laughingPackage(), {}, "declares entities", ""},
        {"paths outside the book", traversal(), {}, "", "lies outside the book"},
        {"a member over the limit", hugeMember(), small, "", "larger than 1 MB"},
        {"a missing spine item", missingSpineItem(), {}, "", "does not hold"},
        {"not a zip", "PK\x03\x04 and then nothing", {}, "not a zip", ""},
        {"no container", zipBytes({{"mimetype", "application/epub+zip"}}), {}, "META-INF/container.xml is missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = readEpub(c.bytes, c.limits);
        // Looks at the first character: an empty error text means the archive must be read. A
        // refused one holds no manuscript, so the loop moves on before m is dereferenced.
        if (*c.error) {
            EXPECT_ERROR(m, c.error);
            continue;
        }
        ASSERT_OK(m);
        // The book's own chapters are read whatever else the archive holds.
        ASSERT_GE(m->Chapters.size(), 3u);
        EXPECT_EQ(m->Chapters[0].Title, "I. Departure");
        for (const auto& ch : m->Chapters)
            for (const auto& p : ch.Paragraphs) {
                // Either the expanded entities or the 3 MB member would make a paragraph far
                // longer than this; the book's own are well below it.
                EXPECT_LT(p.size(), 1000u);
                EXPECT_THAT(p, ::testing::Not(HasSubstr("outside")));
            }
        if (*c.warning) {
            std::string all;
            // Joined so that the expected words may stand in any of the warnings, whatever their
            // order.
            for (const auto& w : m->Warnings) all += w + "\n";
            EXPECT_THAT(all, HasSubstr(c.warning));
        }
    }
}

TEST(Epub, TheTotalOfWhatIsInflatedIsBounded) {
    auto s = threeChapters();
    // Each file holds 600 KB of text, well under the total on its own, but six make 3600 KB. Three
    // still fit into 2048 KB (1800), a fourth does not (2400), so the limit is reached partway
    // through the spine.
    for (int i = 0; i < 6; ++i) {
        auto name = "big" + std::to_string(i);
        s.extra.push_back(
            {"OEBPS/text/" + name + ".xhtml", orvane::testing::xhtml("<p>" + std::string(600u << 10, 'a') + "</p>")});
        s.extraManifest +=
            "<item id=\"" + name + "\" href=\"text/" + name + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        s.extraSpine += "<itemref idref=\"" + name + "\"/>";
    }
    Limits l;
    l.MaxTotal = 2u << 20;
    auto m = readEpub(epubBytes(s), l);
    ASSERT_OK(m);
    EXPECT_LT(m->Chapters.size(), 3u + 6u);
    // Looks at the last warning, so the notice about the total must not be followed by another
    // one.
    EXPECT_THAT(m->Warnings.back(), HasSubstr("add up to more than 2 MB"));
}

// An empty style leaves out the paragraph properties altogether. The text goes in as it is, so
// markup characters must already be escaped. xml:space="preserve" keeps the spaces of the blank
// paragraph used below.
std::string docxParagraph(const std::string& style, const std::string& text) {
    std::string p = "<w:p>";
    if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return p + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

TEST(Docx, HeadingStylesBreakChapters) {
    const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    // The id "Berschrift1" says nothing to the reader; only the style's name "heading 1" marks it
    // as a heading. Matching on ids would lose the chapters here.
    std::string styles =
        "<?xml version=\"1.0\"?><w:styles " + ns +
        "><w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Berschrift1\"><w:name w:val=\"heading 1\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/></w:style></w:styles>";
    // The second body paragraph is split over runs: "Split " and "runs", a tab and "join." give
    // "Split runs join.", with the tab as a space and the deleted text left out. The title
    // paragraph names the book without opening a chapter, and the blank one at the end is dropped.
    std::string body = docxParagraph("Title", "My Memoir") + docxParagraph("Berschrift1", "Childhood") +
                       docxParagraph("", "I was born.") +
                       "<w:p><w:r><w:t>Split </w:t></w:r><w:r><w:delText>gone</w:delText><w:t>runs</w:t><w:tab/>"
                       "<w:t>join.</w:t></w:r></w:p>" +
                       docxParagraph("Berschrift1", "Later") + docxParagraph("Quote", "Quoted words.") +
                       docxParagraph("", "   ");
    auto docx = zipBytes({{"[Content_Types].xml", "<Types/>"},
                          {"word/styles.xml", styles},
                          {"word/document.xml", "<?xml version=\"1.0\"?><w:document " + ns + "><w:body>" + body +
                                                    "</w:body></w:document>"}});
    auto m = readDocx(docx);
    ASSERT_OK(m);
    EXPECT_EQ(m->Title, "My Memoir");
    EXPECT_THAT(titles(*m), ElementsAre("Childhood", "Later"));
    EXPECT_THAT(m->Chapters[0].Paragraphs, ElementsAre("I was born.", "Split runs join."));
    EXPECT_THAT(m->Chapters[1].Paragraphs, ElementsAre("Quoted words."));
    EXPECT_ERROR(readDocx(zipBytes({{"word/other.xml", "<x/>"}})), "word/document.xml is missing");
}

TEST(Odt, HeadingsBreakChapters) {
    // ODF writes a space as the element text:s, so "One", the element and "two." must come out as
    // "One two."; skipping unknown elements would join the words.
    auto odt =
        zipBytes({{"mimetype", "application/vnd.oasis.opendocument.text"},
                  {"content.xml",
                   "<?xml version=\"1.0\"?><office:document-content "
                   "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                   "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
                   "<text:h text:outline-level=\"1\">Start</text:h><text:p>One<text:s/>two.</text:p>"
                   "<text:h text:outline-level=\"1\">End</text:h><text:p>Three.</text:p></office:text></office:body>"
                   "</office:document-content>"}});
    auto m = readOdt(odt);
    ASSERT_OK(m);
    EXPECT_THAT(titles(*m), ElementsAre("Start", "End"));
    EXPECT_THAT(m->Chapters[0].Paragraphs, ElementsAre("One two."));
}

// In Markdown a single level-one heading names the book and level two makes the chapters, but two
// level-one headings are chapters themselves. In plain text "Chapter 12" alone on its line is a
// heading and a line directly below joins it, as in "Chapter XII: The Storm", while "Chapter 3 was
// the best" runs on as prose. Words before the first heading form a chapter with an empty title.
TEST(Text, ChaptersBeginAtHeadingLines) {
    struct Case {
        const char* name;
        const char* text;
        bool markdown;
        std::vector<std::string> titles;
        // Only the beginning of the first chapter; paragraphs after these are not compared.
        std::vector<std::string> firstParagraphs;
    } cases[] = {
        {"markdown levels",
         "# Book\n\nIntro words.\n\n## One\n\nA *b* [link](http://x) ![img](y.png)\ncontinued.\n\n## Two\n\nC.\n",
         true,
         {"", "One", "Two"},
         {"Intro words."}},
        {"markdown level one",
         "# One\n\n- item one\n- item two\n\n---\n\n# Two\n\n> quoted\n",
         true,
         {"One", "Two"},
         {"item one item two"}},
        {"numbered",
         "Preface text.\n\nChapter 12\n\nWords here.\n\nCHAPTER TWELVE\n\nMore.\n",
         false,
         {"", "Chapter 12", "CHAPTER TWELVE"},
         {"Preface text."}},
        {"parts and subtitles",
         "Part One\n\nAll.\n\nChapter XII\nThe Storm\n\nRain.\n\nEpilogue\n\nEnd.\n",
         false,
         {"Part One", "Chapter XII: The Storm", "Epilogue"},
         {"All."}},
        {"prose mentioning chapters",
         "Chapter 3 was the best\nof them all, she said.\n\nChapter of accidents.\n",
         false,
         {""},
         {"Chapter 3 was the best of them all, she said."}},
        {"heading marks in plain text",
         "# One\n\nTom left at dawn.\n\n## Two\n\nThe inn was warm.\n",
         false,
         {"One", "Two"},
         {"Tom left at dawn."}},
        {"windows lines",
         "Chapter 1\r\n\r\nOne.\r\n\r\nChapter 2\r\n\r\nTwo.\r\n",
         false,
         {"Chapter 1", "Chapter 2"},
         {"One."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = readText(c.text, c.markdown);
        EXPECT_EQ(titles(m), c.titles);
        ASSERT_FALSE(m.Chapters.empty());
        // The shorter of the two lengths keeps the end iterator within the chapter. A chapter with
        // too few paragraphs gives a shorter vector and so still fails the comparison.
        EXPECT_EQ(std::vector<std::string>(m.Chapters[0].Paragraphs.begin(),
                                           m.Chapters[0].Paragraphs.begin() +
                                               std::min(m.Chapters[0].Paragraphs.size(), c.firstParagraphs.size())),
                  c.firstParagraphs);
    }
    // Without words before "## One" that chapter comes first, so its inline marks can be checked:
    // emphasis and link keep their text, the image goes, and the line break becomes a space.
    auto md = readText("# Book\n\n## One\n\nA *b* [link](http://x) ![img](y.png)\ncontinued.\n", true);
    EXPECT_EQ(md.Title, "Book");
    EXPECT_THAT(md.Chapters[0].Paragraphs, ElementsAre("A b link continued."));
}

// The non-breaking space and the br element both come out as ordinary spaces, and the contents of
// style and script are left out.
TEST(Html, HeadingsBreakChaptersAndTheTitleNamesTheBook) {
    auto m = readHtml(
        "<html><head><title>Page</title><style>h1{}</style></head><body><h1>One</h1><p>A&nbsp;b &eacute;</p>"
        "<h1>Two</h1><p>C<br>D</p><script>x()</script></body></html>");
    ASSERT_OK(m);
    EXPECT_EQ(m->Title, "Page");
    EXPECT_THAT(titles(*m), ElementsAre("One", "Two"));
    EXPECT_THAT(m->Chapters[0].Paragraphs, ElementsAre("A b \u00e9"));
    EXPECT_THAT(m->Chapters[1].Paragraphs, ElementsAre("C D"));
}

TEST(Formats, ByExtension) {
    // Upper case shows that the extension is compared without regard to case.
    EXPECT_EQ(formatOf("a.EPUB").value(), Format::epub);
    EXPECT_EQ(formatOf("notes.md").value(), Format::markdown);
    EXPECT_EQ(formatOf("x.docx").value(), Format::docx);
    EXPECT_ERROR(formatOf("x.pdf"), "unsupported manuscript: x.pdf");
}

}  // namespace
}  // namespace orvane::books
