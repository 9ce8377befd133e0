#!/usr/bin/env python3
"""An HTTPS server speaking HTTP/2 only, for tests of many streams on one
connection: it serves files from --root to every stream in turn (a slice
each, round robin, so that all of them are under way at once, as a server
far away with many requests in flight is), and misbehaves as --rules says:

  {"streams": {"/download/win10/plugins/p07.bin": {"reset_after": 98304}},
   "cut_after": 4194304, "slice": 16384, "pause": 0.002}

  streams.PATH.reset_after  that stream is reset (RST_STREAM, CANCEL) once
                            this many bytes of its file went out; the
                            others go on
  cut_after                 the connection is closed once this many bytes of
                            files went out on it, and any later connection
                            once it sent a slice of a file (the line stays
                            down for the run: a download asked again after
                            the cut is cut too)
  silent_after              the first connection goes silent once this many
                            bytes of files went out on it: it stays open and
                            reads what comes, and sends nothing more (not
                            even to new streams); later connections serve
  slice                     bytes sent to one stream before the next one's turn
  pause                     seconds between two slices (0: as fast as it can)

Every request path is appended to --log, and "cut at T" (seconds since
1970) when it cuts a connection. It listens on --port (0: a free one) on
every loopback address the machine has ("localhost" may name either); the
port is written to --port-file once it listens. It exits after --lifetime
seconds at the latest.

Needs Debian's python3-h2.
"""

import itertools
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

from child_process import die_with_parent, fault_server_arguments, free_port, loopback_hosts


class Stream:
    def __init__(self, stream_id, path, body, rule):
        self.id = stream_id
        self.path = path
        self.body = body
        self.sent = 0
        self.reset_after = rule.get("reset_after")


class Connection:
    numbers = itertools.count()
    # Whether a connection was cut: every later one is, at its first slice.
    was_cut = False

    def __init__(self, sock, args, rules):
        self.first = next(Connection.numbers) == 0
        self.silent = False
        self.sock = sock
        self.args = args
        self.rules = rules
        self.h2 = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False,
                                                                            header_encoding="utf-8"))
        self.streams = {}
        self.order = []
        self.sent_in_all = 0
        self.lock = threading.Lock()

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.silent:
            self.sock.sendall(data)

    def cut(self):
        """Ends the connection as a line that drops does: what was sent
        still arrives, then nothing. Closing while the client's bytes lie
        unread would reset it instead, and a reset throws away what the
        client has not read yet, so those are read until it goes."""
        self.flush()
        Connection.was_cut = True
        with open(self.args.log, "a", encoding="utf-8") as log:
            log.write("cut at %.3f\n" % time.time())
        try:
            self.sock.shutdown(socket.SHUT_WR)
            deadline = time.time() + 5
            while time.time() < deadline and select.select([self.sock], [], [], 1)[0]:
                if not socket.socket.recv(self.sock, 65536):
                    break
        except OSError:
            pass
        self.sock.close()

    def run(self):
        self.h2.initiate_connection()
        self.h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 128})
        self.flush()
        while True:
            try:
                # Reads what came without waiting when there are slices to
                # send; sends block (a client that reads slowly slows us).
                wait = 0 if self.order and not self.silent else 0.5
                if self.sock.pending() or select.select([self.sock], [], [], wait)[0]:
                    data = self.sock.recv(65536)
                    if not data:
                        return
                    for event in self.h2.receive_data(data):
                        self.handle(event)
                if not self.send_slices():
                    return
                self.flush()
            except (OSError, h2.exceptions.ProtocolError):
                return

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = dict(event.headers)
            path = urllib.parse.unquote(urllib.parse.urlsplit(headers.get(":path", "/")).path)
            with open(self.args.log, "a", encoding="utf-8", errors="surrogateescape") as log:
                log.write(path + "\n")
            local = os.path.join(self.args.root, path.lstrip("/"))
            if path.endswith("/"):
                local = os.path.join(local, "index.json")
            try:
                with open(local, "rb") as f:
                    body = f.read()
            except OSError:
                self.h2.send_headers(event.stream_id, [(":status", "404"), ("content-length", "0")],
                                     end_stream=True)
                return
            self.h2.send_headers(event.stream_id, [(":status", "200"), ("content-length", str(len(body)))])
            stream = Stream(event.stream_id, path, body, self.rules.get("streams", {}).get(path, {}))
            self.streams[event.stream_id] = stream
            self.order.append(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.forget(event.stream_id)

    def forget(self, stream_id):
        self.streams.pop(stream_id, None)
        if stream_id in self.order:
            self.order.remove(stream_id)

    def send_slices(self):
        """One slice to each stream with room, in turn; False once the
        connection is to be cut."""
        if self.silent:
            return True
        for stream_id in list(self.order):
            stream = self.streams.get(stream_id)
            if stream is None:
                continue
            room = min(self.h2.local_flow_control_window(stream_id), self.h2.max_outbound_frame_size)
            take = min(self.args.slice, room, len(stream.body) - stream.sent)
            if stream.reset_after is not None:
                take = min(take, stream.reset_after - stream.sent)
            if take > 0:
                self.h2.send_data(stream_id, stream.body[stream.sent:stream.sent + take])
                stream.sent += take
                self.sent_in_all += take
            if stream.reset_after is not None and stream.sent >= stream.reset_after:
                self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
                self.forget(stream_id)
            elif stream.sent == len(stream.body):
                self.h2.end_stream(stream_id)
                self.forget(stream_id)
            silent_after = self.rules.get("silent_after")
            if self.first and silent_after is not None and self.sent_in_all >= silent_after:
                self.flush()
                self.silent = True
                return True
            cut = self.rules.get("cut_after")
            if cut is not None and (self.sent_in_all >= cut or Connection.was_cut):
                self.cut()
                return False
            if self.args.pause:
                self.flush()
                time.sleep(self.args.pause)
        return True


def main():
    args = fault_server_arguments(__doc__.splitlines()[0], 300)
    die_with_parent()
    with open(args.rules) as f:
        rules = json.load(f)
    args.slice = rules.get("slice", 16384)
    args.pause = rules.get("pause", 0)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    port = args.port or free_port()
    listeners = []
    for host in loopback_hosts():
        listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(16)
        listeners.append(listener)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(args.port_file + ".tmp", args.port_file)

    def accept(listener):
        while True:
            raw, _ = listener.accept()
            try:
                sock = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            threading.Thread(target=Connection(sock, args, rules).run, daemon=True).start()

    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    for listener in listeners[1:]:
        threading.Thread(target=accept, args=(listener,), daemon=True).start()
    accept(listeners[0])


if __name__ == "__main__":
    sys.exit(main())
