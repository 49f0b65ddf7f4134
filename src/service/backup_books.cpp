/*
 * Carries the files that books keep outside the project folder through an export and an import. On
 * export, stageBookFiles copies them into a staging folder that the zip then takes in, and
 * removeStaged drops it afterwards. On import, checkBookRows runs inside the transaction and
 * already points covers at the books root, while the files still lie in the new project folder;
 * restoreBookFiles moves them once the rows are committed. Both directions use the book id as a
 * folder name, hence the repeated isSingleFolderName check.
 */
#include "service/backup_books.h"

#include <filesystem>

#include <fmt/format.h>

#include "service/book_service.h"
#include "system/environment.h"
#include "system/files.h"
#include "system/workspace.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

bool inside(const std::string& folder, const std::string& path) {
    auto rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

Status unreadable(const std::string& what) { return failf("unreadable book row in backup: {}", what); }

}  // namespace

Result<std::string> stageBookFiles(db::Database& db, const std::string& booksRoot, const std::string& projectID,
                                   const std::string& folder) {
    const std::string staged = joinPath(folder, kBackupBooksFolder);
    auto rows = TRY(db.query("SELECT id, cover_path FROM books WHERE project_id = ?", {projectID}));
    for (const auto& r : rows) {
        const std::string id = TRY(r.text(0));
        // Such an id could steer the copy out of the staging folder, so its book gets no files
        // here, and the export goes on.
        if (!isSingleFolderName(id)) continue;
        const std::string dest = joinPath(staged, id);
        if (auto ec = files::createFolders(dest, 0755); ec) return failf("create {}: {}", dest, ec.message());
        // Only the file name survives, and checkBookRows looks the copy up by that name. A cover
        // whose file is gone is passed over.
        if (auto cover = r.text(1); cover && !cover->empty() && fs::is_regular_file(*cover))
            TRY(files::copyFile(*cover, joinPath(dest, fs::path(*cover).filename().string())));
        // The cover needed no root because its row holds the path; the voice folder is found only
        // through booksRoot.
        if (booksRoot.empty()) continue;
        const std::string voice = joinPath(booksRoot, id, "voice");
        std::error_code ec;
        if (fs::is_directory(voice, ec)) TRY(files::copyTree(voice, joinPath(dest, "voice")));
    }
    return staged;
}

void removeStaged(const std::string& staged) {
    std::error_code ec;
    fs::remove_all(staged, ec);
}

Status checkBookRows(db::Conn& c, const std::string& projectID, const std::string& oldPath, const std::string& newPath,
                     const std::string& booksRoot) {
    // Must come before the inside() check below, which would refuse paths that still name the old
    // folder.
    TRY(
        c.exec("UPDATE book_chapters SET rendered_path = REPLACE(rendered_path, ?, ?) "
               "WHERE book_id IN (SELECT id FROM books WHERE project_id = ?)",
               {oldPath, newPath, projectID}));
    auto books = TRY(
        c.query("SELECT id, title, author, narrator, description, language, voice, cover_path, typeof(year) FROM books "
                "WHERE project_id = ?",
                {projectID}));
    for (const auto& b : books) {
        const std::string id = TRY(b.text(0));
        if (!isSingleFolderName(id)) return unreadable(fmt::format("book id {:?}", id));
        for (int col = 1; col <= 5; ++col)
            if (!b.text(col)) return unreadable(fmt::format("book {}: a text column is not text", id));
        const std::string yearType = TRY(b.text(8));
        // SQLite keeps a text such as 'abc' as text even in an integer column, so the stored type
        // is tested, not the declared one.
        if (yearType != "integer" && yearType != "null") return unreadable(fmt::format("book {}: year", id));
        const std::string dir = joinPath(booksRoot, id);
        if (auto voice = b.text(6); voice && !voice->empty())
            if (auto v = readBookVoice(*voice, dir); !v)
                return unreadable(fmt::format("book {}: {}", id, v.error().message()));
        // The cover is the copy the archive carried, put back under the books root; none else.
        std::optional<std::string> cover;
        if (auto stored = b.text(7); stored && !stored->empty()) {
            // For book b1, a stored /old/b1/front.jpg becomes front.jpg under the new b1 folder,
            // provided .books/b1/front.jpg was unpacked.
            const std::string name = fs::path(*stored).filename().string();
            if (isSingleFolderName(name) && fs::is_regular_file(joinPath(newPath, kBackupBooksFolder, id, name)))
                cover = joinPath(dir, name);
        }
        // Runs without a cover too, so that the exporting machine's path never stays in the row.
        TRY(c.exec("UPDATE books SET cover_path = ? WHERE id = ?", {cover, id}));
    }
    auto chapters = TRY(
        c.query("SELECT c.id, c.title, c.text, c.voice, c.rendered_path, typeof(c.duration), typeof(c.skip), "
                "typeof(c.position), b.id FROM book_chapters c JOIN books b ON b.id = c.book_id WHERE b.project_id = ?",
                {projectID}));
    for (const auto& ch : chapters) {
        const std::string id = TRY(ch.text(0));
        if (!ch.text(1) || !ch.text(2)) return unreadable(fmt::format("chapter {}: its title or text", id));
        const std::string duration = TRY(ch.text(5)), skip = TRY(ch.text(6)), position = TRY(ch.text(7));
        if ((duration != "real" && duration != "integer" && duration != "null") || skip != "integer" ||
            position != "integer")
            return unreadable(fmt::format("chapter {}: a number column", id));
        // Column 8 is the book's id, which the loop above has already accepted as a folder name.
        if (auto voice = ch.text(3); voice && !voice->empty())
            if (auto v = readBookVoice(*voice, joinPath(booksRoot, TRY(ch.text(8)))); !v)
                return unreadable(fmt::format("chapter {}: {}", id, v.error().message()));
        if (auto path = ch.text(4); path && !path->empty() && !inside(newPath, *path))
            return failf("file path outside the project folder: {}", *path);
    }
    return {};
}

Status restoreBookFiles(const std::string& projectFolder, const std::string& booksRoot) {
    const std::string staged = joinPath(projectFolder, kBackupBooksFolder);
    std::error_code ec;
    if (!fs::is_directory(staged, ec)) return {};
    if (booksRoot.empty()) {
        removeStaged(staged);
        return {};
    }
    for (const auto& e : fs::directory_iterator(staged, ec)) {
        const std::string id = e.path().filename().string();
        if (!isSingleFolderName(id) || !e.is_directory()) continue;
        const std::string dest = joinPath(booksRoot, id);
        // Creates the root but not dest: the rename needs an existing parent and would fail on a
        // filled dest.
        if (auto made = files::createFolders(booksRoot, 0755); made)
            return failf("create {}: {}", booksRoot, made.message());
        fs::rename(e.path(), dest, ec);
        if (ec) TRY(files::copyTree(e.path().string(), dest));  // across file systems
    }
    // Clears what copyTree left behind and the entries skipped above.
    removeStaged(staged);
    return {};
}

}  // namespace orvane::service
