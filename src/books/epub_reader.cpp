#include "books/manuscript.h"

namespace orvane::books {

Result<Manuscript> readEpub(std::string_view, const Limits&) { return fail("EPUB import is not available yet"); }
Result<Manuscript> readDocx(std::string_view, const Limits&) { return fail("DOCX import is not available yet"); }
Result<Manuscript> readOdt(std::string_view, const Limits&) { return fail("ODT import is not available yet"); }
Result<Manuscript> readHtml(std::string_view) { return fail("HTML import is not available yet"); }

}  // namespace orvane::books
