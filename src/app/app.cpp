#include "app/app.h"

namespace orvane {

void bindOperations(App& app, shell::Bindings& b) {
    bindShellOperations(app, b);
    // One line per area, e.g. bindProjectOperations(app, b);
}

}  // namespace orvane
