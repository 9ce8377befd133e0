#!/usr/bin/env python3
"""A small HTTPS server for tests, scripted per path to misbehave.

It serves files from --root (a path ending in "/" serves its index.json) and
applies, per request path, a rule from the JSON object in --rules:

  {"/files/win10/": {"action": "status", "code": 404}, ...}

The rule "*", when given, applies to every path without a rule of its own.

Actions:
  serve                 200 with the file (the default); for "Range: bytes=N-",
                        206 with the rest from N
  ignore_range          200 with the whole file, whatever Range asks
  wrong_range           for "Range: bytes=N-", 206 with the file from 0
  status  code, body    that status with that body (302 also gets a Location)
  replace body          200 with other bytes than the file's
  truncate send         promise the whole file, send `send` bytes, close
  stall send            promise the whole file, send `send` bytes, then go silent
  drip interval         send the file one byte per `interval` seconds
  reset send            send `send` bytes of the file, then reset the connection
  unsized               200 with the file but without a length, then close
  endless               200 without a length, then bytes until the client leaves
  silent                accept, read the request, never answer
  hang_up               read the request, close the connection without a byte

Every request path is appended to --log as it arrives, and "PATH RANGE" for
each request with a Range header to --log with ".ranges" appended. The chosen port is
written to --port-file once the server listens, on every loopback address
the machine has (127.0.0.1 and ::1: "localhost" may name either). Everything it does is bounded
in time: it exits after --lifetime seconds at the latest.
"""

import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from child_process import die_with_parent, fault_server_arguments, free_port, loopback_hosts

SILENCE_LIMIT = 120  # seconds a stalled or silent answer is held at most


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        with self.server.log_lock, open(self.server.log, "a", encoding="utf-8", errors="surrogateescape") as log:
            log.write(path + "\n")
            if self.headers.get("Range"):
                with open(self.server.log + ".ranges", "a", encoding="utf-8", errors="surrogateescape") as ranges:
                    ranges.write(path + " " + self.headers["Range"] + "\n")
        rule = self.server.rules.get(path, self.server.rules.get("*", {"action": "serve"}))
        getattr(self, "act_" + rule["action"])(path, rule)

    def content(self, path):
        local = os.path.join(self.server.root, path.lstrip("/"))
        if path.endswith("/"):
            local = os.path.join(local, "index.json")
        try:
            with open(local, "rb") as f:
                return f.read()
        except OSError:
            return None

    def head(self, code, length=None, extra=()):
        self.send_response(code)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def range_start(self):
        """N of "Range: bytes=N-", or None."""
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit():
            return int(asked[6:-1])
        return None

    def act_serve(self, path, rule, honour_range=True):
        body = self.content(path)
        if body is None:
            return self.act_status(path, {"code": 404, "body": "not found"})
        start = self.range_start() if honour_range else None
        if start is None:
            self.head(200, len(body))
            self.wfile.write(body)
        elif start >= len(body):
            self.head(416, 0, [("Content-Range", "bytes */%d" % len(body))])
        else:
            self.head(206, len(body) - start, [("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))])
            self.wfile.write(body[start:])

    def act_ignore_range(self, path, rule):
        self.act_serve(path, rule, honour_range=False)

    def act_wrong_range(self, path, rule):
        body = self.content(path) or b""
        self.head(206, len(body), [("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))])
        self.wfile.write(body)

    def act_status(self, path, rule):
        body = rule.get("body", "error page").encode()
        extra = [("Location", "/elsewhere")] if 300 <= rule["code"] < 400 else []
        self.head(rule["code"], len(body), extra)
        self.wfile.write(body)

    def act_replace(self, path, rule):
        body = rule["body"].encode()
        self.head(200, len(body))
        self.wfile.write(body)

    def act_truncate(self, path, rule):
        body = self.content(path) or b""
        self.head(200, len(body))
        self.wfile.write(body[: rule["send"]])
        self.wfile.flush()
        self.close_connection = True

    def act_stall(self, path, rule):
        body = self.content(path) or b""
        self.head(200, len(body))
        self.wfile.write(body[: rule["send"]])
        self.wfile.flush()
        self.wait_for_client_to_leave()

    def act_drip(self, path, rule):
        body = self.content(path) or b""
        self.head(200, len(body))
        deadline = time.monotonic() + SILENCE_LIMIT
        for byte in body:
            if time.monotonic() > deadline:
                break
            try:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
            except OSError:
                break
            time.sleep(rule.get("interval", 1.0))
        self.close_connection = True

    def act_reset(self, path, rule):
        body = self.content(path) or b""
        self.head(200, len(body))
        self.wfile.write(body[: rule["send"]])
        self.wfile.flush()
        # SO_LINGER with a zero timeout turns close() into a reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def act_hang_up(self, path, rule):
        self.close_connection = True

    def act_unsized(self, path, rule):
        body = self.content(path) or b""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True

    def act_endless(self, path, rule):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * 65536
        deadline = time.monotonic() + SILENCE_LIMIT
        try:
            while time.monotonic() < deadline:
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    def act_silent(self, path, rule):
        self.wait_for_client_to_leave()

    def wait_for_client_to_leave(self):
        self.connection.settimeout(SILENCE_LIMIT)
        try:
            self.connection.recv(1)
        except OSError:
            pass
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so one slow
        # client cannot hold up the others.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-answer are the point of this server


class Server6(Server):
    address_family = socket.AF_INET6



def main():
    args = fault_server_arguments(__doc__.splitlines()[0], 600)
    die_with_parent()

    # One server per loopback address, sharing rules and log: "localhost"
    # may name either address.
    port = args.port or free_port()
    with open(args.rules, encoding="utf-8") as f:
        rules = json.load(f)
    log_lock = threading.Lock()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    servers = []
    for host in loopback_hosts():
        server = (Server6 if ":" in host else Server)((host, port), Handler)
        server.root, server.rules, server.log, server.log_lock, server.tls = args.root, rules, args.log, log_lock, tls
        servers.append(server)

    port_file = args.port_file + ".tmp"
    with open(port_file, "w") as f:
        f.write(str(port))
    os.replace(port_file, args.port_file)

    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    sys.exit(main())
