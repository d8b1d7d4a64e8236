#!/usr/bin/env python3
"""Tests of bench/shaper.py: the framing of answers, and --not-found-after
through a running proxy on 127.0.0.1 in front of a small keep-alive server."""

import asyncio
import os
import subprocess
import sys
import tempfile
import time
import unittest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
SHAPER = os.path.join(BENCH, "shaper.py")
sys.path.insert(0, BENCH)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import shaper  # noqa: E402


def answer(status, body, length=True):
    head = f"HTTP/1.1 {status}\r\n"
    if length:
        head += f"Content-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + body


class AnswerFramingTest(unittest.TestCase):
    def test_body_bytes_told_apart_from_heads(self):
        two = answer("206 Partial Content", b"x" * 10) + answer("200 OK", b"y" * 5)
        cases = [
            # (name, stream, piece sizes, body bytes counted)
            ("two answers in one piece", two, [len(two)], 15),
            ("split a byte at a time", two, [1] * len(two), 15),
            ("a head split inside its blank line", two, [len(two) - 5 - 2, 2, 5], 15),
            ("304 and 204 carry no body, with no Content-Length",
             answer("304 Not Modified", b"", length=False) + answer("204 No Content", b"", length=False), [50, 50], 0),
            ("content-length in lower case", b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", [100], 3),
            ("no Content-Length: to the end", answer("200 OK", b"z" * 20, length=False), [7, 100], 20),
        ]
        for name, stream, sizes, body in cases:
            with self.subTest(name):
                framing, at, counted = shaper.AnswerFraming(), 0, 0
                for size in sizes:
                    piece = memoryview(stream)[at : at + size]
                    used, got = framing.take(piece, 1 << 30)
                    self.assertEqual(used, len(piece))
                    at += used
                    counted += got
                self.assertEqual(at, len(stream))
                self.assertEqual(counted, body)

    def test_stops_at_the_body_limit_and_goes_on_from_there(self):
        stream = answer("200 OK", b"a" * 10) + answer("200 OK", b"b" * 10)
        framing = shaper.AnswerFraming()
        first_head = len(stream) // 2 - 10
        used, body = framing.take(stream, 4)
        self.assertEqual((used, body), (first_head + 4, 4))
        # A limit of 0 inside a body consumes nothing.
        self.assertEqual(framing.take(stream[used:], 0), (0, 0))
        rest, body = framing.take(stream[used:], 100)
        self.assertEqual((used + rest, body), (len(stream), 16))


class NotFoundAfterTest(unittest.TestCase):
    """A proxy with --not-found-after 25 before a server answering every request with 10 body bytes."""

    BODY = b"0123456789"

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        upstream = self.server.sockets[0].getsockname()[1]
        self.dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.dir.name, "port")
        self.log = os.path.join(self.dir.name, "connections.log")
        self.proxy = subprocess.Popen(
            [sys.executable, SHAPER, "--upstream", f"127.0.0.1:{upstream}", "--not-found-after", "25",
             "--port-file", port_file, "--connections-log", self.log],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the proxy did not start")
            self.loop.run_until_complete(asyncio.sleep(0.02))
        with open(port_file, encoding="ascii") as f:
            self.port = int(f.read())

    def tearDown(self):
        self.proxy.terminate()
        self.proxy.wait(10)
        self.server.close()
        self.loop.run_until_complete(self.server.wait_closed())
        self.loop.close()
        self.dir.cleanup()

    async def _serve(self, reader, writer):
        try:
            while (await reader.readuntil(b"\r\n\r\n")):
                writer.write(answer("200 OK", self.BODY))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def _exchange(self, requests):
        """Sends `requests` GETs on one connection and returns all it got until the proxy closed it."""
        async def run():
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            writer.write(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n" * requests)
            await writer.drain()
            if requests > 1:
                writer.write_eof()
            data = await asyncio.wait_for(reader.read(-1), 10)
            writer.close()
            return data
        return self.loop.run_until_complete(run())

    def test_the_answer_in_progress_ends_at_the_count_and_later_requests_get_404(self):
        # Three answers would bring 30 body bytes: the third stops after 5.
        got = self._exchange(3)
        self.assertEqual(got, answer("200 OK", self.BODY) * 2 + answer("200 OK", self.BODY)[:-5])
        # A later connection never reaches the server: each request its 404.
        got = self._exchange(2)
        self.assertEqual(got, shaper.NOT_FOUND * 2)


if __name__ == "__main__":
    unittest.main()
