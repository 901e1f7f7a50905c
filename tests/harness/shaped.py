"""Shaped lines: the release service as a user's line delivers its installer (slow after a fast
start, pausing, silent half-way, reset), over keep-alive connections that the lookup and the
download may share, as a release host that serves its own installer does; and a forward proxy
(CONNECT tunnels and absolute-form requests) that both libcurl and WinHTTP can be sent through.

Shaping is paced by the clock, not by busy work: the fast part goes out in one sendall, the rate
is a token bucket that sleeps until the next piece is due, pauses and silences wait on an event
that closing the server sets. Every wait has a limit."""
import select
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse

from .servers import ReleaseService, _NotingServer, _ReleaseHandler

# A piece of a rated body: what the rate lets out in this long, so the line is smooth at every
# scale that a progress bar sampled four times a second could see.
PIECE_SECONDS = 0.05
# However a case shapes its body, a held connection is let go after this long.
HOLD_LIMIT = 180.0


class Shape:
    """How the installer's body comes, in body bytes and seconds:
    - first_byte_delay: the status line waits this long after the request;
    - fast_prefix: this many bytes as fast as the client takes them, then
    - rate: bytes per second (None: as fast as the client takes them);
    - pauses: (offset, seconds): nothing for that long once `offset` bytes are out;
    - silent_after: after this many bytes nothing more, the connection held open until the client
      closes it (or HOLD_LIMIT);
    - reset_after: after this many bytes the connection is reset (RST, not FIN);
    - reset_requests: the first this many installer requests are reset as soon as they have been
      read, before any byte of a response."""

    def __init__(self, rate=None, fast_prefix=0, pauses=(), silent_after=None, reset_after=None,
                 first_byte_delay=0.0, reset_requests=0):
        self.rate, self.fast_prefix = rate, fast_prefix
        self.reset_requests = reset_requests
        self.pauses = sorted(pauses)
        self.silent_after, self.reset_after = silent_after, reset_after
        self.first_byte_delay = first_byte_delay


class Delivery:
    """What happened to one shaped body, in time.monotonic() seconds: when the request came, the
    headers and the fast part went out, each piece (time, bytes out after it), the pauses (offset,
    start, end), the last byte, and how and when it ended ("complete", "silent" (then the client
    closed), "held" (HOLD_LIMIT or the server closed), "reset", "client closed" (mid-body))."""

    def __init__(self, connection, length):
        self.connection, self.length = connection, length
        self.requested = time.monotonic()
        self.headers_sent = self.prefix_sent = self.last_byte = self.ended = None
        self.pieces, self.pauses = [], []
        self.sent = 0
        self.end = None

    def flowing(self, after, until):
        """The spans (start, end) within [after, until] in which pieces kept coming no more than
        a second apart: where bytes flowed, the pauses left out."""
        spans, start, last = [], None, None
        for t, _ in self.pieces:
            if t < after or t > until:
                continue
            if last is not None and t - last > 1.0:
                spans.append((start, last))
                start = None
            if start is None:
                start = t
            last = t
        if start is not None and last > start:
            spans.append((start, last))
        return spans

    def summary(self):
        def since(t):
            return None if t is None else round(t - self.requested, 2)
        return ("connection %d, %d of %d bytes, headers at %s s, fast part out at %s s, last byte at %s s, "
                "pauses %r, ended %r at %s s" % (
                    self.connection, self.sent, self.length, since(self.headers_sent), since(self.prefix_sent),
                    since(self.last_byte), [(o, since(s), since(e)) for o, s, e in self.pauses], self.end,
                    since(self.ended)))


class _Gone(Exception):
    """The client closed or reset the connection."""


