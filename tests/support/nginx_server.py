#!/usr/bin/env python3
"""Serves a folder over HTTPS with nginx on loopback, as the tests' good
update server: writes a configuration into --state and becomes nginx.

  nginx_server.py --root DIR --state DIR --cert PEM --key PEM [--port N] [--no-http2] [--gzip-static]
                  [--send-timeout SECONDS] [--requests-per-connection N]

It listens on every loopback address the machine has (127.0.0.1 and ::1),
as "localhost" may name either. The port (a free one unless --port is given) is written to STATE/port
before nginx starts; the paths it serves are logged, raw, one per line, to
STATE/access.log, and with protocol, connection number, status, body bytes
sent and the Range asked for ("-" for none) to STATE/detail.log. A folder's index document is
its index.json, so the manifest answers at files/CHANNEL/. HTTP/2 is offered
(ALPN) unless --no-http2 is given. With --gzip-static, a client that asks
for gzip gets FILE.gz where the tree has one (as the deploy block serves
manifests); the detail log's body bytes are then the compressed ones.
--send-timeout sets nginx's send_timeout (60 s by default): a stream that
nginx could not send on for that long is reset (over HTTP/1.1, the
connection is closed).
--requests-per-connection sets nginx's keepalive_requests (1,000 by
default): after that many requests, nginx ends the connection (over HTTP/2
with a GOAWAY), as servers and CDNs do.
"""

import argparse
import os

from child_process import die_with_parent, free_port, loopback_hosts, write_port

CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
error_log {state}/error.log;
pid {state}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format paths '$request_uri';
  log_format detail '$server_protocol $connection $status $body_bytes_sent $http_range $request_uri';
  access_log {state}/access.log paths;
  access_log {state}/detail.log detail;
  client_body_temp_path {state}/body;
  proxy_temp_path {state}/proxy;
  fastcgi_temp_path {state}/fastcgi;
  uwsgi_temp_path {state}/uwsgi;
  scgi_temp_path {state}/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
{listen}    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    index index.json;
    gzip_static {gzip_static};
    send_timeout {send_timeout}s;
    keepalive_requests {requests};
  }}
}}
"""


def listen_lines(port, http2):
    """One listen directive per loopback address ("[::1]" for IPv6)."""
    return "".join("    listen %s:%d ssl%s;\n" % ("[%s]" % host if ":" in host else host, port, http2)
                   for host in loopback_hosts())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-http2", action="store_true", help="offer HTTP/1.1 only")
    parser.add_argument("--gzip-static", action="store_true", help="serve FILE.gz to clients that ask for gzip")
    parser.add_argument("--send-timeout", type=int, default=60, help="nginx's send_timeout, in seconds")
    parser.add_argument("--requests-per-connection", type=int, default=1000, help="nginx's keepalive_requests")
    args = parser.parse_args()
    die_with_parent()

    port = args.port or free_port()
    os.makedirs(args.state, exist_ok=True)
    conf = os.path.join(args.state, "nginx.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(state=os.path.abspath(args.state), port=port, cert=os.path.abspath(args.cert),
                              key=os.path.abspath(args.key), root=os.path.abspath(args.root),
                              listen=listen_lines(port, "" if args.no_http2 else " http2"),
                              gzip_static="on" if args.gzip_static else "off",
                              send_timeout=args.send_timeout, requests=args.requests_per_connection))
    write_port(args.state, port)
    os.execv("/usr/sbin/nginx", ["nginx", "-p", args.state, "-c", conf])


if __name__ == "__main__":
    main()
