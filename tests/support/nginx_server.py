#!/usr/bin/env python3
"""Serves a folder over HTTPS with nginx on loopback, as the tests' good
update server: writes a configuration into --state and becomes nginx.

  nginx_server.py --root DIR --state DIR --cert PEM --key PEM [--port N]

The port (a free one unless --port is given) is written to STATE/port
before nginx starts; the paths it serves are logged, raw, one per line, to
STATE/access.log. A folder's index document is its index.json, so the
manifest answers at files/CHANNEL/.
"""

import argparse
import os
import socket

CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
error_log {state}/error.log;
pid {state}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format paths '$request_uri';
  access_log {state}/access.log paths;
  client_body_temp_path {state}/body;
  proxy_temp_path {state}/proxy;
  fastcgi_temp_path {state}/fastcgi;
  uwsgi_temp_path {state}/uwsgi;
  scgi_temp_path {state}/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    index index.json;
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    port = args.port or free_port()
    os.makedirs(args.state, exist_ok=True)
    conf = os.path.join(args.state, "nginx.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(state=os.path.abspath(args.state), port=port, cert=os.path.abspath(args.cert),
                              key=os.path.abspath(args.key), root=os.path.abspath(args.root)))
    # Written whole, then renamed: a reader never sees an empty port file.
    with open(os.path.join(args.state, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(args.state, "port.tmp"), os.path.join(args.state, "port"))
    os.execv("/usr/sbin/nginx", ["nginx", "-p", args.state, "-c", conf])


if __name__ == "__main__":
    main()
