#pragma once
// What the speech handlers need from the AI engine, so that they can be built and tested before
// the engine exists. The engine implements it.

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::jobs {

class PluginReadiness {
public:
    virtual ~PluginReadiness() = default;
    // Success when the plugin's service is running or has just been started; otherwise an error
    // such as "plugin qwen not installed".
    virtual Status EnsurePluginReady(const Context& ctx, const std::string& pluginName) = 0;
};

}  // namespace orvane::jobs
