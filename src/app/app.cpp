/*
 * Runs the area binders one after another on the same facade and bindings; an area's operations
 * are registered here only if its binder is in this list.
 */
#include "app/app.h"

namespace orvane {

void bindOperations(App& app, shell::Bindings& b) {
    bindShellOperations(app, b);
    bindJobOperations(app, b);
    bindProjectOperations(app, b);
    bindAudioOperations(app, b);
    bindStorylineOperations(app, b);
    bindBackupOperations(app, b);
    bindEngineOperations(app, b);
    bindSettingsOperations(app, b);
    bindSpeechOperations(app, b);
    bindQualityOperations(app, b);
    bindScriptOperations(app, b);
    bindAPIOperations(app, b);
    bindVoiceOperations(app, b);
    bindBookOperations(app, b);
    bindBookRenderOperations(app, b);
}

}  // namespace orvane
