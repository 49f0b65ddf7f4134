/*
 * Gives the suites fixtures that undo their own work, plus whole-file reading and writing and a
 * log of emitted events. TempDir and ScopedEnv act in the constructor and reverse it in the
 * destructor, so a test that returns early is tidied up too. One mutex guards the event log, which
 * lets the code under test emit from its own threads.
 */
#include "support/testing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go into ec, since an exception leaving a destructor would end the process.
    std::error_code ec;
    // Restore write permission first: tests make read-only folders on purpose.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions follows links, so a linked folder is left out to keep its target's mode
        // unchanged.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
    // had_ tells a variable set to an empty text from one that was unset.
    if (const char* old = std::getenv(name.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A missing or empty file gives an empty string.
    ss << f.rdbuf();
    return ss.str();
}

void RecordingEmitter::Emit(const std::string& channel, const nlohmann::json& payload) {
    std::lock_guard lk(mu_);
    events_.emplace_back(channel, payload);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingEmitter::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

void RecordingEmitter::clear() {
    std::lock_guard lk(mu_);
    events_.clear();
}

}  // namespace orvane::testing
