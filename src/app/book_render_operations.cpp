#include <filesystem>

#include "app/app.h"
#include "service/book_export.h"

namespace orvane {

void bindBookRenderOperations(App& app, shell::Bindings& b) {
    b.bind("RenderBook", [&app](std::string bookID, std::vector<std::string> chapterIDs) {
        return app.services.bookRender.RenderBook(bookID, chapterIDs);
    });
    b.bind("GetBookReport", [&app](std::string bookID) -> Result<nlohmann::json> {
        return nlohmann::json(TRY(app.services.bookExport.GetBookReport(app.context(), bookID)));
    });
    // An M4B is one file (a save dialog); chapter files go into a folder of the book's name where
    // the save dialog points. Null when the dialog is cancelled.
    b.bind("ExportBook", [&app](std::string bookID, nlohmann::json options) -> Result<nlohmann::json> {
        const auto opts = TRY(service::parseExportOptions(options));
        const auto book = TRY(app.services.bookService.GetBook(bookID));
        const bool m4b = opts.Format == "m4b";
        const std::string safeTitle = service::chapterFileName(0, 1, book.Title, "x");
        // "00 - Title.x" without its number and extension: the book's name made safe.
        const std::string name = safeTitle.substr(5, safeTitle.size() - 7);
        shell::DialogOptions dialog{
            .title = m4b ? "Export Audiobook" : "Export Chapters (a folder of this name is made)",
            .defaultFilename = m4b ? name + ".m4b" : name,
            .filters = {}};
        if (m4b) dialog.filters = {{"M4B Audiobook", "*.m4b"}};
        auto path = TRY(app.shell.dialogs().saveFile(dialog));
        if (path.empty()) return nlohmann::json(nullptr);
        if (m4b && std::filesystem::path(path).extension() != ".m4b") path += ".m4b";
        auto report = TRY(app.services.bookExport.ExportBook(
            app.context(), bookID, opts, path, [&app, &bookID](int done, int total, const std::string& stage) {
                app.shell.Emit("book_export_progress",
                               {{"book_id", bookID}, {"done", done}, {"total", total}, {"stage", stage}});
            }));
        return nlohmann::json(report);
    });
}

}  // namespace orvane
