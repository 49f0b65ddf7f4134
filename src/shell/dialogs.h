#pragma once
// Native file dialogs. A cancelled dialog answers an empty path (or no paths) and no error;
// only a failure of the dialog itself is an error.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::shell {

struct FileFilter {
    std::string displayName;  // "Audio Files"
    std::string pattern;      // "*.wav;*.mp3"
};

struct DialogOptions {
    std::string title;
    std::string defaultFilename;
    std::vector<FileFilter> filters;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual Result<std::string> openFile(const DialogOptions& o) = 0;
    virtual Result<std::vector<std::string>> openFiles(const DialogOptions& o) = 0;
    virtual Result<std::string> saveFile(const DialogOptions& o) = 0;
};

// Answers from the JSON array in the file named by ORVANE_DIALOG_SCRIPT, consumed in order:
// {"paths": [...]}, {"path": "..."} or {"cancel": true}. Running out of answers is an error.
class ScriptedDialogs : public Dialogs {
public:
    explicit ScriptedDialogs(std::string scriptPath);
    Result<std::string> openFile(const DialogOptions& o) override;
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override;
    Result<std::string> saveFile(const DialogOptions& o) override;

private:
    struct Answer;
    Result<Answer> nextAnswer();
    std::string path_;
    std::size_t used_ = 0;
    std::mutex mu_;
};

// zenity's file selection, one dialog at a time.
class ZenityDialogs : public Dialogs {
public:
    Result<std::string> openFile(const DialogOptions& o) override;
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override;
    Result<std::string> saveFile(const DialogOptions& o) override;
};

// Used where no dialog can be shown (browser mode without a display).
class UnavailableDialogs : public Dialogs {
public:
    Result<std::string> openFile(const DialogOptions& o) override;
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override;
    Result<std::string> saveFile(const DialogOptions& o) override;
};

// The scripted provider when ORVANE_DIALOG_SCRIPT is set, else fallback.
std::unique_ptr<Dialogs> scriptedOr(std::unique_ptr<Dialogs> fallback);
// Browser mode: zenity when a display exists, else a clear error.
std::unique_ptr<Dialogs> browserDialogs();

bool hasDisplay();

// zenity --file-filter texts: "Audio Files | *.wav *.mp3"
std::string zenityFilter(const FileFilter& f);

}  // namespace orvane::shell