class _ShapedHandler(_ReleaseHandler):
    # No send or receive on a connection waits longer (a client that stops reading).
    timeout = HOLD_LIMIT

    def setup(self):
        super().setup()
        self.number = self.server.next_connection()

    def do_GET(self):
        server = self.server
        server.note_request(self.number, self.path)
        shape = server.shape
        if self.path != "/installer.bin" or shape is None:
            return super().do_GET()
        script = server.script
        with script.lock:
            script.requests.append(self.path)
            script.request_times.append((self.path, time.monotonic()))
        delivery = Delivery(self.number, len(script.installer))
        if server.add_delivery(delivery) <= shape.reset_requests:
            self._reset()
            delivery.end, delivery.ended = "reset", time.monotonic()
            self.close_connection = True
            return
        try:
            self._deliver(shape, memoryview(script.installer), delivery)
        except _Gone:
            delivery.end, delivery.ended = "client closed", time.monotonic()
        finally:
            if delivery.end != "complete":
                self.close_connection = True

    def _deliver(self, shape, data, delivery):
        if shape.first_byte_delay:
            self._wait(shape.first_byte_delay)
        try:
            self._headers(200, len(data))
        except OSError as error:
            raise _Gone() from error
        delivery.headers_sent = time.monotonic()
        stop = len(data)
        for cut in (shape.silent_after, shape.reset_after):
            if cut is not None:
                stop = min(stop, cut)
        pauses = [p for p in shape.pauses if p[0] < stop]
        offset = 0
        bucket_start, bucket_offset = time.monotonic(), 0
        while offset < stop:  # each turn sends at least a byte or takes a pause off the list
            if pauses and pauses[0][0] <= offset:
                _, seconds = pauses.pop(0)
                start = time.monotonic()
                self._wait(seconds)
                delivery.pauses.append((offset, start, time.monotonic()))
                bucket_start, bucket_offset = time.monotonic(), offset
                continue
            boundary = min([stop] + [p[0] for p in pauses])
            if offset < shape.fast_prefix or shape.rate is None:
                end = boundary if shape.rate is None else min(boundary, shape.fast_prefix)
            else:
                piece = max(1, int(shape.rate * PIECE_SECONDS))
                end = min(boundary, offset + piece)
                due = bucket_start + (offset - bucket_offset) / shape.rate
                if due > time.monotonic():
                    self._wait(due - time.monotonic())
            self._send(data[offset:end])
            offset = end
            now = time.monotonic()
            delivery.sent = offset
            delivery.pieces.append((now, offset))
            delivery.last_byte = now
            if offset >= shape.fast_prefix and delivery.prefix_sent is None:
                delivery.prefix_sent = now
                bucket_start, bucket_offset = now, offset
        if stop == len(data):
            delivery.end, delivery.ended = "complete", time.monotonic()
        elif stop == shape.reset_after:
            self._reset()
            delivery.end, delivery.ended = "reset", time.monotonic()
        else:
            delivery.end = "silent" if self._held() else "held"
            delivery.ended = time.monotonic()

    def _send(self, piece):
        try:
            self.connection.sendall(piece)
        except OSError as error:  # a broken pipe, a reset, a TLS failure
            raise _Gone() from error

    def _wait(self, seconds):
        """Sleeps, but not past the server's closing."""
        if self.server.closing.wait(min(seconds, HOLD_LIMIT)):
            raise _Gone()

    def _held(self):
        """Holds the connection, sending nothing, until the client closes it (True) or the limit
        or the server's closing comes first (False)."""
        deadline = time.monotonic() + HOLD_LIMIT
        sock = self.connection
        while not self.server.closing.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([sock], [], [], min(left, 0.5))
            if not readable:
                continue
            try:
                if not sock.recv(4096):
                    return True
            except ssl.SSLWantReadError:
                continue  # part of a TLS record: the rest comes, or the client closes
            except (OSError, ssl.SSLError):
                return True
        return False

    def _reset(self):
        """An RST: a zero linger time makes close() reset the connection. The descriptor is
        closed here, at once, since the handler's own closing would send a FIN first; the
        reading file holds it open until it is closed too."""
        sock = self.connection
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        sock.close()


