// The upload route: a file dropped on the page in a browser has no path on this machine, so
// the front-end sends its bytes and they are stored the way a local file is uploaded.

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include <fmt/format.h>

#include "shell/bridge_server.h"

namespace orvane::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void answerJSON(httplib::Response& res, const json& body, int status, bool bodyUnread) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    if (bodyUnread) {
        res.set_header("Connection", "close");
    }
}

// The original name is kept as the stored file's name, so it must be one plain file name:
// anything that could reach another folder, or that no file system takes, is refused.
Result<std::string> plainFileName(const std::string& name) {
    if (name.empty()) {
        return fail("upload: the file name is missing");
    }
    if (name.size() > 255) {
        return fail("upload: the file name is longer than 255 bytes");
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return fail("upload: the file name contains a control character");
        }
    }
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        return failf("upload: \"{}\" is not a plain file name", name);
    }
    // Any extension: what the file holds is decided by probing it when it is stored, the way a
    // local file is (a recording made in the page arrives as WebM or Ogg).
    return name;
}

// A folder of its own inside the project for the bytes in flight, removed with its content
// when the request ends, however it ends.
class StagingFolder {
public:
    static Result<StagingFolder> create(const std::string& parent) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            fs::path dir = fs::path(parent) / (".upload-" + BridgeServer::randomToken().substr(0, 16));
            std::error_code ec;
            if (fs::create_directory(dir, ec)) {
                fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
                return StagingFolder(dir);
            }
            if (ec) {
                return failf("upload: create a temporary folder in {}: {}", parent, ec.message());
            }
        }
        return failf("upload: create a temporary folder in {}: every name was taken", parent);
    }
    StagingFolder(StagingFolder&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    const fs::path& path() const { return dir_; }

private:
    explicit StagingFolder(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

}  // namespace

void BridgeServer::handleUpload(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    std::string projectId = req.matches[1];
    auto refuse = [&](int status, const std::string& message) { answerJSON(res, {{"error", message}}, status, true); };
    if (req.is_multipart_form_data()) {
        refuse(415, "upload: send the file's bytes as the body, not a form");
        return;
    }
    if (auto n = declaredLength(req); n && *n > kMaxUploadBody) {
        refuse(413, "upload: the file is larger than 2 GiB");
        return;
    }
    auto name = plainFileName(req.get_param_value("name"));
    if (!name) {
        refuse(400, name.error().message());
        return;
    }
    if (!config_.upload.stagingFolder || !config_.upload.store) {
        refuse(501, "upload: this application cannot store dropped files");
        return;
    }
    if (!waitReady()) {
        refuse(503, "the application is shutting down");
        return;
    }
    auto parent = config_.upload.stagingFolder(projectId);
    if (!parent) {
        refuse(400, parent.error().message());
        return;
    }
    auto staging = StagingFolder::create(*parent);
    if (!staging) {
        refuse(500, staging.error().message());
        return;
    }
    fs::path file = staging->path() / *name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        refuse(500, fmt::format("upload: cannot write {}", file.string()));
        return;
    }

    std::uint64_t total = 0;
    bool over = false, writeFailed = false;
    bool read = reader([&](const char* data, std::size_t n) {
        total += n;
        if (total > kMaxUploadBody) {
            over = true;
            return false;
        }
        if (!out.write(data, static_cast<std::streamsize>(n))) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    out.close();
    if (over) {
        refuse(413, "upload: the file is larger than 2 GiB");
        return;
    }
    if (writeFailed || (read && out.fail())) {
        refuse(500, fmt::format("upload: {}: writing the temporary copy failed (is the disk full?)", *name));
        return;
    }
    if (!read) {
        refuse(400, fmt::format("upload: {}: the transfer was interrupted", *name));
        return;
    }
    auto stored = config_.upload.store(projectId, file.string());
    if (!stored) {
        answerJSON(res, {{"error", stored.error().message()}}, 200, false);
        return;
    }
    answerJSON(res, {{"result", std::move(*stored)}}, 200, false);
}

}  // namespace orvane::shell
