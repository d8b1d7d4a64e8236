#!/usr/bin/env python3
"""A TCP proxy that gives every connection a network path of its own.

The benchmark puts it between the clients and nginx on 127.0.0.1. Each
accepted connection gets its own link, picked by its order of arrival: a rate
(server to client) and a one-way delay (both directions). The proxy forwards
bytes and never looks inside them, so it carries plain HTTP and HTTPS alike;
only --stall-after and --not-found-after read what goes through (the first
request head; the answers' heads), and work on plain HTTP only.

  shaper.py --upstream HOST:PORT [--port N] [--port-file FILE]
            [--links LINK[,LINK...]] [--total RATE] [--stall-after BYTES]
            [--not-found-after BYTES] [--connections-log FILE]

LINK is RATE[@DELAY]. The first connection gets the first LINK, the second the
second, and the last LINK holds for every later connection.
  RATE   bytes per second from server to client: a number with an optional
         binary suffix, k (KiB/s), m (MiB/s) or g (GiB/s), case-insensitive,
         so "2m" is 2 MiB/s; or "max" for no limit. The client-to-server
         direction is never limited.
  DELAY  one-way delay, a number with "us", "ms" or "s" ("40ms"); 0 when
         left out. A round trip through the proxy takes 2 x DELAY.
Example: --links 2m@1ms,40m@1ms makes the first connection slow and all the
others fast.

--total RATE: the bottleneck behind the links, which every connection's
server-to-client bytes share: each slice a link sends also takes its time on
it, in the order the links get to send, so together they never pass RATE
(a number with the same suffixes as a link's). Example: --links 2m@20ms
--total 48m: each connection 2 MiB/s with a 40 ms round trip, all of them
48 MiB/s, so more than 24 connections bring no more.

Timing. A byte read at time t leaves the proxy at t + DELAY, or later when
the rate says so. The rate is paced in slices of 5 ms' worth; a sender that
falls behind (a busy machine) may catch up by at most 20 ms' worth, so no
burst exceeds about 25 ms' worth of the rate. A shaped direction holds at
most RATE x DELAY (the bytes on the way), 5 ms' worth of queue (which keeps
the rate when the server is slow to refill on a busy machine) and one read
(5 ms' worth, 4 to 64 KiB); the kernel's receive buffer of the server
connection is set to 64 KiB (no autotuning). When they are full the proxy
stops reading, and TCP's flow control holds the server back, as on a full
path.

On loopback a client's connect() returns at once, so the proxy holds the
client's first bytes until one round trip after the accept, as if connect()
had waited for the TCP handshake: a new connection's first answer byte comes
2 round trips after connect() for plain HTTP (TCP, request), 3 for TLS 1.3
and 4 for a full TLS 1.2 handshake (TCP, TLS, request). Slow start is not modelled: a connection runs at its
rate from its first byte.

--stall-after BYTES: the first connection whose first request head carries a
Range header forwards only the first BYTES bytes of what the server sends
(head and body together), then sends nothing more and keeps the connection
open until the client closes it. The proxy stops reading that server
connection at the same point, so the server's own count of bytes sent stays
close to what reached the client.

--not-found-after BYTES: a source that goes away part-way. Once BYTES body
bytes of the server's answers have been delivered to the clients, over all
connections together, the proxy closes every open connection (the answer in
progress ends short at exactly that count) and answers every request on a
later connection itself, after the link's round trip, with
"HTTP/1.1 404 Not Found" and an empty body, without reaching the server.
Answers are framed by their Content-Length (an answer without one runs to the
end of its connection), as nginx frames a file's.

The chosen port is printed on a line of its own on standard output and, with
--port-file, written to that file (whole, by a rename) once the proxy
listens. --connections-log appends one line per connection when it ends (see
CONNECTIONS_LOG_HEAD). SIGTERM or SIGINT closes every connection, logs each
and exits with status 0.
"""

import argparse
import asyncio
import collections
import os
import re
import signal
import socket
import sys

