// The window mode: a GTK 3 window with a WebKitGTK 4.1 view on the bridge server's origin.
// Everything GTK runs on the main thread; other threads reach it through the main context.
//
// Built only into the window module (see window_loader.cpp): linking WebKitGTK into the
// executable itself costs every process ~40 MiB of relocated library pages, browser mode too.

#ifdef ORVANE_WINDOW_MODULE

#include <memory>

#include "shell/shell.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would shadow orvane::Status below.
#undef Status
#include <webkit2/webkit2.h>

#include "core/log.h"
#include "shell/page_permission.h"

namespace orvane::shell {

namespace {

// Set while gtk_main runs; work for the main thread is refused once it has ended, since
// nothing would ever run it.
std::atomic<bool> mainLoopRunning{false};

// Runs fn on the GTK main thread and waits for it; calls from the main thread run at once.
template <class R>
R onMainThread(std::function<R()> fn, R whenClosed) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return fn();
    }
    struct Job {
        std::function<R()> fn;
        std::promise<R> done;
    };
    auto job = std::make_shared<Job>(Job{std::move(fn), {}});
    auto fut = job->done.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& j = *static_cast<std::shared_ptr<Job>*>(p);
            j->done.set_value(j->fn());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (!mainLoopRunning.load()) {
            return whenClosed;
        }
    }
    return fut.get();
}

