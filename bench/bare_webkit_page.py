#!/usr/bin/python3.11
"""The anchor of the window start-up figure: a bare WebKitGTK 4.1 window, sandboxed like the
application's, that loads a trivial page from a loopback server in this process. The page asks
for /ready from script once it has rendered; the bench times that request like it times the
application's first dashboard call.

    bare_webkit_page.py [--document-viewer]   (the cache model the application's window uses)"""

import http.server
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body style="background:#0f182b;color:#ccc"><h1>Bare page</h1>
<script>requestAnimationFrame(() => fetch('/ready', {method: 'POST'}));</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        self.send_response(204)
        self.end_headers()
        print("bare page ready", flush=True)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    context = WebKit2.WebContext.get_default()
    context.set_sandbox_enabled(True)
    if "--document-viewer" in sys.argv[1:]:
        context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    window = Gtk.Window(title="bare")
    window.set_default_size(1280, 800)
    view = WebKit2.WebView.new_with_context(context)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    view.load_uri(f"http://127.0.0.1:{server.server_address[1]}/")
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
