#pragma once
// The zip side of project backups: packing a project folder and unpacking an archive into a
// folder without letting any entry land outside it.

#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::service {

// One Deflate entry per regular file under folder (lexical walk, names relative to folder with
// the platform's separator, no folder entries). Symbolic links are not followed: their targets
// may lie outside the project. The archive file itself is never taken in, so it may be chosen
// inside folder. A failed archive is removed rather than left half-written.
Status zipFolder(const std::string& folder, const std::string& archivePath);

// Unpacks every entry of the zip archive under dest; slash and backslash both separate folder
// names. An entry that would resolve outside dest fails with "illegal file path: <name>". Only
// folders and regular files are ever created.
Status unzip(const std::string& archivePath, const std::string& dest);

// Regular files under root in lexical walk order, as full paths.
Result<std::vector<std::string>> walkFiles(const std::string& root);

// Copies a tree (folders 0777, files 0666 before the umask); symbolic links are skipped.
Status copyTree(const std::string& from, const std::string& to);

}  // namespace orvane::service
