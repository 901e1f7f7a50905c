#!/usr/bin/env python3
"""Local stand-in for the release service, the installer host and the crash-report receiver.

Serves, on 127.0.0.1 only:
  GET  /release/?dev=false        the release record, pointing at /installer.bin
  GET  /installer.bin             the signed demo installer, with its length, paced so the bar moves
  POST /api/<project>/envelope/   crash reports, appended to <state>/envelopes.log
Writes the chosen port to <state>/port once it listens.
"""
import argparse
import http.server
import json
import os
import socketserver
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("demo-server: " + (fmt % args) + "\n")

    def _send(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        cfg = self.server.cfg
        if self.path.startswith("/release/"):
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            record = {
                "macM1": base + "/mac-arm.dmg",
                "windows": base + "/installer.bin",
                "macIntel": base + "/mac-intel.dmg",
            }
            self._send(200, json.dumps(record).encode(), "application/json")
        elif self.path == "/installer.bin":
            with open(cfg.installer, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            # Paced in steps so that the progress bar visibly moves during the demo.
            step = max(1, len(data) // 60)
            for offset in range(0, len(data), step):
                self.wfile.write(data[offset:offset + step])
                self.wfile.flush()
                time.sleep(cfg.seconds / 60.0)
        else:
            self._send(404, b"not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if "/envelope/" in self.path:
            with open(os.path.join(self.server.cfg.state, "envelopes.log"), "ab") as f:
                f.write(body + b"\n")
            self._send(200, b"{}", "application/json")
        else:
            self._send(404, b"not found", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=4.0, help="time to serve the installer")
    cfg = parser.parse_args()
    server = Server(("127.0.0.1", cfg.port), Handler)
    server.cfg = cfg
    with open(os.path.join(cfg.state, "port"), "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