# The largest read; a shaped server-to-client direction reads at most one
# slice's worth (at least MIN_READ_BYTES), so a slow link holds little.
READ_BYTES = 64 * 1024
MIN_READ_BYTES = 4 * 1024
# Pacing: one write per SLICE_SECONDS' worth of the rate; a late sender may
# catch up by at most MAX_CATCH_UP_SECONDS' worth.
SLICE_SECONDS = 0.005
MAX_CATCH_UP_SECONDS = 0.020
# The queue a shaped direction holds beyond rate x delay. Without it the
# rate fell 2-9% short at 50-100 MiB/s on a busy 2-core machine, whenever the
# server was late to refill the small buffers in between.
QUEUE_SECONDS = 0.005
# The unlimited directions (every client-to-server one, and server-to-client
# under "max") hold at most this much.
UNLIMITED_LINE_BYTES = 4 * 1024 * 1024
# The kernel's receive buffer of each upstream socket: fixed and small, so
# bytes the server counts as sent are mostly bytes the proxy has taken.
UPSTREAM_RCVBUF = 64 * 1024
# --stall-after looks for the Range header in at most this much of the head.
HEAD_LIMIT = 64 * 1024
# The proxy's own answer under --not-found-after.
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n"

CONNECTIONS_LOG_HEAD = (
    "# conn rate_bytes_per_s delay_s up_bytes down_bytes from_server_bytes stalled opened_s closed_s not_found\n"
    "# conn: 1 for the first accepted connection; rate: 0 for max; up: bytes delivered to the\n"
    "# server; down: bytes delivered to the client; from_server: bytes read from the server;\n"
    "# stalled: 1 when --stall-after held this connection; times since the proxy started;\n"
    "# not_found: the 404 answers the proxy gave on it (--not-found-after)\n"
)


class Link:
    """One connection's path: rate in bytes per second (None: no limit) and one-way delay."""

    def __init__(self, text):
        match = re.fullmatch(r"(?i)\s*(max|\d+(?:\.\d+)?)([kmg]?)\s*(?:@\s*(\d+(?:\.\d+)?)(us|ms|s))?\s*", text)
        if not match:
            raise ValueError(f"bad link '{text}': expected RATE[@DELAY], e.g. 2m@40ms or max@1ms")
        number, suffix, delay, unit = match.groups()
        if number.lower() == "max":
            if suffix:
                raise ValueError(f"bad link '{text}': 'max' takes no suffix")
            self.rate = None
        else:
            self.rate = float(number) * 1024 ** " kmg".index(suffix.lower() or " ")
            if self.rate <= 0:
                raise ValueError(f"bad link '{text}': the rate must be positive (or max)")
        self.delay = float(delay) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[unit.lower()] if delay else 0.0


class AnswerFraming:
    """Tells which of the bytes a server sends on one connection are answers' bodies.

    Fed the server-to-client stream in order; each answer is a head up to its
    blank line, then as many body bytes as its Content-Length says (none for
    1xx, 204 and 304; to the end of the stream without the field). Requests
    for HEAD are not told apart: the benchmark's clients send none through it.
    """

    def __init__(self):
        self._head = bytearray()
        self._body_left = 0  # None: to the end of the stream

    def take(self, data, most_body):
        """Consumes a prefix of `data` holding at most `most_body` body bytes.

        Returns (bytes consumed, body bytes among them); stops early only at
        the body limit, so a caller that got fewer bytes consumed than it
        offered has reached that limit.
        """
        used = body = 0
        while used < len(data):
            if self._body_left is None or self._body_left > 0:
                n = len(data) - used
                if self._body_left is not None:
                    n = min(n, self._body_left)
                n = min(n, most_body - body)
                if n <= 0:
                    break
                used += n
                body += n
                if self._body_left is not None:
                    self._body_left -= n
                continue
            end = (self._head + data[used:]).find(b"\r\n\r\n")
            if end < 0:
                self._head += data[used:]
                used = len(data)
                break
            take = end + 4 - len(self._head)
            self._body_left = self._body_length(bytes(self._head) + bytes(data[used : used + take]))
            self._head.clear()
            used += take
        return used, body

    @staticmethod
    def _body_length(head):
        status = re.match(rb"HTTP/\d(?:\.\d)? (\d{3})", head)
        if status and (status.group(1).startswith(b"1") or status.group(1) in (b"204", b"304")):
            return 0
        length = re.search(rb"(?im)^content-length[ \t]*:[ \t]*(\d+)[ \t]*\r?$", head)
        return int(length.group(1)) if length else None


