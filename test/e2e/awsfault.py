"""A fault-injecting HTTP proxy in front of moto's server. The agent's AWS endpoint points at it;
it forwards every request to moto unchanged (method, path, headers and body, so the signature
still holds) and hands moto's reply back, unless a fault is armed: then it answers the next N
requests (optionally only those of one Action or X-Amz-Target operation) itself with

    "throttle"  400 and the AWS error Throttling (query API, XML) or ThrottlingException (JSON 1.1)
    "server"    500 and the AWS error InternalFailure
    "expired"   the AWS error ExpiredToken (XML, 403) or ExpiredTokenException (JSON, 400)
    "close"     no reply: the connection is closed as soon as the request has been read
    "big_header" 200 with one header field of 70,000 bytes, more than an HTTP client may hold

or stops listening altogether (stop_listening / start_listening, on the same port). Every request
is recorded with its operation, the access key it was signed with, the time and what was done.
Standard library only; binds to 127.0.0.1 on a free port."""

import http.client
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KINDS = ("throttle", "server", "expired", "close", "big_header")

# (status, code, message) per kind and protocol.
_ERRORS = {
    ("throttle", "query"): (400, "Throttling", "Rate exceeded"),
    ("throttle", "json"): (400, "ThrottlingException", "Rate exceeded"),
    ("server", "query"): (500, "InternalFailure", "We encountered an internal error. Please try again."),
    ("server", "json"): (500, "InternalFailure", "We encountered an internal error. Please try again."),
    ("expired", "query"): (403, "ExpiredToken", "The security token included in the request is expired"),
    ("expired", "json"): (400, "ExpiredTokenException", "The security token included in the request is expired"),
}

_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade"}


def error_reply(kind, protocol, request_id="e2e-fault-0001"):
    """(status, headers, body) of the AWS error reply for a fault kind in a protocol."""
    status, code, message = _ERRORS[kind, protocol]
    if protocol == "json":
        body = '{"__type":"%s","message":"%s"}' % (code, message)
        headers = {"Content-Type": "application/x-amz-json-1.1", "x-amzn-RequestId": request_id}
    else:
        fault_type = "Receiver" if status >= 500 else "Sender"
        body = ('<ErrorResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/"><Error><Type>%s</Type>'
                "<Code>%s</Code><Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>"
                % (fault_type, code, message, request_id))
        headers = {"Content-Type": "text/xml", "x-amzn-RequestId": request_id}
    return status, headers, body.encode()


def forward(upstream, method, path, headers, body):
    """(status, headers, body) of the request sent unchanged to upstream (host, port), hop-by-hop
    headers left out."""
    conn = http.client.HTTPConnection(*upstream, timeout=30)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            if name.lower() not in _HOP_BY_HOP and name.lower() != "content-length":
                conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        out = {k: v for k, v in resp.getheaders()
               if k.lower() not in _HOP_BY_HOP and k.lower() != "content-length"}
        return resp.status, out, data
    finally:
        conn.close()


def _operation(headers, body):
    """("query" or "json", the operation name) of an AWS request."""
    target = headers.get("X-Amz-Target")
    if target:
        return "json", target.rsplit(".", 1)[-1]
    form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
    return "query", (form.get("Action") or [""])[0]


def _access_key(headers):
    auth = headers.get("Authorization", "")
    marker = "Credential="
    if marker not in auth:
        return ""
    return auth.split(marker, 1)[1].split("/", 1)[0]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.server.owner._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.owner._track(self.connection, False)

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        protocol, operation = _operation(self.headers, body)
        kind = owner._take(operation)
        record = {"time": time.monotonic(), "operation": operation, "protocol": protocol,
                  "access_key": _access_key(self.headers), "fault": kind, "status": None}
        if kind == "close":
            owner._record(record)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if kind == "big_header":
            status, headers, data = 200, {"Content-Type": "text/xml", "X-Padding": "p" * 70000}, b"<x/>"
        elif kind:
            status, headers, data = error_reply(kind, protocol)
        else:
            try:
                status, headers, data = owner._forward(self.command, self.path, self.headers, body)
            except OSError as e:
                status, headers, data = 502, {"Content-Type": "text/plain"}, f"upstream: {e}".encode()
        record["status"] = status
        owner._record(record)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_POST


class FaultProxy:
    """Use as a context manager, or call close()."""

    def __init__(self, upstream_url):
        up = urllib.parse.urlsplit(upstream_url)
        self._upstream = (up.hostname, up.port)
        self._lock = threading.Lock()
        self._faults = []  # [kind, operation or None, remaining]
        self._records = []
        self._conns = set()
        self._server = None
        self.port = 0
        self.start_listening()
        self.url = f"http://127.0.0.1:{self.port}"

    # Faults

    def fail(self, kind, count=1, operation=None):
        """Answers the next `count` requests (of `operation` only, when given) with the fault."""
        if kind not in KINDS:
            raise ValueError(f"unknown fault {kind!r}")
        with self._lock:
            self._faults.append([kind, operation, count])

    def pending(self):
        """How many faulted replies are still to come."""
        with self._lock:
            return sum(f[2] for f in self._faults)

    def clear(self):
        with self._lock:
            self._faults.clear()

    def _take(self, operation):
        with self._lock:
            for fault in self._faults:
                kind, only, remaining = fault
                if remaining > 0 and (only is None or only == operation):
                    fault[2] -= 1
                    return kind
            return None

    # What was received

    def _record(self, record):
        with self._lock:
            self._records.append(record)

    def requests(self, operation=None, since=0.0):
        """The requests received (oldest first), of one operation and from a monotonic time on."""
        with self._lock:
            return [dict(r) for r in self._records
                    if (operation is None or r["operation"] == operation) and r["time"] >= since]

    # Forwarding

    def _forward(self, method, path, headers, body):
        return forward(self._upstream, method, path, headers, body)

    # Listening

    def _track(self, conn, alive):
        with self._lock:
            (self._conns.add if alive else self._conns.discard)(conn)

    def start_listening(self):
        if self._server:
            return
        server = ThreadingHTTPServer(("127.0.0.1", self.port), _Handler, bind_and_activate=False)
        server.allow_reuse_address = True
        server.daemon_threads = True
        server.server_bind()
        server.server_activate()
        server.owner = self
        self.port = server.server_address[1]
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def stop_listening(self):
        """Closes the listening socket and every open connection: new connections are refused."""
        server, self._server = self._server, None
        if not server:
            return
        server.shutdown()
        server.server_close()
        self._thread.join(5)
        with self._lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop_listening()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
