#pragma once
// A registry of named child processes: started from argument lists, their output relayed line
// by line under their name, their exits noticed, optionally restarted, and killed on request.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "osexec/osexec.h"
#include "system/install_event.h"

namespace orvane {

class ProcessManager {
public:
    // Where relayed lines and notices go; standard output unless told otherwise.
    using LineSink = std::function<void(std::string_view line)>;

    ProcessManager();
    explicit ProcessManager(LineSink sink);
    // Kills every child still registered and joins the tasks that relay and watch the children,
    // also one whose pipes a grandchild that left the child's process group still holds open.
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    // env empty: the child inherits this process's environment. Otherwise env is the whole
    // environment, a later entry replacing an earlier one of the same name.
    Status StartProcessWithEnv(const Context& ctx, const std::string& name, const std::string& command,
                               const std::vector<std::string>& args, const std::vector<std::string>& env, bool restart);
    Status StartProcess(const Context& ctx, const std::string& name, const std::string& command,
                        const std::vector<std::string>& args, bool restart);
    // Kills at once and forgets the entry; does not wait for the child to end.
    // "process not found: <name>" (kind not_found) when no process of that name is managed.
    Status StopProcess(const std::string& name);
    void StopAll();

    bool IsRunning(const std::string& name);
    bool Exists(const std::string& name);
    std::string LastError(const std::string& name);
    std::vector<std::string> ListProcesses();

    struct ManagedProcess;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Sends installer events to the front-end on one channel ("ai_install_event",
// "plugin_install_event").
class InstallEventPublisher : public installer::Publisher {
public:
    InstallEventPublisher(EventEmitter* emitter, std::string channel)
        : emitter_(emitter), channel_(std::move(channel)) {}
    void Publish(const Context& ctx, const installer::Event& event) override;
    const std::string& channel() const { return channel_; }

private:
    EventEmitter* emitter_;
    std::string channel_;
};

}  // namespace orvane
