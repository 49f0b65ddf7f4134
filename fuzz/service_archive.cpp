// Archive extraction into a fresh folder, by both readers: the bundle extractor (zip and
// tar.gz) and the backup's unzip. After any input nothing exists outside the destination (the
// walk covers its parent and a sibling folder that links in the archives point at), and inside it
// there are only folders and regular files with one name each: no link was made or followed.
//
// Input: one selector byte (0 bundle zip, 1 bundle tar.gz, 2 backup zip), then the archive. The
// tar case is gzip-compressed here so that the fuzzer mutates the tar itself.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "installer/extract.h"
#include "service/backup_archive.h"

namespace {

namespace fs = std::filesystem;
using orvane::fuzz::violated;

std::string gBase;  // holds the archive, work/ (the parent) and outside/
std::string gWork, gDest, gOutside;

struct Entry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string data;  // file content, or the link target
    mode_t perm = 0644;
};

std::string makeArchive(bool zip, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    if (zip) archive_write_set_format_zip(a);
    else archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(1 << 16);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_perm(ae, e.perm);
        if (e.type == 0) {
            archive_entry_set_filetype(ae, AE_IFREG);
            archive_entry_set_hardlink(ae, e.data.c_str());
        } else {
            archive_entry_set_filetype(ae, e.type);
        }
        if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.data.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
        bool hasData = e.type == AE_IFREG;
        archive_entry_set_size(ae, hasData ? la_int64_t(e.data.size()) : 0);
        archive_write_header(a, ae);
        if (hasData) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

std::vector<std::string> seeds() {
    const std::vector<std::vector<Entry>> sets = {
        {{"python/", AE_IFDIR, "", 0755}, {"python/bin/python3", AE_IFREG, "#!/bin/sh\n", 0755}, {"README", AE_IFREG, "hi"}},
        {{"../escape.txt", AE_IFREG, "x"}},
        {{"a/../../escape.txt", AE_IFREG, "x"}},
        {{"/tmp/orvane-absolute.txt", AE_IFREG, "x"}},
        {{"..\\escape.txt", AE_IFREG, "x"}, {"dir\\file.txt", AE_IFREG, "y"}},
        {{"ln", AE_IFLNK, "../../outside"}, {"ln/planted.txt", AE_IFREG, "x"}},
        {{"abs", AE_IFLNK, "/tmp"}, {"abs/planted.txt", AE_IFREG, "x"}},
        {{"t.txt", AE_IFREG, "x"}, {"hard", 0, "t.txt"}, {"hard2", 0, "../../outside/h"}},
        {{"dev", AE_IFCHR, ""}, {"fifo", AE_IFIFO, ""}},
        {{"ro/", AE_IFDIR, "", 0500}, {"ro/f.txt", AE_IFREG, "x", 0}},
        {{"./", AE_IFDIR, ""}, {".", AE_IFREG, "x"}},
        {{"", AE_IFREG, "x"}},
    };
    std::vector<std::string> out;
    for (const auto& entries : sets) {
        out.push_back('\0' + makeArchive(true, entries));
        out.push_back('\1' + makeArchive(false, entries));
        out.push_back('\2' + makeArchive(true, entries));
    }
    return out;
}

void writeGzip(const std::string& path, std::string_view bytes) {
    gzFile f = gzopen(path.c_str(), "wb1");
    if (!f) violated("gzopen", path);
    if (!bytes.empty() && gzwrite(f, bytes.data(), unsigned(bytes.size())) != int(bytes.size())) violated("gzwrite", path);
    gzclose(f);
}

void checkTree(const std::string& archive) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(gBase, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        if (p == archive || p == gWork || p == gDest || p == gOutside) continue;
        if (!p.starts_with(gDest + "/")) violated("a file outside the destination", p);
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) violated("lstat", p);
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) violated("neither a folder nor a regular file", p);
        if (st.st_nlink != 1) violated("a file with another name", p);
    }
    if (ec) violated("walk", ec.message());
    // The seeds' absolute names and links point here.
    for (const char* p : {"/tmp/orvane-absolute.txt", "/tmp/planted.txt"})
        if (fs::exists(fs::symlink_status(p))) violated("a file written through an absolute name", p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::writeSeedsIfAsked(seeds());
    gBase = orvane::fuzz::scratchFolder("archive");
    gWork = gBase + "/work";
    gDest = gWork + "/dest";
    gOutside = gBase + "/outside";
    fs::create_directories(gWork);
    fs::create_directories(gOutside);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 3;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string archive = gBase + (kind == 1 ? "/in.tar.gz" : "/in.zip");
    if (kind == 1) writeGzip(archive, bytes);
    else orvane::fuzz::writeFile(archive, bytes);
    fs::create_directory(gDest);

    if (kind == 2) (void)orvane::service::unzip(archive, gDest);
    else (void)orvane::installer::ExtractArchive(archive, gDest);

    checkTree(archive);
    std::error_code ec;
    fs::remove_all(gDest, ec);
    fs::remove(archive, ec);
    if (ec) violated("clean up", ec.message());
    return 0;
}
