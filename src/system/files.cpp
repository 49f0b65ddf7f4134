/*
 * Reads, writes, copies and walks files and folders on both Windows and POSIX systems. The raw
 * helpers at the top hide the platform differences in opening, reading, syncing and renaming.
 * openRegular is the gate for content to be read: readFile and copyFile both go through it. walk
 * is the one tree traversal, on which copyTree and listFiles are built. No state is kept between
 * calls, but a failed raw open, read or write leaves its reason in errno, which has to be picked
 * up before another system call changes it.
 */
#include "system/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include "core/random.h"

namespace orvane::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

#ifdef _WIN32
int openReadRaw(const std::string& p) {
    int fd = -1;
    ::_sopen_s(&fd, p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    return fd;
}
int openWriteRaw(const std::string& p, unsigned mode, bool, bool exclusive) {
    int fd = -1;
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    ::_sopen_s(&fd, p.c_str(), flags, _SH_DENYNO, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
    return fd;
}
// Windows has no FIFOs to block on; a folder or device is still refused by the type check.
bool clearNonBlocking(int) { return true; }
long long readRaw(int fd, char* b, std::size_t n) { return ::_read(fd, b, static_cast<unsigned>(n)); }
long long writeRaw(int fd, const char* b, std::size_t n) { return ::_write(fd, b, static_cast<unsigned>(n)); }
int syncRaw(int fd) { return ::_commit(fd); }
int fileType(int fd, bool& dir, bool& regular, std::uint64_t& size) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return errno;
    dir = (st.st_mode & _S_IFDIR) != 0;
    regular = (st.st_mode & _S_IFREG) != 0;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}
int chmodRaw(int, unsigned) { return 0; }
int renameRaw(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.value() : 0;
}
void syncFolder(const std::string&) {}
#else
// O_NONBLOCK: open() on a FIFO without a writer would otherwise wait for ever.
int openReadRaw(const std::string& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
int openWriteRaw(const std::string& p, unsigned mode, bool noFollow, bool exclusive) {
    // exclusive makes an existing file an EEXIST failure; otherwise its content is emptied.
    // O_NOFOLLOW refuses a symbolic link in the last part of the path only. The mode applies to a
    // new file and is cut by the umask.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC) | (noFollow ? O_NOFOLLOW : 0);
    return ::open(p.c_str(), flags, static_cast<mode_t>(mode));
}
// openReadRaw sets O_NONBLOCK just to get past the open; it is removed so that later users of the
// descriptor get ordinary blocking reads. The other flags are kept by writing back what F_GETFL
// returned.
bool clearNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}
long long readRaw(int fd, char* b, std::size_t n) { return ::read(fd, b, n); }
long long writeRaw(int fd, const char* b, std::size_t n) { return ::write(fd, b, n); }
int syncRaw(int fd) { return ::fsync(fd); }
// Asks the descriptor, not the path, so the answer is about the file that was opened even if the
// name has since moved to another. Returns 0 or the errno value, ready for sysError.
int fileType(int fd, bool& dir, bool& regular, std::uint64_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    dir = S_ISDIR(st.st_mode);
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}
int chmodRaw(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int renameRaw(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
// Makes the rename itself durable; a folder that cannot be synced leaves the data synced anyway.
void syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort: the file's own data is already on disk
    ::close(fd);
}
#endif

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string parentOf(const std::string& path) {
    std::string dir = fs::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

Error sysError(std::string_view op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, std::generic_category().message(err));
}

Result<Fd> openRegular(const std::string& path) {
    Fd fd(openReadRaw(path));
    if (!fd.valid()) return fail(sysError("open", path, errno));
    bool dir = false, regular = false;
    std::uint64_t size = 0;
    if (int err = fileType(fd.get(), dir, regular, size)) return fail(sysError("stat", path, err));
    // POSIX lets a folder be opened for reading, so it gets this far and is refused here with the
    // error a read would give.
    if (dir) return fail(sysError("read", path, EISDIR));
    if (!regular) return failf("open {}: not a regular file", path);
    if (!clearNonBlocking(fd.get())) return fail(sysError("fcntl", path, errno));
    return fd;
}

Result<Fd> openWrite(const std::string& path, unsigned mode, bool noFollow) {
    Fd fd(openWriteRaw(path, mode, noFollow, false));
    if (!fd.valid()) return fail(sysError("open", path, errno));
    return fd;
}

Result<std::uint64_t> fileSize(int fd, const std::string& path) {
    bool dir = false, regular = false;
    std::uint64_t size = 0;
    if (int err = fileType(fd, dir, regular, size)) return fail(sysError("stat", path, err));
    return size;
}

Status readSome(int fd, char* buf, std::size_t n, std::size_t& got, const std::string& path) {
    for (;;) {
        long long r = readRaw(fd, buf, n);
        if (r >= 0) {
            // Zero bytes with success means end of file, and fewer than n is normal, so a caller
            // has to loop until got is 0.
            got = static_cast<std::size_t>(r);
            return {};
        }
        if (errno != EINTR) return fail(sysError("read", path, errno));
    }
}

Status writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n > 0) {
        long long w = writeRaw(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path, errno));
        }
        // A write may take only part: with n = 10 and 4 taken, the next round starts 4 bytes on
        // with 6 left.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
    Fd fd = TRY(openRegular(path));
    std::uint64_t size = TRY(fileSize(fd.get(), path));
    if (size > limit) return failf("{}: larger than {} bytes", path, limit);
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::vector<char> buf(kChunk);
    for (;;) {
        std::size_t got = 0;
        TRY(readSome(fd.get(), buf.data(), buf.size(), got, path));
        if (got == 0) break;
        // The file may grow between the size check and the read.
        if (out.size() + got > limit) return failf("{}: larger than {} bytes", path, limit);
        out.append(buf.data(), got);
    }
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        // The temporary file sits beside the target because a rename is atomic only within one
        // file system. Creation is exclusive, so an existing file is never overwritten; a name
        // already taken leads to another random one, up to eight tries.
        tmp = path + ".tmp-" + randomHex(6);
        fd = Fd(openWriteRaw(tmp, 0600, true, true));
        if (!fd.valid() && errno != EEXIST) return fail(sysError("open", tmp, errno));
    }
    if (!fd.valid()) return fail(sysError("open", tmp, EEXIST));
    auto written = [&]() -> Status {
        TRY(writeAll(fd.get(), data.data(), data.size(), tmp));
        // An explicit mode, not the umask's: the caller decides who may read the file.
        if (chmodRaw(fd.get(), mode) != 0) return fail(sysError("chmod", tmp, errno));
        // The data must reach the disk before the name points to it, or a crash could leave path
        // naming an incomplete file. The close comes before the rename because Windows can refuse
        // to rename an open file.
        if (syncRaw(fd.get()) != 0) return fail(sysError("sync", tmp, errno));
        TRY(fd.close(tmp));
        if (int err = renameRaw(tmp, path)) return fail(sysError("rename", path, err));
        return {};
    }();
    if (!written) {
        std::error_code ec;
        // The target was not replaced, so its old content stands; only the temporary file has to
        // go.
        fs::remove(tmp, ec);
        return written;
    }
    syncFolder(parentOf(path));
    return {};
}

