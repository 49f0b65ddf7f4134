/*
 * Keeps secrets in the desktop keyring by calling libsecret through function pointers, so the
 * program needs neither its headers nor a link to it. get() loads the library, fills the function
 * table and probes the bus, and hands out the one instance only when all of that worked. store,
 * lookup and clear then use that table with one shared schema and the same two attributes, service
 * and folder, and turn a library error into a failed result.
 */
#include "service/secret_service.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/log.h"

namespace orvane::service {

namespace {

// libsecret's schema record, laid out as its documented ABI has it.
struct SchemaAttribute {
    const char* name;
    int type;  // 0: string
};
// The library reads this record through a pointer, so the order, types and array size must stay: a
// shorter array would shift every field behind it.
struct Schema {
    const char* name;
    int flags;  // 0: none
    SchemaAttribute attributes[32];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

// Laid out like GLib's GError. The library allocates it, and it must go back through freeError.
struct GErrorRecord {
    unsigned domain;
    int code;
    char* message;
};

// The null name ends the attribute list. Keys already stored are matched by the schema and
// attribute names, so renaming one would leave them unfindable.
const Schema kSchema = {
    .name = "app.orvane.RemoteKey",
    .flags = 0,
    .attributes = {{"service", 0}, {"folder", 0}, {nullptr, 0}},
    .reserved = 0,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
};

}  // namespace

// The variable arguments are attribute name and value pairs closed by a null pointer, without
// which the library would read past them.
struct SecretService::Api {
    int (*store)(const Schema*, const char* collection, const char* label, const char* password, void* cancellable,
                 GErrorRecord** error, ...) = nullptr;
    char* (*lookup)(const Schema*, void* cancellable, GErrorRecord** error, ...) = nullptr;
    int (*clear)(const Schema*, void* cancellable, GErrorRecord** error, ...) = nullptr;
    void (*freePassword)(char*) = nullptr;
    void (*freeError)(GErrorRecord*) = nullptr;

    // The error's message, and the error freed; nothing when there was none.
    std::optional<std::string> reason(GErrorRecord* e) {
        if (!e) return std::nullopt;
        // Copied first, because the message is freed together with the error.
        std::string why = e->message && *e->message ? e->message : "unknown error";
        freeError(e);
        return why;
    }
};

SecretService* SecretService::get() {
    static SecretService* instance = nullptr;
    static std::once_flag once;
    // Concurrent first callers wait here. Every early return leaves instance null for the rest of
    // the process.
    std::call_once(once, [] {
        const char* off = std::getenv("ORVANE_NO_SECRET_SERVICE");
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Without a session bus the library would try to start one of its own.
        if ((off && *off) || !bus || !*bus) return;
        // The handle stays open once the service is in use, since the pointers in api lead into
        // the library.
        void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        static Api api;
        api.store = reinterpret_cast<decltype(api.store)>(::dlsym(lib, "secret_password_store_sync"));
        api.lookup = reinterpret_cast<decltype(api.lookup)>(::dlsym(lib, "secret_password_lookup_sync"));
        api.clear = reinterpret_cast<decltype(api.clear)>(::dlsym(lib, "secret_password_clear_sync"));
        api.freePassword = reinterpret_cast<decltype(api.freePassword)>(::dlsym(lib, "secret_password_free"));
        // GLib's function is found through this handle because dlsym also searches the library's
        // dependencies.
        api.freeError = reinterpret_cast<decltype(api.freeError)>(::dlsym(lib, "g_error_free"));
        if (!api.store || !api.lookup || !api.clear || !api.freePassword || !api.freeError) return;
        // One lookup tells whether a secret service answers on this bus.
        GErrorRecord* e = nullptr;
        // Finding no secret is fine here; only an error rules the service out.
        char* probe = api.lookup(&kSchema, nullptr, &e, "service", "probe", nullptr);
        if (probe) api.freePassword(probe);
        if (api.reason(e)) {
            log::out("no secret service answers; API keys are kept in a file only this user can read");
            return;
        }
        static SecretService service(&api);
        instance = &service;
    });
    return instance;
}

Status SecretService::store(const std::string& folder, const std::string& service, const std::string& label,
                            const std::string& secret) {
    GErrorRecord* e = nullptr;
    // The null collection means the default one. A secret already stored there under the same
    // attributes is replaced; the label is only for display.
    int ok = api_->store(&kSchema, nullptr, label.c_str(), secret.c_str(), nullptr, &e, "service", service.c_str(),
                         "folder", folder.c_str(), nullptr);
    if (auto why = api_->reason(e)) return fail(*why);
    if (!ok) return fail("the secret service did not store the key");
    return {};
}

Result<std::optional<std::string>> SecretService::lookup(const std::string& folder, const std::string& service) {
    GErrorRecord* e = nullptr;
    char* p = api_->lookup(&kSchema, nullptr, &e, "service", service.c_str(), "folder", folder.c_str(), nullptr);
    if (auto why = api_->reason(e)) {
        if (p) api_->freePassword(p);
        return fail(*why);
    }
    // No secret and no error is a success with an empty optional, so callers can tell it from a
    // refusal.
    if (!p) return std::optional<std::string>{};
    std::string out(p);
    api_->freePassword(p);
    return std::optional<std::string>{std::move(out)};
}

Status SecretService::clear(const std::string& folder, const std::string& service) {
    GErrorRecord* e = nullptr;
    // FALSE without an error only means that nothing was stored.
    (void)api_->clear(&kSchema, nullptr, &e, "service", service.c_str(), "folder", folder.c_str(), nullptr);
    if (auto why = api_->reason(e)) return fail(*why);
    return {};
}

}  // namespace orvane::service