class DelayLine:
    """The bytes in flight in one direction, each chunk with the time it arrived.

    Holds at most `capacity` bytes: a reader waits for room before it reads, so
    a full line leaves the data in the sender's socket. Used by one reader and
    one sender task of the same event loop.
    """

    def __init__(self, capacity):
        self._chunks = collections.deque()
        self._held = 0
        self._capacity = capacity
        self._ended = False
        self._changed = asyncio.Condition()

    async def room(self):
        """Waits until the line has room and returns how many bytes fit."""
        async with self._changed:
            await self._changed.wait_for(lambda: self._held < self._capacity)
            return self._capacity - self._held

    async def put(self, arrival, data):
        async with self._changed:
            self._chunks.append((arrival, data))
            self._held += len(data)
            self._changed.notify_all()

    async def end(self):
        """Marks the end of the stream: get returns None once the line is empty."""
        async with self._changed:
            self._ended = True
            self._changed.notify_all()

    async def get(self):
        async with self._changed:
            await self._changed.wait_for(lambda: self._chunks or self._ended)
            if not self._chunks:
                return None
            arrival, data = self._chunks.popleft()
            self._held -= len(data)
            self._changed.notify_all()
            return arrival, data


class Connection:
    """One accepted client, its upstream connection and the four tasks that carry bytes between them."""

    def __init__(self, proxy, number, link, client_reader, client_writer):
        self.proxy = proxy
        self.number = number
        self.link = link
        self.client_reader = client_reader
        self.client_writer = client_writer
        self.loop = asyncio.get_running_loop()
        self.accepted = self.loop.time()
        self.up_bytes = 0  # delivered to the server
        self.down_bytes = 0  # delivered to the client
        self.from_server = 0  # read from the server
        # None: forward everything; a number: forward that many bytes from the
        # server, then stall. Set by the client's reader from the first request
        # head, which always comes before the server's first byte.
        self.budget = None
        self.stalled = False
        self.client_gone = asyncio.Event()
        self.not_found = 0  # 404 answers given by the proxy itself
        self.framing = AnswerFraming() if proxy.not_found_after is not None else None

    async def run(self):
        upstream_writer = None
        try:
            if self.proxy.gone:
                await self._answer_not_found()
                return
            upstream_reader, upstream_writer = await self._open_upstream()
            rate, delay = self.link.rate, self.link.delay
            to_server = DelayLine(UNLIMITED_LINE_BYTES)
            # A shaped line holds the bytes on the way, a short queue and one
            # read: little, so that a client that closes early leaves little
            # counted as sent by the server.
            if rate is None:
                read_bytes = READ_BYTES
                to_client = DelayLine(UNLIMITED_LINE_BYTES)
            else:
                read_bytes = min(READ_BYTES, max(MIN_READ_BYTES, int(rate * SLICE_SECONDS)))
                to_client = DelayLine(int(rate * (delay + QUEUE_SECONDS)) + read_bytes)
            # The client's first bytes wait for the round trip a real connect()
            # would have spent on the handshake.
            handshake_done = self.accepted + 2 * delay
            tasks = {
                asyncio.create_task(self._read_client(to_server)),
                asyncio.create_task(self._send(to_server, upstream_writer, None, delay, handshake_done, "up")),
                asyncio.create_task(self._read_server(upstream_reader, to_client, read_bytes)),
            }
            last = asyncio.create_task(self._send(to_client, self.client_writer, rate, delay, 0.0, "down"))
            tasks.add(last)
            try:
                # The connection ends when everything from the server has been
                # delivered (or the stall is over), or when any task fails.
                pending = tasks
                while pending:
                    done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                    if last in done or any(not t.cancelled() and t.exception() for t in done):
                        break
            finally:
                for t in tasks:
                    t.cancel()
                results = await asyncio.gather(*tasks, return_exceptions=True)
            # A peer that goes away is the normal end; anything else is a fault
            # of the proxy and worth a line.
            for result in results:
                if isinstance(result, Exception) and not isinstance(result, OSError):
                    print(f"shaper: connection {self.number}: {result!r}", file=sys.stderr)
        except OSError as e:
            print(f"shaper: connection {self.number}: {e}", file=sys.stderr)
        finally:
            for writer in (self.client_writer, upstream_writer):
                if writer is not None:
                    writer.close()
            self.proxy.log_connection(self)

    async def _answer_not_found(self):
        """The source has gone: answers each request head the client sends with a 404, one round trip later."""
        head = bytearray()
        handshake_done = self.accepted + 2 * self.link.delay
        while True:
            data = await self.client_reader.read(READ_BYTES)
            if not data:
                return
            arrival = self.loop.time()
            head += data
            while (end := head.find(b"\r\n\r\n")) >= 0:
                del head[: end + 4]
                wait = max(arrival, handshake_done) + 2 * self.link.delay - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.client_writer.write(NOT_FOUND)
                await self.client_writer.drain()
                self.down_bytes += len(NOT_FOUND)
                self.not_found += 1

    async def _open_upstream(self):
        host, port = self.proxy.upstream
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UPSTREAM_RCVBUF)
            sock.setblocking(False)
            await self.loop.sock_connect(sock, (host, port))
        except BaseException:
            sock.close()
            raise
        return await asyncio.open_connection(sock=sock, limit=READ_BYTES)

    async def _read_client(self, line):
        """Client to server: timestamps what the client sends; reads the first request head for the stall."""
        head = bytearray()
        scanning = self.proxy.stall_after is not None
        try:
            while True:
                await line.room()
                data = await self.client_reader.read(READ_BYTES)
                if not data:
                    break
                now = self.loop.time()
                if scanning:
                    head += data
                    end = head.find(b"\r\n\r\n")
                    if end >= 0 or len(head) >= HEAD_LIMIT:
                        scanning = False
                        self._consider_stall(bytes(head[: end if end >= 0 else len(head)]))
                await line.put(now, data)
        finally:
            self.client_gone.set()
            await line.end()

    def _consider_stall(self, head):
        if self.proxy.stall_taken:
            return
        if re.search(rb"(?im)^range[ \t]*:", head.partition(b"\r\n")[2]):
            self.proxy.stall_taken = True
            self.budget = self.proxy.stall_after

    async def _read_server(self, reader, line, read_bytes):
        """Server to client: timestamps what the server sends, and stops reading at the stall's budget."""
        try:
            while True:
                want = min(read_bytes, await line.room())
                if self.budget is not None:
                    want = min(want, self.budget - self.from_server)
                    if want <= 0:
                        await asyncio.Future()  # the stall: never read again
                data = await reader.read(want)
                if not data:
                    break
                if self.budget is not None:
                    # The budget may have been set while this read waited.
                    data = data[: self.budget - self.from_server]
                self.from_server += len(data)
                await line.put(self.loop.time(), data)
        finally:
            await line.end()

    async def _send(self, line, writer, rate, delay, not_before, direction):
        """Writes each chunk from `line` at its arrival plus `delay`, at most `rate` bytes per second.

        Ends when the line ends (and then passes the end of stream on), or,
        for the server's bytes under a stall, once the budget is delivered and
        the client has gone.
        """
        free_at = 0.0  # when the link has finished sending what came before
        slice_rate = rate or self.proxy.total
        slice_bytes = max(1024, int(slice_rate * SLICE_SECONDS)) if slice_rate else None
        while True:
            item = await line.get()
            if item is None:
                break
            arrival, data = item
            release = max(arrival, not_before) + delay
            view = memoryview(data)
            while view:
                piece = view if rate is None and self.proxy.total is None else view[:slice_bytes]
                now = self.loop.time()
                start = release if rate is None else max(release, free_at, now - MAX_CATCH_UP_SECONDS)
                total = self.proxy.total if direction == "down" else None
                if total is not None:
                    # The shared bottleneck: this slice goes after what the
                    # other links put on it before.
                    start = max(start, self.proxy.total_free_at, now - MAX_CATCH_UP_SECONDS)
                    self.proxy.total_free_at = start + len(piece) / total
                if start > now:
                    await asyncio.sleep(start - now)
                if writer.is_closing():
                    raise ConnectionResetError("connection closed")
                gone = False
                if direction == "down" and self.framing is not None:
                    # Counted and written with no await in between, so the
                    # connections together stop at exactly the count.
                    proxy = self.proxy
                    used, body = self.framing.take(piece, proxy.not_found_after - proxy.body_delivered)
                    proxy.body_delivered += body
                    piece = piece[:used]
                    gone = proxy.body_delivered >= proxy.not_found_after
                writer.write(piece)
                if gone:
                    self.down_bytes += len(piece)
                    self.proxy.go_away()
                    raise ConnectionAbortedError("the source has gone away (--not-found-after)")
                await writer.drain()
                if direction == "up":
                    self.up_bytes += len(piece)
                else:
                    self.down_bytes += len(piece)
                view = view[len(piece) :]
                if rate is not None:
                    free_at = start + len(piece) / rate
            if direction == "down" and self.budget is not None and self.down_bytes >= self.budget:
                self.stalled = True
                await self.client_gone.wait()
                return
        if writer.can_write_eof() and not writer.is_closing():
            writer.write_eof()


