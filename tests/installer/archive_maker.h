/*
 * Turns a list of items into one archive file, written in list order, with the format picked from
 * the end of the path. Duplicate names and names such as ../x are passed on as given, which lets
 * tests build awkward archives. Failure to open the file or write a header throws.
 */
#pragma once
// Builds zip and tar.gz archives for tests with libarchive's writer, so no binary fixture is
// kept in the tree.

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

struct ArchiveItem {
    enum Kind { file, dir, symlink, hardlink };
    std::string name;
    std::string data;  // file content, or the link target
    Kind kind = file;
    int mode = 0644;
};

inline void makeArchive(const std::string& path, const std::vector<ArchiveItem>& items) {
    archive* a = archive_write_new();
    // The match is exact and case-sensitive; a path with another ending becomes a gzipped tar.
    bool zip = path.size() >= 4 && path.compare(path.size() - 4, 4, ".zip") == 0;
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("open archive: ") + archive_error_string(a));
    }
    for (const auto& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (item.kind) {
            case ArchiveItem::file:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size goes into the header, so it must be set before archive_write_header.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case ArchiveItem::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.data.c_str());
                break;
            case ArchiveItem::hardlink:
                // A hard link is a regular entry that names an earlier one and carries no content
                // of its own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.data.c_str());
                break;
        }
        archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
        if (archive_write_header(a, e) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("write header: ") + archive_error_string(a));
        }
        // For links, data holds the target, so it must not be written as content.
        if (item.kind == ArchiveItem::file && !item.data.empty()) {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(e);
    }
    // Closing writes the format's trailer, without which the archive is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace orvane::testing