Status copyFile(const std::string& from, const std::string& to, const CopyOptions& options) {
    Fd in = TRY(openRegular(from));
    // Must come before the target is opened: opening truncates, and copying a file onto itself
    // would empty it first.
    if (sameFile(from, to)) return {};
    Fd out(openWriteRaw(to, options.mode, options.noFollow, false));
    if (!out.valid()) return fail(sysError("open", to, errno));
    std::vector<char> buf(kChunk);
    for (;;) {
        std::size_t got = 0;
        TRY(readSome(in.get(), buf.data(), buf.size(), got, from));
        if (got == 0) break;
        TRY(writeAll(out.get(), buf.data(), got, to));
    }
    if (options.sync && syncRaw(out.get()) != 0) return fail(sysError("sync", to, errno));
    return out.close(to);
}

std::error_code createFolders(const std::string& dir, unsigned mode) {
    std::error_code ec;
    fs::path p = fs::path(dir).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" is "a/b"
    if (p.empty() || fs::is_directory(p, ec)) return {};
    // Parents first: for "a/b/c" the calls go down to "a" and the folders are made on the way
    // back. The root is its own parent, which ends the descent.
    if (fs::path parent = p.parent_path(); !parent.empty() && parent != p) {
        if (auto perr = createFolders(parent.string(), mode)) return perr;
    }
#ifdef _WIN32
    (void)mode;
    if (!fs::create_directory(p, ec) && !ec && !fs::is_directory(p, ec))
        return std::make_error_code(std::errc::not_a_directory);
    return ec;
#else
    if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        if (err == EEXIST) {
            // Another process may have made the folder after the check above; that is success. An
            // existing file of that name is not.
            if (fs::is_directory(p, ec)) return {};
            return std::make_error_code(std::errc::not_a_directory);
        }
        return {err, std::generic_category()};
    }
    // mkdir applies the umask; the folder gets the mode asked for.
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return {errno, std::generic_category()};
    return {};
