"""The HTTP side shared by the speech services.

Each service is a threaded stdlib server bound to 127.0.0.1. /health never waits for anything;
work requests are served one at a time behind a lock, and a client that goes away cancels its
request (the work checks `Request.cancelled` between steps).
"""

import email.parser
import email.policy
import json
import os
import select
import socket
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MiB = 1024 * 1024


def log(service, message):
    # One line per message; the application relays each line with the plugin name in front.
    print(f"[{service}] {message}", flush=True)


class HTTPError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Cancelled(Exception):
    pass


class WorkError(Exception):
    """A request that cannot be served: answered as an error object in the stream."""


class Form:
    """A parsed multipart/form-data body: text fields and uploaded files, in order."""

    def __init__(self):
        self.fields = {}
        self.files = []  # (field name, file name, bytes)

    def text(self, name, default=""):
        return self.fields.get(name, default)

    def has(self, name):
        return name in self.fields

    def files_named(self, name):
        return [data for field, _, data in self.files if field == name]


def parse_multipart(content_type, body):
    if not content_type.lower().startswith("multipart/form-data") or "boundary=" not in content_type:
        raise HTTPError(HTTPStatus.BAD_REQUEST, "expected a multipart/form-data body")
    head = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode("latin-1")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart():
        raise HTTPError(HTTPStatus.BAD_REQUEST, "malformed multipart body")
    form = Form()
    for part in message.iter_parts():
        if part.get_content_disposition() != "form-data":
            continue
        name = part.get_param("name", header="content-disposition")
        if name is None:
            continue
        data = part.get_payload(decode=True) or b""
        filename = part.get_filename()
        if filename is not None:
            form.files.append((name, filename, data))
        else:
            charset = part.get_content_charset() or "utf-8"
            form.fields[name] = data.decode(charset, errors="replace")
    return form