std::vector<std::string> splitPatterns(const std::string& pattern) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= pattern.size()) {
        auto end = pattern.find(';', pos);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        if (end > pos) {
            out.push_back(pattern.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

class GtkDialogs : public Dialogs {
public:
    void setParent(GtkWindow* w) { parent_ = w; }

    Result<std::string> openFile(const DialogOptions& o) override {
        auto r = run(o, GTK_FILE_CHOOSER_ACTION_OPEN, false);
        if (!r) {
            return std::unexpected(r.error());
        }
        return r->empty() ? std::string() : r->front();
    }
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override {
        return run(o, GTK_FILE_CHOOSER_ACTION_OPEN, true);
    }
    Result<std::string> saveFile(const DialogOptions& o) override {
        auto r = run(o, GTK_FILE_CHOOSER_ACTION_SAVE, false);
        if (!r) {
            return std::unexpected(r.error());
        }
        return r->empty() ? std::string() : r->front();
    }

private:
    Result<std::vector<std::string>> run(const DialogOptions& o, GtkFileChooserAction action, bool many) {
        Result<std::vector<std::string>> closing = std::unexpected(Error("file dialog: the window is closing"));
        return onMainThread<Result<std::vector<std::string>>>(
            [=, this]() -> Result<std::vector<std::string>> {
                GtkFileChooserNative* d =
                    gtk_file_chooser_native_new(o.title.c_str(), parent_, action,
                                                action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open", "_Cancel");
                if (!d) {
                    return fail("file dialog: cannot create the dialog");
                }
                auto* chooser = GTK_FILE_CHOOSER(d);
                gtk_file_chooser_set_select_multiple(chooser, many);
                if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                    if (!o.defaultFilename.empty()) {
                        gtk_file_chooser_set_current_name(chooser, o.defaultFilename.c_str());
                    }
                }
                for (const auto& f : o.filters) {
                    GtkFileFilter* filter = gtk_file_filter_new();
                    gtk_file_filter_set_name(filter, f.displayName.c_str());
                    for (const auto& p : splitPatterns(f.pattern)) {
                        gtk_file_filter_add_pattern(filter, p.c_str());
                    }
                    gtk_file_chooser_add_filter(chooser, filter);  // takes the reference
                }
                std::vector<std::string> paths;
                if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(chooser);
                    for (GSList* it = files; it; it = it->next) {
                        paths.emplace_back(static_cast<char*>(it->data));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                }
                g_object_unref(d);
                return paths;
            },
            closing);
    }

    GtkWindow* parent_ = nullptr;
};

class WindowShell : public Shell {
public:
    WindowShell() : dialogs_(std::make_unique<GtkDialogs>()), scripted_(scriptedOr(nullptr)) {}

    Dialogs& dialogs() override { return scripted_ ? *scripted_ : *dialogs_; }

    // Raising must happen on GTK's thread; window_ is only read and cleared there.
    void Present() override {
        g_idle_add(
            +[](gpointer self) -> gboolean {
                auto* shell = static_cast<WindowShell*>(self);
                if (shell->window_) gtk_window_present(shell->window_);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    Status Run(const ShellOptions& options) override {
        options_ = &options;
        auto present = [&](BridgeServer& server) -> Status { return createWindow(server); };
        auto wait = [&](const Context& ctx) { loop(ctx); };
        return runShell(options, bindings_, events_, present, wait);
    }

private:
    Status createWindow(BridgeServer& server) {
        origin_ = server.origin();
        const auto& w = options_->window;
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, w.title.c_str());
        fitToScreen(w.width, w.height);
        GdkRGBA bg{w.background[0] / 255.0, w.background[1] / 255.0, w.background[2] / 255.0, 1.0};

        WebKitWebContext* ctx = webkit_web_context_get_default();
        webkit_web_context_set_sandbox_enabled(ctx, TRUE);
        // Every resource comes from our own loopback server, out of memory already: WebKit's
        // page and resource caches would only hold second copies of it in the web process.
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
        webkit_web_view_set_background_color(view_, &bg);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, g_getenv("ORVANE_DEVTOOLS") != nullptr);
        // The page records reference takes; who may use the microphone is decided per request.
        webkit_settings_set_enable_media_stream(settings, TRUE);
        g_signal_connect(view_, "permission-request", G_CALLBACK(&WindowShell::onPermissionRequest), this);

        // The view would open a dropped file as a page; the window takes drops instead.
        gtk_drag_dest_unset(GTK_WIDGET(view_));
        static GtkTargetEntry uriList{const_cast<char*>("text/uri-list"), 0, 0};
        gtk_drag_dest_set(GTK_WIDGET(window_), GTK_DEST_DEFAULT_ALL, &uriList, 1, GDK_ACTION_COPY);
        g_signal_connect(window_, "drag-data-received", G_CALLBACK(&WindowShell::onDrop), this);

        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowShell::onDecidePolicy), this);
        if (const char* snap = g_getenv("ORVANE_WINDOW_SNAPSHOT"); snap && *snap) {
            snapshotPath_ = snap;
            g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowShell::onLoadChanged), this);
        }
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<WindowShell*>(self)->window_ = nullptr;
                             gtk_main_quit();
                         }),
                         this);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        dialogs_->setParent(window_);
        webkit_web_view_load_uri(view_, server.launchURL().c_str());
        gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }

    void fitToScreen(int width, int height) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor) {
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            width = std::min(width, area.width);
            height = std::min(height, area.height);
        }
        gtk_window_set_default_size(window_, width, height);
    }

    // The quit signals are blocked everywhere; a watcher turns them into a window quit.
    void loop(const Context& ctx) {
        lifecycle_ = &ctx;
        installXIOErrorHandler();
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            sigset_t set = quitSignals();
            timespec tick{0, 200'000'000};
            while (!done.load()) {
                if (sigtimedwait(&set, nullptr, &tick) > 0) {
                    g_idle_add(
                        +[](gpointer) -> gboolean {
                            gtk_main_quit();
                            return G_SOURCE_REMOVE;
                        },
                        nullptr);
                    return;
                }
            }
        });
        mainLoopRunning = true;
        gtk_main();
        mainLoopRunning = false;
        done = true;
        watcher.join();
        if (window_) {
            gtk_widget_hide(GTK_WIDGET(window_));
        }
    }

    static void onDrop(GtkWidget*, GdkDragContext* dc, gint x, gint y, GtkSelectionData* data, guint, guint time,
                       gpointer self) {
        auto* shell = static_cast<WindowShell*>(self);
        nlohmann::json paths = nlohmann::json::array();
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** u = uris; *u; ++u) {
                if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.push_back(path);
                    g_free(path);
                }
            }
            g_strfreev(uris);
        }
        gtk_drag_finish(dc, !paths.empty(), FALSE, time);
        if (!paths.empty()) {
            shell->Emit(kFileDropChannel, {{"paths", paths}, {"x", x}, {"y", y}});
        }
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
        auto* shell = static_cast<WindowShell*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request);
        if (isOwnPage(uri, shell->origin_)) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
        auto* shell = static_cast<WindowShell*>(self);
        PageAsk ask = PageAsk::other;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            if (webkit_user_media_permission_is_for_display_device(media)) {
                ask = PageAsk::screen;
            } else if (webkit_user_media_permission_is_for_video_device(media)) {
                ask = PageAsk::camera;
            } else if (webkit_user_media_permission_is_for_audio_device(media)) {
                ask = PageAsk::microphone;
            }
        }
        const gchar* uri = webkit_web_view_get_uri(view);
        if (grantsPageAsk(uri ? uri : "", shell->origin_, ask)) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }

    // A check for window tests: once the document has loaded, wait until the front-end has
    // drawn its first view (the splash gone, the view's heading there, no "Loading..." left),
    // then report that heading and write a picture of the view to ORVANE_WINDOW_SNAPSHOT. A
    // front-end that never gets there is reported as not rendered after about a minute.
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_FINISHED) {
            return;
        }
        static_cast<WindowShell*>(self)->snapshotChecks_ = 0;
        scheduleRenderCheck(self);
    }

    static void scheduleRenderCheck(gpointer self) {
        g_timeout_add(
            250,
            +[](gpointer p) -> gboolean {
                auto* shell = static_cast<WindowShell*>(p);
                const char* js =
                    "(() => { const main = document.querySelector('[data-testid=app-frame] main');"
                    " const h = main && main.querySelector('h1');"
                    " if (!h || document.getElementById('splash') || main.textContent.includes('Loading...')) return '';"
                    " return h.textContent; })()";
                webkit_web_view_evaluate_javascript(shell->view_, js, -1, nullptr, nullptr, nullptr,
                                                    &WindowShell::onChecked, shell);
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static void onChecked(GObject* view, GAsyncResult* res, gpointer self) {
        constexpr int kMaxChecks = 240;
        auto* shell = static_cast<WindowShell*>(self);
        std::string heading;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
            gchar* text = jsc_value_to_string(v);
            heading = text;
            g_free(text);
            g_object_unref(v);
        }
        if (heading.empty() && ++shell->snapshotChecks_ < kMaxChecks) {
            scheduleRenderCheck(shell);
            return;
        }
        shell->rendered_ = heading.empty() ? "false" : "true";
        shell->heading_ = heading;
        webkit_web_view_get_snapshot(shell->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, &WindowShell::onSnapshot, shell);
    }

    static void onSnapshot(GObject* view, GAsyncResult* res, gpointer self) {
        auto* shell = static_cast<WindowShell*>(self);
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
        if (!surface) {
            log::printf("window snapshot failed: {}", err ? err->message : "unknown error");
            g_clear_error(&err);
            return;
        }
        std::string tmp = shell->snapshotPath_ + ".tmp";
        cairo_surface_write_to_png(surface, tmp.c_str());
        cairo_surface_destroy(surface);
        std::rename(tmp.c_str(), shell->snapshotPath_.c_str());
        log::outf("window snapshot: {} rendered={} heading=\"{}\"", shell->snapshotPath_, shell->rendered_,
                  shell->heading_);
    }

    // When the X server goes away (the session ends) Xlib calls this and then exits the
    // process; the shutdown hook runs first so that no AI service outlives the session.
    void installXIOErrorHandler() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) {
            return;
        }
        current_ = this;
        XSetIOErrorHandler(+[](Display*) -> int {
            WindowShell* self = current_;
            if (self && self->options_ && self->options_->onShutdown && self->lifecycle_) {
                self->options_->onShutdown(*self->lifecycle_);
            }
            std::_Exit(0);
        });
    }

    static inline WindowShell* current_ = nullptr;
    const Context* lifecycle_ = nullptr;
    std::string snapshotPath_;
    std::string rendered_;
    std::string heading_;
    int snapshotChecks_ = 0;
    const ShellOptions* options_ = nullptr;
    std::string origin_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<GtkDialogs> dialogs_;
    std::unique_ptr<Dialogs> scripted_;
};

}  // namespace

}  // namespace orvane::shell

// The module's one entry point, looked up by name.
extern "C" __attribute__((visibility("default"))) orvane::shell::Shell* orvane_make_window_shell() {
    // WebKitGTK's DMA-BUF renderer leaves the window blank or grey on some GPU drivers (NVIDIA
    // under Wayland above all); its shared-memory path draws on every driver. A value the user
    // set stands, so the renderer can be switched back on where it works. The web processes
    // inherit the environment when the view starts them; no other thread of this process runs
    // yet to read the environment while it changes.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The desktop entry is found from the window: on Wayland by this application id, the entry's
    // file name; on X11 by the class, its StartupWMClass, set once GTK has started because GTK
    // derives a class of its own from the name while it starts.
    g_set_prgname("app.orvane.Orvane");
    if (!gtk_init_check(nullptr, nullptr)) {
        orvane::log::line("cannot open the display; running in browser mode");
        return nullptr;
    }
    gdk_set_program_class("Orvane");
    return new orvane::shell::WindowShell();
}

#endif
