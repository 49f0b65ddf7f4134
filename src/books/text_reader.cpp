#include "books/manuscript.h"

namespace orvane::books {

std::vector<std::string> splitParagraphs(std::string_view) { return {}; }
Manuscript readText(std::string_view, bool) { return {}; }

}  // namespace orvane::books