class ShapedService(ReleaseService):
    """The release service (servers.ReleaseService: the release record, the installer, the crash
    reports, over http or https) whose installer comes as `shape` (a Shape; None: as the release
    service sends it). Connections are numbered as they come (1, 2, ...); requests() gives
    (connection, path) of every request and deliveries() each shaped body's Delivery."""

    handler = _ShapedHandler

    def __init__(self, port, tls=None):
        self.closing = threading.Event()
        self._lock = threading.Lock()
        self.shape = None
        self._numbered, self._requests, self._deliveries = 0, [], []
        super().__init__(port, tls)

    def reset(self):
        super().reset()
        with self._lock:
            self.shape = None
            self._requests, self._deliveries = [], []

    def next_connection(self):
        with self._lock:
            self._numbered += 1
            return self._numbered

    def note_request(self, connection, path):
        with self._lock:
            self._requests.append((connection, path.split("?")[0]))

    def add_delivery(self, delivery):
        """Notes a delivery; returns how many there have been."""
        with self._lock:
            self._deliveries.append(delivery)
            return len(self._deliveries)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def deliveries(self):
        with self._lock:
            return list(self._deliveries)

    def close(self):
        self.closing.set()
        super().close()


# ---------------------------------------------------------------- forward proxy

# A relayed connection quiet for this long ends; longer than any silence a case shapes, so the
# program's own limits strike first.
PROXY_IDLE_LIMIT = 120.0


def _read_head(sock, limit=65536, timeout=30.0):
    """The request head (up to the empty line) and whatever came after it, or (None, b"")."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < limit:
            more = sock.recv(4096)
            if not more:
                return None, b""
            data += more
    except OSError:
        return None, b""
    finally:
        sock.settimeout(None)
    head, sep, rest = data.partition(b"\r\n\r\n")
    return (head + sep, rest) if sep else (None, b"")


def _loopback_target(host, port):
    return host in ("127.0.0.1", "localhost") and 0 < port < 65536


class _ProxyHandler(socketserver.BaseRequestHandler):
    """One client connection: a CONNECT tunnel, or absolute-form requests (GET http://host/...)
    passed on as they are to that host, which takes the absolute form as HTTP/1.1 servers must.
    Only loopback targets are served; the client's later requests go to the first one's host."""

    def handle(self):
        client = self.request
        head, rest = _read_head(client)
        if head is None:
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        method, target = (request_line + ["", ""])[:2]
        self.server.note((method, target))
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            forward = rest
        else:
            parts = urllib.parse.urlsplit(target)
            host, port = parts.hostname or "", parts.port or 80
            forward = head + rest
            if parts.scheme != "http":
                host = ""
        try:
            port = int(port)
        except ValueError:
            port = 0
        if not _loopback_target(host, port):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            self.server.count_upstream()
            if method == "CONNECT":
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if forward:
                upstream.sendall(forward)
            _relay(client, upstream, self.server.closing)


def _reset_socket(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def _relay(a, b, closing):
    """Both ways until both sides have closed, one resets (the reset is passed on), all is quiet
    for PROXY_IDLE_LIMIT or the proxy closes. A side's close is passed on as a half-close."""
    other = {a: b, b: a}
    open_ends = [a, b]
    while open_ends and not closing.is_set():
        ready, _, _ = select.select(open_ends, [], [], PROXY_IDLE_LIMIT)
        if not ready:
            return
        for end in ready:
            try:
                data = end.recv(65536)
            except ConnectionResetError:
                _reset_socket(other[end])
                return
            except OSError:
                return
            try:
                if data:
                    other[end].sendall(data)
                else:
                    other[end].shutdown(socket.SHUT_WR)
                    open_ends.remove(end)
            except ConnectionResetError:
                _reset_socket(end)
                return
            except OSError:
                return


class ForwardProxy(_NotingServer):
    """A loopback HTTP proxy: CONNECT tunnels and plain forwarded requests to loopback ports,
    relayed byte for byte (so the origin's shaping, silences and resets reach the client as they
    are). Notes each connection's first request as (method, target); upstream_connections()
    counts the connections it made to origins."""

    def __init__(self, port):
        self.closing = threading.Event()
        self._upstreams = 0
        self._upstream_lock = threading.Lock()
        super().__init__(port, _ProxyHandler)

    def count_upstream(self):
        with self._upstream_lock:
            self._upstreams += 1

    def upstream_connections(self):
        with self._upstream_lock:
            return self._upstreams

    def close(self):
        self.closing.set()
        super().close()
