/*
 * Runs one HTTP request to its end on the calling thread and hands the response body to the
 * caller's sink piece by piece. Each call builds its own easy and multi handle, so calls share
 * nothing here but libcurl's one-time initialisation. The multi interface is used for a single
 * transfer because its poll can be woken from another thread, which lets a cancelled context end
 * the wait early. The result is the HTTP status, or an error from the context, the sink or
 * libcurl.
 */
#include "client/http.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace orvane::client::http {
namespace {

constexpr std::int64_t kConnectTimeoutMs = 10'000;

// Run at the start of every exchange; call_once makes concurrent first calls wait until libcurl is
// ready.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What onBody needs, passed through libcurl as a bare pointer. It lives on exchange()'s stack,
// which is enough because the transfer never outlasts that call. sinkError carries the sink's own
// error past libcurl, which can only report that writing failed.
struct Transfer {
    CURL* easy = nullptr;
    const BodySink* sink = nullptr;
    std::optional<Error> sinkError;
};

// Gets the status line and the blank line that ends the headers as well as the fields; the blank
// one reaches the callback as an empty string. Returning anything but the full length would make
// libcurl abort the transfer.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
    const auto* fn = static_cast<const std::function<void(std::string_view)>*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    (*fn)(line);
    return size * n;
}

// The status is known by the time body bytes arrive, so the sink gets it with each piece and can
// treat an error page differently from the content it asked for.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (auto s = (*t->sink)(status, std::string_view(data, len)); !s) {
        t->sinkError = std::move(s.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

std::string verb(const std::string& method) {
    if (method == "POST") return "Post";
    if (method == "GET") return "Get";
    return method;
}

// The caller owns the form returned and must keep it until the transfer is over; on failure it is
// freed here. libcurl copies names and data into the parts.
Result<curl_mime*> buildForm(CURL* easy, const std::vector<FormPart>& parts) {
    curl_mime* mime = curl_mime_init(easy);
    if (!mime) return fail("multipart: cannot create a form");
    for (const auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        CURLcode rc = part ? curl_mime_name(part, p.name.c_str()) : CURLE_OUT_OF_MEMORY;
        if (rc == CURLE_OK) rc = curl_mime_data(part, p.data.data(), p.data.size());
        if (rc == CURLE_OK && p.fileName) {
            rc = curl_mime_filename(part, p.fileName->c_str());
            // Set explicitly, as libcurl would otherwise guess a type from the file name's
            // extension.
            if (rc == CURLE_OK) rc = curl_mime_type(part, "application/octet-stream");
        }
        if (rc != CURLE_OK) {
            curl_mime_free(mime);
            return failf("multipart: write part {:?}: {}", p.name, curl_easy_strerror(rc));
        }
    }
    return mime;
}

}  // namespace

Result<long> exchange(const Context& ctx, const Request& req, const BodySink& sink) {
    return exchange(ctx, req, sink, Extras{});
}

Result<long> exchange(const Context& ctx, const Request& req, const BodySink& sink, const Extras& extras) {
    globalInit();
    const std::string prefix = fmt::format("{} \"{}\"", verb(req.method), req.url);
    // A context that has already ended costs no handle and no connection.
    if (auto done = ctx.err()) return fail(Error(prefix + ": " + done->message(), *done));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return fail(prefix + ": cannot create a transfer");

    Transfer t{.easy = easy.get(), .sink = &sink, .sinkError = std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // A server whose host is gone answers nothing at all; it is given up on long before a
    // request's whole time has passed, so that another server can take the work.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::int64_t>(req.timeout.count(), kConnectTimeoutMs)));
    // The services listen on loopback; a proxy from the user's environment must not be asked.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // Only the web's two schemes, and no redirect to anything else.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!extras.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, extras.caFile.c_str());
    if (extras.onHeader) {
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &extras.onHeader);
    }

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        // Appending to a non-empty list returns the same head, so the pointer is released before
        // it is set again; reset alone would free the list it is about to hold. On failure the old
        // list stays as it was.
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (l) {
            (void)headers.release();
            headers.reset(l);
        }
    };
    for (const auto& h : extras.headers) addHeader(h);
    if (req.method == "POST") {
        if (extras.body) {
            // libcurl keeps only the pointer, so the body must stay unchanged until the transfer
            // ends. The explicit size lets it contain zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, extras.body->data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(extras.body->size()));
            if (!extras.contentType.empty()) addHeader("Content-Type: " + extras.contentType);
        } else {
            mime.reset(TRY(buildForm(e, req.form)));
            curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
        }
        // The body is in memory and its length known: waiting for "100 Continue" only adds a
        // round trip (or a whole second with servers that never send it).
        addHeader("Expect:");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(prefix + ": cannot start the transfer");
    // Declared after the handles so that it is released (and any running callback finished)
    // before they are cleaned up.
    auto wake = ctx.onCancel([m = multi.get()] { curl_multi_wakeup(m); });

    bool cancelled = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            return failf("{}: {}", prefix, curl_multi_strerror(mc));
        }
        // Tested before the context, so a transfer that finishes just as the context is cancelled
        // still counts as finished.
        if (running == 0) break;
        if (ctx.done()) {
            cancelled = true;
            break;
        }
        // Sleeps until there is traffic, a libcurl timer is due or the context wakes it, for one
        // second at most. A wake-up sent before the poll begins is not lost: the poll then returns
        // at once.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }

    CURLcode rc = CURLE_OK;
    if (!cancelled) {
        int left = 0;
        // curl_multi_perform reports only trouble with the multi handle; how the transfer itself
        // ended comes in this message.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), e);
    wake.release();

    if (cancelled) {
        auto why = ctx.err().value_or(errors::cancelled());
        return fail(Error(prefix + ": " + why.message(), why));
    }
    // Goes before rc, which in this case holds only libcurl's general write error. The sink's
    // error is passed on as it is, without the prefix.
    if (t.sinkError) return fail(std::move(*t.sinkError));
    if (rc != CURLE_OK) {
        // The buffer starts empty, so a first byte of zero means libcurl left no details and the
        // code's general text is used.
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return failf("{}: time-out of {} ms exceeded ({})", prefix, req.timeout.count(), detail);
        return failf("{}: {}", prefix, detail);
    }
    // A 404 or 500 is a completed exchange and is returned like a 200; judging it is left to the
    // caller.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace orvane::client::http