class Proxy:
    """Numbers the accepted connections, picks each one's link and owns the log of connections."""

    def __init__(self, args):
        self.upstream = args.upstream
        self.links = args.links
        self.stall_after = args.stall_after
        self.stall_taken = False
        self.not_found_after = args.not_found_after
        self.body_delivered = 0  # over all connections, for --not-found-after
        self.gone = False
        # The shared bottleneck (None: none) and when it has sent what was
        # put on it.
        self.total = args.total.rate if args.total else None
        self.total_free_at = 0.0
        self.accepted = 0
        self.tasks = set()
        self.started = asyncio.get_running_loop().time()
        self.log = None
        if args.connections_log:
            self.log = open(args.connections_log, "a", encoding="ascii")
            self.log.write(CONNECTIONS_LOG_HEAD)
            self.log.flush()

    async def accept(self, reader, writer):
        # asyncio runs each accepted connection's callback in a task of its
        # own, in the order of accept.
        self.accepted += 1
        number = self.accepted
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            link = self.links[min(number, len(self.links)) - 1]
            await Connection(self, number, link, reader, writer).run()
        finally:
            self.tasks.discard(task)

    def go_away(self):
        """Closes every open connection, the caller's too (each logs as it ends); later ones get 404."""
        self.gone = True
        for task in list(self.tasks):
            task.cancel()

    def log_connection(self, conn):
        if self.log is None:
            return
        now = asyncio.get_running_loop().time()
        self.log.write(
            f"{conn.number} {conn.link.rate or 0:.0f} {conn.link.delay:.6f} {conn.up_bytes} {conn.down_bytes} "
            f"{conn.from_server} {int(conn.stalled)} {conn.accepted - self.started:.3f} {now - self.started:.3f} "
            f"{conn.not_found}\n"
        )
        self.log.flush()

    async def shut_down(self):
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        if self.log is not None:
            self.log.close()


