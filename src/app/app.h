#pragma once
// The App facade: the one object whose operations the front-end calls. It holds references to
// the components built in main.cpp; each operation is a thin delegation.
//
// Adding an area's operations: write src/app/<area>_operations.cpp with
//     void bind<Area>Operations(App& app, shell::Bindings& b) { b.bind("Name", [&app](...) {...}); }
// declare it below next to the others and add its one call in bindOperations (app.cpp). New
// references the operations need become fields of App, filled in main.cpp.

#include <optional>

#include "core/context.h"
#include "shell/bindings.h"
#include "shell/shell.h"
#include "system/environment.h"

namespace orvane {

struct App {
    Environment& env;
    shell::Shell& shell;  // dialogs, events, the default browser
    // Later components (queueService, jobRepo, jobLogRepo, projectService, audioService,
    // generatedService, statsService, aiEngine, backupService, pluginService, settingsService,
    // storylineService) are added here as references, in that order.

    // The lifecycle context; empty until the startup hook stores it.
    std::optional<Context> ctx;
};

// Registers every bound operation of the facade.
void bindOperations(App& app, shell::Bindings& b);

// One per area (src/app/<area>_operations.cpp).
void bindShellOperations(App& app, shell::Bindings& b);

}  // namespace orvane
