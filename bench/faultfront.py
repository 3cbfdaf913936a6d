"""An HTTP front on 127.0.0.1 that hands each request to one upstream (the stand-in service or
moto's server) and its reply back, unless the owner's `choose` callback names a fault for it:

    "500", "503", "429"  answered by the front itself, the upstream never sees the request
    "reset"       the connection is reset (RST) as soon as the request has been read
    "stall"       no answer until the client gives up, `release()` is called or `hold` seconds pass
    "lost_reply"  the upstream applies the request, then the connection is reset without its reply
    "slow"        the upstream's reply handed back after `delay` seconds
    "truncated"   the upstream's reply with its full Content-Length but only half of its body

`choose(front, method, path)` returns None or (kind, delay). Service errors carry a JSON body,
AWS errors the protocol's own (test/e2e/awsfault.py). Every fault is counted per front and kind;
stalls are counted by how they ended. Standard library only."""

import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "e2e"))
import awsfault  # noqa: E402

KINDS = ("500", "503", "429", "reset", "stall", "lost_reply", "slow", "truncated")
_AWS_STATUS = {"500": ("server", 500), "503": ("server", 503), "429": ("throttle", 429)}


def _reset(sock):
    """Closes with a TCP reset instead of an orderly end of stream."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        front = self.server.front
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        choice = front.choose(front.name, self.command, self.path)
        kind, delay = choice if choice else (None, 0)
        if kind:
            front.count(kind)
        if kind in ("reset", "stall"):
            self.close_connection = True
            if kind == "stall":
                front.count("stall: " + self._stall(front))
            _reset(self.connection)
            return
        if kind in _AWS_STATUS:
            return self._send(*front.error_reply(kind, self.headers, body))
        try:
            status, headers, data = front.forward(self.command, self.path, self.headers, body)
        except OSError as e:
            front.count("upstream error")
            status, headers, data = 502, {"Content-Type": "text/plain"}, f"upstream: {e}".encode()
        if kind == "lost_reply":
            self.close_connection = True
            _reset(self.connection)
            return
        if kind == "slow":
            front.released.wait(delay)
        self._send(status, headers, data, truncate=(kind == "truncated"))

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    def _stall(self, front):
        """Holds the request; tells how the hold ended."""
        sock = self.connection
        sock.settimeout(0.2)
        deadline = time.monotonic() + front.hold
        while time.monotonic() < deadline:
            if front.released.is_set():
                return "released"
            try:
                if sock.recv(4096) == b"":
                    return "client gave up"
            except socket.timeout:
                continue
            except OSError:
                return "client gave up"
        return "held to the end"

    def _send(self, status, headers, data, truncate=False):
        self.send_response(status)
        for name, value in headers.items():
            if name.lower() not in ("server", "date"):  # send_response wrote its own
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if truncate:
            self.close_connection = True
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            return
        self.wfile.write(data)


class FaultFront:
    """`name` labels the counts; `aws` selects AWS error bodies. Use as a context manager."""

    def __init__(self, name, upstream_url, choose, aws=False, hold=65):
        up = urllib.parse.urlsplit(upstream_url)
        self.name = name
        self.choose = choose
        self.hold = hold
        self.released = threading.Event()
        self._aws = aws
        self._upstream = (up.hostname, up.port)
        self._lock = threading.Lock()
        self.counts = Counter()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.front = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()

    def count(self, what):
        with self._lock:
            self.counts[what] += 1

    def release(self):
        """Ends every stall and slow reply now; later ones are held again."""
        self.released.set()
        time.sleep(0.5)
        self.released.clear()

    def error_reply(self, kind, headers, body):
        if not self._aws:
            return int(kind), {"Content-Type": "application/json"}, b'{"error": "injected fault"}'
        aws_kind, status = _AWS_STATUS[kind]
        protocol, _ = awsfault._operation(headers, body)
        _, out_headers, data = awsfault.error_reply(aws_kind, protocol)
        return status, out_headers, data

    def forward(self, method, path, headers, body):
        return awsfault.forward(self._upstream, method, path, headers, body)

    def close(self):
        self.released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
