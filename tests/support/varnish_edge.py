#!/usr/bin/env python3
"""A caching edge in front of an update server, as a CDN puts one there, for
the tests and benchmarks: three servers on loopback, started and stopped
together.

  varnish_edge.py --root DIR --state DIR --cert PEM --key PEM [--port N]
                  [--server-block FILE]

  TLS front   nginx on every loopback address (port N or a free one, written
              to STATE/port once all three answer), HTTP/2 offered; it
              terminates TLS, as a CDN's edge does, and passes every request
              over HTTP/1.1 to varnishd. It logs each request, tab-separated,
              to STATE/edge.log: status, body bytes, bytes with headers,
              varnish's X-Cache, whether If-None-Match was sent (inm or -),
              Accept-Encoding, Range, protocol, method, request URI.
  cache       varnishd (STATE/edge.vcl) with the cache rules of a CDN: it
              honours Cache-Control (max-age, s-maxage; no-store and private
              are not kept), keeps answers without it an hour, and keeps a
              no-cache answer but asks the origin again (conditionally) on
              every request. X-Cache is HIT, MISS, or REVALIDATED (the origin
              answered 304 to varnish's conditional request).
  origin      nginx over plain HTTP on 127.0.0.1, serving DIR with the
              location rules of deploy/nginx/tessel-updates.conf (or of
              --server-block, a file marked the same way); it logs to
              STATE/origin.log: status, body bytes, whether If-None-Match
              was sent, Accept-Encoding, request URI.

The origin's and the cache's ports go to STATE/origin-port and
STATE/varnish-port. The program stays the parent of the three: SIGTERM (or
the death of its own parent) stops them all, and if one of them ends, it
stops the others and exits 1.

Tests and benchmarks import Edge from here to run it and read its log.
"""

import argparse
import collections
import os
import re
import signal
import socket
import subprocess
import sys
import time

from child_process import die_with_parent, free_port, loopback_hosts, write_port

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVER_BLOCK = os.path.join(REPO, "deploy", "nginx", "tessel-updates.conf")
ADJUST = os.path.join(REPO, "scripts", "lib", "adjust_server_block.awk")

NGINX_MAIN = """\
daemon off;
master_process off;
worker_processes 1;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  map $http_if_none_match $conditional {{ "" -; default inm; }}
{http}
}}
"""

ORIGIN_HTTP = """\
  log_format origin '$status\\t$body_bytes_sent\\t$conditional\\t$http_accept_encoding\\t$request_uri';
  access_log {state}/origin.log origin;
  include {dir}/server.conf;
"""

FRONT_HTTP = """\
  log_format edge '$status\\t$body_bytes_sent\\t$bytes_sent\\t$upstream_http_x_cache\\t$conditional\\t'
                  '$http_accept_encoding\\t$http_range\\t$server_protocol\\t$request_method\\t$request_uri';
  access_log {state}/edge.log edge;
  upstream cache {{
    server 127.0.0.1:{cache_port};
    keepalive 32;
  }}
  server {{
{listen}    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    keepalive_requests 10000;
    location / {{
      proxy_pass http://cache;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
    }}
  }}
"""

# builtin.vcl would turn a no-cache answer into a hit-for-miss (never kept),
# so every branch here ends in its own return.
VCL = """\
vcl 4.1;

backend origin {{
  .host = "127.0.0.1";
  .port = "{origin_port}";
}}

sub vcl_backend_response {{
  if (beresp.http.Set-Cookie || beresp.http.Cache-Control ~ "(?i)(no-store|private)") {{
    set beresp.uncacheable = true;
    set beresp.ttl = 120s;
    return (deliver);
  }}
  if (beresp.http.Cache-Control ~ "(?i)no-cache") {{
    # Kept only so that the next request can be a conditional one; varnish
    # skips a kept object whose ttl is 0, so it is fresh for 1 ms.
    set beresp.ttl = 1ms;
    set beresp.grace = 0s;
    set beresp.keep = 1h;
  }}
  if (beresp.was_304) {{
    set beresp.http.X-Origin-Answer = "304";
  }} else {{
    unset beresp.http.X-Origin-Answer;
  }}
  return (deliver);
}}

sub vcl_deliver {{
  if (obj.hits > 0) {{
    set resp.http.X-Cache = "HIT";
  }} elsif (resp.http.X-Origin-Answer == "304") {{
    set resp.http.X-Cache = "REVALIDATED";
  }} else {{
    set resp.http.X-Cache = "MISS";
  }}
  unset resp.http.X-Origin-Answer;
}}
"""


def plain_http(server_block):
    """The deploy server block as one that speaks plain HTTP: the origin
    sits behind the edge, which terminates TLS. A plain listen with http2
    would speak only HTTP/2 without TLS, which varnish does not."""
    lines = []
    for line in server_block.splitlines(keepends=True):
        words = line.split()
        if words and (words[0].startswith("ssl_") or words[0] == "http2"):
            continue
        if words and words[0] == "listen":
            line = re.sub(r"[ \t]+(ssl|http2)(?=[ \t;])", "", line)
        lines.append(line)
    return "".join(lines)


def origin_block(server_block, root, port, cert, key):
    adjusted = subprocess.run(
        ["awk", "-v", "port=%d" % port, "-v", "hosts=127.0.0.1", "-v", "server_name=localhost",
         "-v", "root=" + root, "-v", "ssl_certificate=" + cert, "-v", "ssl_certificate_key=" + key,
         "-f", ADJUST, server_block], check=True, stdout=subprocess.PIPE, text=True).stdout
    return plain_http(adjusted)


def listen_lines(port):
    return "".join("    listen %s:%d ssl http2;\n" % ("[%s]" % host if ":" in host else host, port)
                   for host in loopback_hosts())


