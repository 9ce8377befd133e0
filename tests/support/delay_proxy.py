#!/usr/bin/env python3
"""The internet on loopback: a TCP proxy that puts a round-trip time, and
optionally a bandwidth limit, between its clients and a server.

  delay_proxy.py --target-port N [--rtt-ms MS] [--rate-mbit R] [--window-kib W]
                 [--cut-after BYTES] [--port N] --port-file FILE

Each direction of each connection delays what it carries by half the
round-trip time. A new connection first waits one round trip, as TCP's
handshake would. At most --window-kib KiB are in flight per direction of a
connection (a TCP window: without it a proxy would buffer without bound and
no round trip would ever slow a transfer down). --rate-mbit caps the bytes
towards the client, shared by all connections, like a user's line.
--cut-after closes each connection once that many bytes went to the client,
like a dropped link. It listens on every loopback address the machine has
(127.0.0.1 and ::1: "localhost" may name either); the chosen port is
written to --port-file once it listens.
"""

import argparse
import asyncio
import collections
import os
import sys

from child_process import die_with_parent, free_port, loopback_hosts

CHUNK = 64 * 1024


class Line:
    """The shared downstream line: when the next byte may leave."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.free_at = 0.0

    def departure(self, size, now):
        if not self.rate:
            return now
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at


async def pipe(reader, writer, delay, window, line=None, cut_after=None):
    """Copies reader to writer, each chunk arriving `delay` seconds after it
    left (and after the line let it through), with at most `window` bytes
    on the way."""
    loop = asyncio.get_running_loop()
    queue = collections.deque()
    in_flight = 0
    sent = 0
    room = asyncio.Event()
    room.set()
    arrived = asyncio.Event()
    done_reading = False

    async def deliver():
        nonlocal in_flight, sent
        try:
            while True:
                while not queue:
                    if done_reading:
                        return
                    arrived.clear()
                    await arrived.wait()
                due, data = queue.popleft()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if cut_after is not None and sent + len(data) >= cut_after:
                    writer.write(data[: cut_after - sent])
                    await writer.drain()
                    return
                writer.write(data)
                await writer.drain()
                sent += len(data)
                in_flight -= len(data)
                room.set()
        finally:
            if done_reading and not queue and writer.can_write_eof():
                try:
                    writer.write_eof()
                except OSError:
                    pass

    delivery = asyncio.ensure_future(deliver())
    try:
        while True:
            while in_flight >= window:
                room.clear()
                await room.wait()
                if delivery.done():
                    return
            data = await reader.read(CHUNK)
            if not data:
                break
            now = loop.time()
            leaves = line.departure(len(data), now) if line else now
            queue.append((leaves + delay, data))
            in_flight += len(data)
            arrived.set()
            if delivery.done():
                return
        done_reading = True
        arrived.set()
        await delivery
    finally:
        if not delivery.done():
            delivery.cancel()
        elif not delivery.cancelled():
            delivery.exception()  # retrieved: a peer that left is no news here


async def serve(client_reader, client_writer, args, line):
    delay = args.rtt_ms / 2000.0
    window = args.window_kib * 1024
    try:
        await asyncio.sleep(2 * delay)  # the handshake's round trip
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
    except OSError:
        client_writer.close()
        return
    up = asyncio.ensure_future(pipe(client_reader, server_writer, delay, window))
    down = asyncio.ensure_future(pipe(server_reader, client_writer, delay, window, line, args.cut_after))
    try:
        # Either side ending (or the link being cut) ends the connection.
        await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
    except (OSError, asyncio.CancelledError):
        pass
    finally:
        for task in (up, down):
            task.cancel()
            try:
                await task
            except (OSError, asyncio.CancelledError):
                pass
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except OSError:
                pass



async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, default=0)
    parser.add_argument("--rate-mbit", type=float, default=0, help="0: no limit")
    parser.add_argument("--window-kib", type=int, default=4096)
    parser.add_argument("--cut-after", type=int, default=None)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    die_with_parent()

    line = Line(args.rate_mbit * 1e6 / 8)
    # Every loopback address: "localhost" may name either. One port for all.
    port = args.port or free_port()
    server = await asyncio.start_server(lambda r, w: serve(r, w, args, line), loopback_hosts(), port,
                                        reuse_address=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