#endif
}

Status copyTree(const std::string& from, const std::string& to) {
    return walk(from, [&](const Entry& e) -> Result<Visit> {
        // The root entry has rel "." and maps to the target root itself; "x/y" lands below it
        // under the same name. walk visits a folder before its contents, so the folder is there
        // when its files are copied.
        std::string target = e.rel == "." ? to : to + "/" + e.rel;
        if (e.dir) {
            if (auto ec = createFolders(target)) return fail(errorf("mkdir {}: {}", target, ec.message()));
            return Visit::descend;
        }
        // Links, FIFOs and devices are neither dir nor regular, so they are left out. On POSIX
        // systems noFollow keeps a link already lying at the target from redirecting the write.
        if (e.regular) TRY(copyFile(e.path, target, {.noFollow = true}));
        return Visit::descend;
    });
}

Status walk(const std::string& root, const std::function<Result<Visit>(const Entry&)>& visit) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is seen as a link and not
    // entered; one that points back to a parent cannot make the walk endless.
    auto rootStatus = fs::symlink_status(root, ec);
    if (ec) return fail(errorf("lstat {}: {}", root, ec.message()));
    std::function<Status(Entry)> step = [&](Entry e) -> Status {
        Visit what = TRY(visit(e));
        if (!e.dir || what == Visit::skip) return {};
        // The whole folder is listed before any child is visited, so visit may add or remove
        // entries without disturbing the iterator, and no folder stays open while the walk goes
        // deeper.
        std::vector<Entry> children;
        std::error_code iec;
        for (fs::directory_iterator it(e.path, iec), end; !iec && it != end; it.increment(iec)) {
            std::error_code sec;
            auto type = it->symlink_status(sec).type();
            std::string name = it->path().filename().string();
            children.push_back(Entry{e.path + "/" + name, e.rel == "." ? name : e.rel + "/" + name,
                                     type == fs::file_type::directory, type == fs::file_type::regular});
        }
        if (iec) return fail(errorf("open {}: {}", e.path, iec.message()));
        // The file system gives entries in no fixed order; sorting by name makes walks of the same
        // tree run alike.
        std::sort(children.begin(), children.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
        for (auto& c : children) TRY(step(std::move(c)));
        return {};
    };
    return step(
        Entry{root, ".", rootStatus.type() == fs::file_type::directory, rootStatus.type() == fs::file_type::regular});
}

Result<std::vector<std::string>> listFiles(const std::string& root) {
    std::vector<std::string> out;
    TRY(walk(root, [&](const Entry& e) -> Result<Visit> {
        // Each path starts with root as the caller wrote it, in walk's order. A root that is
        // itself a regular file gives a list of one.
        if (e.regular) out.push_back(e.path);
        return Visit::descend;
    }));
    return out;
}

}  // namespace orvane::files