def distinct_ports(given):
    """The front's port (`given`, or a free one), the origin's and the
    cache's: nothing listens on them yet, so free_port can hand out one
    twice."""
    ports = [given] if given else []
    while len(ports) < 3:
        port = free_port()
        if port not in ports:
            ports.append(port)
    return ports


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Children:
    """The three servers, each ended with its parent (this program) too."""

    def __init__(self):
        self.processes = []

    def start(self, name, args, log):
        with open(log, "ab") as out:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       preexec_fn=die_with_parent)
        self.processes.append((name, process))

    def ended(self):
        return next(((name, p.returncode) for name, p in self.processes if p.poll() is not None), None)

    def stop(self):
        for _, process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        for _, process in self.processes:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def wait_until_up(children, ports, state):
    deadline = time.monotonic() + 60
    for port in ports:
        while not answers(port):
            ended = children.ended()
            if ended or time.monotonic() > deadline:
                what = "%s exited with %s" % ended if ended else "port %d does not answer" % port
                raise RuntimeError("the edge did not start: %s (see the logs in %s)" % (what, state))
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--server-block", default=SERVER_BLOCK)
    args = parser.parse_args()
    die_with_parent()

    state = os.path.abspath(args.state)
    cert, key = os.path.abspath(args.cert), os.path.abspath(args.key)
    os.makedirs(state, exist_ok=True)
    port, origin_port, cache_port = distinct_ports(args.port)

    origin = os.path.join(state, "origin")
    write(os.path.join(origin, "server.conf"),
          origin_block(args.server_block, os.path.abspath(args.root), origin_port, cert, key))
    write(os.path.join(origin, "nginx.conf"),
          NGINX_MAIN.format(dir=origin, http=ORIGIN_HTTP.format(state=state, dir=origin)))
    front = os.path.join(state, "front")
    write(os.path.join(front, "nginx.conf"), NGINX_MAIN.format(dir=front, http=FRONT_HTTP.format(
        state=state, cache_port=cache_port, listen=listen_lines(port), cert=cert, key=key)))
    vcl = write(os.path.join(state, "edge.vcl"), VCL.format(origin_port=origin_port))
    write(os.path.join(state, "origin-port"), str(origin_port))
    write(os.path.join(state, "varnish-port"), str(cache_port))

    children = Children()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    status = 0
    try:
        children.start("origin nginx", ["/usr/sbin/nginx", "-p", origin, "-c", os.path.join(origin, "nginx.conf")],
                       os.path.join(origin, "stderr.log"))
        # -j none: no jail, so that it runs alike as root and as any user;
        # no grace by default, so stale answers are served only where the
        # origin allows it (stale-while-revalidate).
        children.start("varnishd", ["/usr/sbin/varnishd", "-F", "-j", "none", "-n", os.path.join(state, "varnish"),
                                    "-a", "127.0.0.1:%d" % cache_port, "-T", "127.0.0.1:0", "-f", vcl,
                                    "-s", "malloc,256m", "-p", "default_ttl=3600", "-p", "default_grace=0"],
                       os.path.join(state, "varnishd.log"))
        children.start("front nginx", ["/usr/sbin/nginx", "-p", front, "-c", os.path.join(front, "nginx.conf")],
                       os.path.join(front, "stderr.log"))
        wait_until_up(children, (origin_port, cache_port, port), state)
        write_port(state, port)
        while not stopping:
            ended = children.ended()
            if ended:
                print("varnish_edge: %s exited with %s" % ended, file=sys.stderr)
                status = 1
                break
            time.sleep(0.2)
    except RuntimeError as e:
        print("varnish_edge: %s" % e, file=sys.stderr)
        status = 1
    finally:
        children.stop()
    return status


LogEntry = collections.namedtuple("LogEntry", "status body_bytes bytes cache conditional accept_encoding range "
                                              "protocol method uri")


class Edge:
    """This program as a child of the caller, up and answering at `url`."""

    def __init__(self, root, state, pki, server_block=None):
        os.makedirs(state, exist_ok=True)
        self.state = state
        port_file = os.path.join(state, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        args = [sys.executable, os.path.abspath(__file__), "--root", root, "--state", state,
                "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")]
        if server_block:
            args += ["--server-block", server_block]
        self.errors = open(os.path.join(state, "edge.err"), "w")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.errors, stderr=self.errors)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(os.path.join(state, "edge.err")) as f:
                    raise RuntimeError("the caching edge did not start: " + f.read().strip())
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "https://localhost:%d/" % self.port

    def entries(self, settle=0.3):
        """What edge.log holds once it has stopped growing for `settle`
        seconds: nginx logs a request after its last byte went out, which
        can be just after the client has it."""
        path = os.path.join(self.state, "edge.log")
        seen, quiet_since = -1, time.monotonic()
        while True:
            size = os.path.getsize(path) if os.path.exists(path) else 0
            if size != seen:
                seen, quiet_since = size, time.monotonic()
            elif time.monotonic() - quiet_since >= settle:
                break
            time.sleep(0.05)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [_entry(line) for line in f if line.strip()]

    def purge(self, url_pattern):
        """Drops what the cache keeps for URLs matching the regular
        expression, as a publisher purges a CDN."""
        subprocess.run(["varnishadm", "-n", os.path.join(self.state, "varnish"), "ban", "req.url ~ " + url_pattern],
                       check=True, stdout=subprocess.DEVNULL)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.errors.close()


def _entry(line):
    fields = line.rstrip("\n").split("\t")
    return LogEntry(int(fields[0]), int(fields[1]), int(fields[2]), *fields[3:])


if __name__ == "__main__":
    sys.exit(main())