def parse_args():
    def host_port(text):
        host, sep, port = text.rpartition(":")
        if not sep or not port.isdigit():
            raise argparse.ArgumentTypeError(f"expected HOST:PORT, not '{text}'")
        return host or "127.0.0.1", int(port)

    def links(text):
        try:
            return [Link(part) for part in text.split(",")]
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    def positive(text):
        if not text.isdigit() or int(text) <= 0:
            raise argparse.ArgumentTypeError(f"expected a positive number of bytes, not '{text}'")
        return int(text)

    parser = argparse.ArgumentParser(description="A TCP proxy giving each connection its own rate and delay.")
    parser.add_argument("--upstream", type=host_port, required=True, help="HOST:PORT to forward to")
    parser.add_argument("--port", type=int, default=0, help="port to listen on at 127.0.0.1 (0: any free one)")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--links", type=links, default=[Link("max")], help="RATE[@DELAY],... per connection")
    parser.add_argument("--total", type=Link, help="RATE that all connections share from server to client")
    parser.add_argument("--stall-after", type=positive, help="stall the first ranged answer after BYTES")
    parser.add_argument(
        "--not-found-after", type=positive, help="after BYTES body bytes in all, close and answer 404"
    )
    parser.add_argument("--connections-log", help="append one line per finished connection to this file")
    return parser.parse_args()


async def main(args):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    proxy = Proxy(args)
    server = await asyncio.start_server(proxy.accept, "127.0.0.1", args.port, limit=READ_BYTES)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="ascii") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    await stop.wait()
    server.close()
    await proxy.shut_down()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
