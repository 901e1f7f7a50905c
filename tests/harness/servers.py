"""The loopback servers the program meets: the release service (which also hands out the installer
and receives crash reports, as the compiled-in addresses of a test build all point at it), a
stand-in for a running product, and an HTTP proxy that tunnels CONNECT requests."""
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

# The running-product probe's fixed port.
PRODUCT_PORT = 43936


class ReleaseScript:
    """What the release service does; a case changes it between runs. The installer is either
    `installer` (bytes, sent in steps over `pace_seconds`) or the file `installer_path` (sent with
    sendfile: the kernel copies from the page cache, no per-byte work here)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stall = threading.Event()    # set: the installer's headers go out, then nothing
        self.release = threading.Event()  # set: stalled requests may end
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []
            self.request_times = []  # (path, time.monotonic()) of each GET
            self.envelopes = []  # (path, body) of each crash report
        # (status, extra headers) answered to the first requests for the installer, in turn.
        self.installer_refusals = []
        self.installer = b""
        self.installer_path = None
        self.pace_seconds = 0.0
        self.installer_delay = 0.0
        self.stall.clear()
        self.release.set()

    def envelope_events(self):
        """The event of every crash report received, in order (its third line)."""
        with self.lock:
            envelopes = list(self.envelopes)
        return [(path, json.loads(body.split(b"\n")[2])) for path, body in envelopes]


class _ReleaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        # A request target in absolute form ("GET https://host/path"), which HTTP/1.1 servers
        # must accept, is taken as its path: Wine 8's WinHTTP sends that form inside a proxy's
        # CONNECT tunnel too.
        if not super().parse_request():
            return False
        parts = urllib.parse.urlsplit(self.path)
        if parts.scheme in ("http", "https") and parts.netloc:
            self.path = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
        return True

    def do_GET(self):
        script = self.server.script
        with script.lock:
            script.requests.append(self.path)
            script.request_times.append((self.path, time.monotonic()))
            refusal = script.installer_refusals.pop(0) if self.path == "/installer.bin" and \
                script.installer_refusals else None
        if refusal:
            status, headers = refusal
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/release/"):
            base = self.server.base_url
            body = json.dumps({"macM1": base + "/m1", "windows": base + "/installer.bin",
                               "macIntel": base + "/intel"}).encode()
            self._headers(200, len(body))
            self.wfile.write(body)
        elif self.path == "/installer.bin":
            time.sleep(script.installer_delay)
            try:
                if script.installer_path:
                    self._send_file(script)
                else:
                    self._send_bytes(script)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self._headers(404, 0)

    def _send_file(self, script):
        with open(script.installer_path, "rb") as f:
            self._headers(200, os.fstat(f.fileno()).st_size)
            self.wfile.flush()
            if not self._stalled(script):
                self.connection.sendfile(f)

    def _send_bytes(self, script):
        data = script.installer
        self._headers(200, len(data))
        if self._stalled(script):
            return
        steps = 50 if script.pace_seconds > 0 else 1
        step = max(1, len(data) // steps)
        for offset in range(0, len(data), step):
            self.wfile.write(data[offset:offset + step])
            self.wfile.flush()
            if script.pace_seconds > 0:
                time.sleep(script.pace_seconds / steps)

    def _stalled(self, script):
        if not script.stall.is_set():
            return False
        self.wfile.flush()
        script.release.wait(120)
        return True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.script.lock:
            self.server.script.envelopes.append((self.path, body))
        self._headers(200, 2)
        self.wfile.write(b"{}")

    def _headers(self, status, length):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.end_headers()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves on 127.0.0.1:port from a thread of its own until close()."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, handler):
        super().__init__(("127.0.0.1", port), handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _NotingServer(_Server):
    """A server whose handlers note what they were asked (note()); seen() gives a copy."""

    def __init__(self, port, handler):
        self._noted = []
        self._noted_lock = threading.Lock()
        super().__init__(port, handler)

    def note(self, item):
        with self._noted_lock:
            self._noted.append(item)

    def seen(self):
        with self._noted_lock:
            return list(self._noted)


class ReleaseService(_Server):
    """The release endpoint (/release/), the installer (/installer.bin) and the crash-report
    receiver (POST), over http, or https with the ssl.SSLContext in `tls` (which a case may swap
    between requests). Connections are counted, and handshakes a client refused too. A subclass
    may answer with a handler of its own (`handler`, a _ReleaseHandler)."""

    handler = _ReleaseHandler

    def __init__(self, port, tls=None):
        self.script = ReleaseScript()
        self.default_tls = self.tls = tls
        self.connections = self.refused_handshakes = 0
        super().__init__(port, self.handler)

    @property
    def base_url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.server_address[1])

    def reset(self):
        """As it was started, for the next case."""
        self.script.reset()
        self.tls = self.default_tls
        self.connections = self.refused_handshakes = 0

    def finish_request(self, request, client_address):
        self.connections += 1
        tls = self.tls
        if tls:
            # In the request's own thread: a client that stalls its handshake holds up no other.
            request.settimeout(30)
            try:
                request = tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.refused_handshakes += 1
                return
        super().finish_request(request, client_address)

    def close(self):
        self.script.release.set()  # stalled requests end
        super().close()


class _ProductHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        # Each answer ends its connection, so a stand-in that has stopped is gone: Wine's WinHTTP
        # keeps connections in one pool for the whole process and would send the next probe over
        # a kept one to a handler thread that outlives the server.
        self.close_connection = True
        self.send_response(404)
        self.send_header("Content-Length", "9")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"not found")


def product_running():
    """Stands in for a running product on its fixed local port; use with `with`."""
    return _Server(PRODUCT_PORT, _ProductHandler)


class _TunnelHandler(socketserver.StreamRequestHandler):
    """One CONNECT request: noted, then relayed both ways until either side closes or all is
    quiet for a while. Only loopback targets are tunnelled."""

    def handle(self):
        request_line = self.rfile.readline(8192).decode("latin-1").split()
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        self.server.note(tuple(request_line[:2]))
        if len(request_line) < 2 or request_line[0] != "CONNECT" or not request_line[1].startswith("127.0.0.1:"):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(request_line[1].split(":")[1])), timeout=10)
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            ends = [self.connection, upstream]
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)


class TunnelProxy(_NotingServer):
    """A loopback HTTP proxy that tunnels CONNECT requests to loopback ports and notes each
    request as (method, target)."""

    def __init__(self, port):
        super().__init__(port, _TunnelHandler)


class _TextHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.note(self.path)
        body = self.server.text.encode()
        self.send_response(200)
        self.send_header("Content-Type", self.server.content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TextServer(_NotingServer):
    """Serves `text` for every GET over plain http (a proxy configuration script, for example),
    noting each path."""

    def __init__(self, port, text, content_type="application/x-ns-proxy-autoconfig"):
        self.text, self.content_type = text, content_type
        super().__init__(port, _TextHandler)


class _LogonProxyHandler(socketserver.StreamRequestHandler):
    """Answers every request with 407 and the logon schemes of the server's `offers`."""

    def handle(self):
        while True:
            request_line = self.rfile.readline(8192)
            if not request_line:
                return
            while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                pass
            self.server.note(request_line.decode("latin-1").strip())
            headers = "".join("Proxy-Authenticate: %s\r\n" % offer for offer in self.server.offers)
            self.wfile.write(("HTTP/1.1 407 Proxy Authentication Required\r\n%sContent-Length: 0\r\n\r\n"
                              % headers).encode())
            self.wfile.flush()


class LogonProxy(_NotingServer):
    """A loopback proxy that lets nothing through without a logon it never accepts; notes each
    request line."""

    def __init__(self, port, offers=('Basic realm="corp"',)):
        self.offers = offers
        super().__init__(port, _LogonProxyHandler)