class Request:
    """One work request: its form, a way to stream JSON lines back and a cancel flag."""

    def __init__(self, handler, form):
        self._handler = handler
        self.form = form
        self._gone = threading.Event()
        self.started = False

    @property
    def cancelled(self):
        return self._gone.is_set() or self._handler.server.stopping.is_set()

    def check(self):
        if self.cancelled:
            raise Cancelled()

    def watch_disconnect(self):
        """Marks the request cancelled as soon as the peer closes its side."""
        sock = self._handler.connection

        def run():
            while not self._gone.is_set():
                try:
                    readable, _, _ = select.select([sock], [], [], 0.2)
                    if readable and sock.recv(1, socket.MSG_PEEK) == b"":
                        self._gone.set()
                except (OSError, ValueError):
                    self._gone.set()

        threading.Thread(target=run, daemon=True).start()

    def stop_watching(self):
        self._gone.set()

    def begin_stream(self):
        if self.started:
            return
        h = self._handler
        h.send_response(HTTPStatus.OK)
        h.send_header("Content-Type", "application/x-ndjson")
        h.send_header("Cache-Control", "no-store")
        h.send_header("Connection", "close")
        h.end_headers()
        h.close_connection = True
        self.started = True

    def send(self, obj):
        self.begin_stream()
        try:
            self._handler.wfile.write((json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8"))
            self._handler.wfile.flush()
        except OSError:
            self._gone.set()
            raise Cancelled()

    def reply_json(self, obj):
        """A whole JSON answer with status 200, for routes that do not stream."""
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        h = self._handler
        h.send_response(HTTPStatus.OK)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
        self.started = True

    def progress(self, percent, message):
        self.send({"type": "progress", "progress": int(percent), "message": message})


class ServiceServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, port, routes, max_body, health):
        """routes: path -> fn(Request); health: fn() -> (status, text or a JSON object with a
        "message" that a refused work request answers with)."""
        self.name = name
        self.routes = routes
        self.max_body = max_body
        self.health = health
        self.work_lock = threading.Lock()
        self.stopping = threading.Event()
        super().__init__(("127.0.0.1", port), Handler)

    @property
    def port(self):
        return self.server_address[1]


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.1 so that clients sending "Expect: 100-continue" get their answer at once.
    protocol_version = "HTTP/1.1"
    server_version = "OrvaneVoice/1"

    def log_message(self, fmt, *args):
        log(self.server.name, "%s %s" % (self.address_string(), fmt % args))

    def _plain(self, status, text):
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        if status >= 400:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _refusal(self):
        """Only this machine's own clients: a page in a browser carries an Origin, and a DNS
        rebinding attack arrives with a foreign Host."""
        port = self.server.port
        host = (self.headers.get("Host") or "").strip().lower()
        if host not in (f"127.0.0.1:{port}", f"localhost:{port}"):
            return HTTPStatus.FORBIDDEN, "forbidden host"
        if self.headers.get("Origin") is not None:
            return HTTPStatus.FORBIDDEN, "cross-origin requests are not served"
        return None

    def handle_expect_100(self):
        refusal = self._refusal() or self._size_refusal()
        if refusal:
            self._plain(*refusal)
            return False
        return super().handle_expect_100()

    def _size_refusal(self):
        if self.command != "POST":
            return None
        length = self.headers.get("Content-Length")
        if length is None:
            return HTTPStatus.LENGTH_REQUIRED, "a Content-Length is required"
        try:
            n = int(length)
        except ValueError:
            return HTTPStatus.BAD_REQUEST, "bad Content-Length"
        if n < 0:
            return HTTPStatus.BAD_REQUEST, "bad Content-Length"
        if n > self.server.max_body:
            return (HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                    f"upload too large: {n} bytes (limit {self.server.max_body // MiB} MiB)")
        return None

    def do_GET(self):
        refusal = self._refusal()
        if refusal:
            return self._plain(*refusal)
        if self.path.split("?", 1)[0] != "/health":
            return self._plain(HTTPStatus.NOT_FOUND, "not found")
        status, body = self.server.health()
        if isinstance(body, dict):
            return self._json(status, body)
        self._plain(status, body)

    def _json(self, status, obj):
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_POST(self):
        refusal = self._refusal() or self._size_refusal()
        if refusal:
            return self._plain(*refusal)
        route = self.server.routes.get(self.path.split("?", 1)[0])
        if route is None:
            return self._plain(HTTPStatus.NOT_FOUND, "not found")
        try:
            body = self._read_body(int(self.headers["Content-Length"]))
            form = parse_multipart(self.headers.get("Content-Type", ""), body)
            del body
        except HTTPError as e:
            return self._plain(e.status, e.message)
        status, body = self.server.health()
        if status != HTTPStatus.OK:
            return self._plain(HTTPStatus.SERVICE_UNAVAILABLE, body["message"] if isinstance(body, dict) else body)
        req = Request(self, form)
        req.watch_disconnect()
        try:
            self._serve_in_turn(req, route)
        finally:
            req.stop_watching()

    def _read_body(self, n):
        chunks, left = [], n
        while left > 0:
            chunk = self.rfile.read(min(left, MiB))
            if not chunk:
                raise HTTPError(HTTPStatus.BAD_REQUEST, "body shorter than its Content-Length")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def _serve_in_turn(self, req, route):
        lock = self.server.work_lock
        while not lock.acquire(timeout=0.2):
            if req.cancelled:
                log(self.server.name, "client left while waiting its turn")
                return
        try:
            req.check()
            route(req)
        except Cancelled:
            log(self.server.name, "client disconnected: work stopped")
        except WorkError as e:
            log(self.server.name, f"request refused: {e}")
            self._send_error_object(req, str(e))
        except HTTPError as e:
            if req.started:
                self._send_error_object(req, e.message)
            else:
                self._plain(e.status, e.message)
        except Exception as e:  # a fault in one request must not take the service down
            log(self.server.name, f"request failed: {type(e).__name__}: {e}")
            self._send_error_object(req, f"{type(e).__name__}: {e}")
        finally:
            lock.release()

    def _send_error_object(self, req, message):
        try:
            req.send({"type": "error", "message": message})
        except Cancelled:
            pass


def parse_port(argv, default):
    """The port recorded for this service; `--port N` overrides it when run by hand."""
    for i, arg in enumerate(argv):
        if arg == "--port" and i + 1 < len(argv):
            return int(argv[i + 1])
        if arg.startswith("--port="):
            return int(arg.split("=", 1)[1])
    return default


def installed_port(services_dir, plugin, default):
    """The port the installed-runtime manifest records for the plugin; the default when the
    services run outside an installed runtime."""
    path = os.path.join(os.path.dirname(os.path.abspath(services_dir)), "runtime_manifest.json")
    try:
        with open(path, encoding="utf-8") as f:
            port = json.load(f)["plugins"][plugin]["port"]
        return int(port)
    except (OSError, ValueError, KeyError, TypeError):
        return default


def serve(server):
    log(server.name, f"listening on 127.0.0.1:{server.port}")
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()
