#pragma once
// The startup and shutdown hooks the shell runs, and the background bring-up they start.

#include "app/app.h"
#include "core/context.h"

namespace orvane {

// Stores the context, wires the publishers, starts the bring-up task and returns at once.
void onStartup(App& app, const Context& ctx);
// Runs once in the background: runtime, services, plugins, status snapshot, scheduler.
void bringUp(App& app, Context ctx);
void onShutdown(App& app, const Context& ctx);

}  // namespace orvane
