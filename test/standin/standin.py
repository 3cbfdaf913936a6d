#!/usr/bin/env python3
"""A stand-in for the Ombrix monitoring service's HTTP/JSON API (version v2).

Keeps hosts, credentials, variables, tags, events, check-ins, agent configuration and profiles in
memory, answers the agent's requests under /api/v2 and offers a control API under /_control for
tests (chosen faults, everything received, the current state). See README.md beside this file.

    python3 standin.py --port 0 --token T --seed seed-example.json
    -> prints "listening on PORT" once it accepts connections.
"""

import argparse
import base64
import copy
import gzip
import json
import re
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

API_PREFIX = "/api/v2"

HOST_FIELDS = {
    "id": 0, "uuid": "", "created": 0, "updated": 0, "deleted": 0, "lastSeen": 0, "parent": 0,
    "cluster": 0, "name": "", "bindings": None, "type": "", "description": "", "status": 0,
    "tags": None, "os": "", "arch": "", "discovered": 0, "hidden": False, "isNameUnique": False,
}


class HTTPError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def is_text_map(value):
    return isinstance(value, dict) and all(isinstance(v, str) for v in value.values())


def require_text_map(value, what):
    if not is_text_map(value):
        raise HTTPError(400, f"{what} must be a JSON object of strings")
    return dict(value)


class State:
    """Everything the service knows. Every access holds `lock`."""

    def __init__(self, seed):
        self.lock = threading.Lock()
        self.seed = seed
        self.connections = 0
        self.reset()

    def reset(self):
        seed = copy.deepcopy(self.seed)
        self.hosts = {}            # id -> host record
        self.credentials = {}      # id -> type -> map
        self.agents = {}           # id -> agents registered with the host
        self.variables = {}        # id -> merged variables
        self.tags = {}             # id -> key -> value
        self.events = []
        self.checkins = []
        self.variable_reports = []
        self.tag_reports = []
        self.config_reports = []
        self.profiles = []
        self.received = []
        self.faults = []
        self.next_fault = 1
        self.agent_config = seed.get("agent_config", {})
        for host in seed.get("hosts", []):
            self.store_host(host)
        for host_id, by_type in seed.get("credentials", {}).items():
            for ctype, creds in by_type.items():
                self.credentials.setdefault(int(host_id), {})[ctype] = dict(creds)
        self.next_id = max([1000] + [h + 1 for h in self.hosts])

    def store_host(self, fields):
        """Creates or updates a host from a (partial) host record; returns the stored record."""
        host_id = int(fields.get("id") or 0)
        if host_id == 0:
            host_id = self.next_id
            self.next_id += 1
        record = self.hosts.get(host_id) or dict(HOST_FIELDS, id=host_id)
        for key, value in fields.items():
            if key in ("id", "credentials"):
                continue
            record[key] = value
        record["id"] = host_id
        self.hosts[host_id] = record
        if fields.get("credentials"):
            self.credentials.setdefault(host_id, {})[record["type"]] = dict(fields["credentials"])
        return record

    def host(self, host_id):
        record = self.hosts.get(int(host_id))
        if record is None:
            raise HTTPError(404, f"host {host_id} not found")
        return record

    def under(self, root):
        """IDs of the hosts below `root`: by parent or by cluster, at any depth."""
        found, todo = set(), [root]
        while todo:
            current = todo.pop()
            for host in self.hosts.values():
                if host["id"] not in found and host["id"] != root and \
                        current in (host.get("parent"), host.get("cluster")):
                    found.add(host["id"])
                    todo.append(host["id"])
        return found

    def snapshot(self):
        def by_id(table):
            return {str(k): v for k, v in sorted(table.items())}
        return {
            "hosts": [self.hosts[k] for k in sorted(self.hosts)],
            "credentials": by_id(self.credentials),
            "agents": by_id(self.agents),
            "variables": by_id(self.variables),
            "tags": by_id(self.tags),
            "events": self.events,
            "checkins": self.checkins,
            "variable_reports": self.variable_reports,
            "tag_reports": self.tag_reports,
            "config_reports": self.config_reports,
            "profiles": self.profiles,
            "agent_config": self.agent_config,
            "connections": self.connections,
        }


def listed(host):
    """A host as the listing shows it (credentials are served only by their own resource)."""
    return {k: host.get(k, v) for k, v in HOST_FIELDS.items()} | (
        {"displayName": host["displayName"]} if "displayName" in host else {}) | (
        {"options": host["options"]} if host.get("options") else {})


# API operations: (method, path pattern) -> function(state, match, query, body) -> (status, body)

def list_hosts(state, m, query, body):
    selector = query.get("host")
    if selector is None:
        ids = sorted(state.hosts)
    elif re.fullmatch(r"\d+", selector):
        ids = [int(selector)] if int(selector) in state.hosts else []
    else:
        under = re.fullmatch(r"\(\^(\d+) and not (\d+)\)", selector)
        if not under:
            raise HTTPError(400, f"unsupported host filter {selector!r}")
        ids = sorted(state.under(int(under.group(1))) - {int(under.group(2))})
    return 200, {"data": [listed(state.hosts[i]) for i in ids]}


def register_hosts(state, m, query, body):
    if query.get("multi") != "true":
        raise HTTPError(400, "only multi=true registration is supported")
    if not isinstance(body, dict):
        raise HTTPError(400, "registration body must be an object")
    parent = body.get("parent") or 0
    data, results = [], []
    now = int(time.time())
    for item in body.get("data") or []:
        host = (item or {}).get("host") or {}
        uuid = host.get("uuid", "")
        if not uuid:
            data.append(host)
            results.append({"statusCode": 400, "description": "host uuid is missing"})
            continue
        known = next((h for h in state.hosts.values() if h["uuid"] == uuid), None)
        if known is not None:
            if known["deleted"]:
                known["deleted"] = 0
                known["updated"] = now
        else:
            fields = dict(host, id=0, created=now, updated=now, deleted=0)
            if not fields.get("parent"):
                fields["parent"] = parent
            known = state.store_host(fields)
            state.agents[known["id"]] = (item or {}).get("agents") or []
        data.append({"host": listed(known), "agents": state.agents.get(known["id"])})
        results.append({"statusCode": 200})
    return 200, {"data": data, "results": results}


def delete_host(state, m, query, body):
    host = state.host(m["id"])
    if not host["deleted"]:
        host["deleted"] = int(time.time())
    return 200, None


def credentials_type(query):
    ctype = query.get("type", "")
    if not ctype:
        raise HTTPError(400, "credentials type is missing")
    return ctype


def get_credentials(state, m, query, body):
    state.host(m["id"])
    return 200, state.credentials.get(int(m["id"]), {}).get(credentials_type(query), {})


def set_credentials(state, m, query, body):
    state.host(m["id"])
    creds = require_text_map(body, "credentials")
    state.credentials.setdefault(int(m["id"]), {})[credentials_type(query)] = creds
    return 200, None


def report_variables(state, m, query, body):
    state.host(m["id"])
    variables = require_text_map(body, "variables")
    state.variables.setdefault(int(m["id"]), {}).update(variables)
    state.variable_reports.append({"host": int(m["id"]), "variables": variables})
    return 200, None


def modify_tags(state, m, query, body):
    state.host(m["id"])
    if not isinstance(body, dict):
        raise HTTPError(400, "tags body must be an object")
    tags = state.tags.setdefault(int(m["id"]), {})
    for tag in body.get("additions") or []:
        tags[tag.get("key", "")] = tag.get("value", "")
    for key in body.get("removals") or []:
        tags.pop(key, None)
    state.tag_reports.append({"host": int(m["id"]), "payload": body})
    return 200, None


def create_event(state, m, query, body):
    if not isinstance(body, dict):
        raise HTTPError(400, "event body must be an object")
    state.events.append(body)
    return 200, None


def check_in(state, m, query, body):
    state.host(m["id"])
    # The wall time it arrived, for benchmarks that time the agent's start-up.
    state.checkins.append({"host": int(m["id"]), "agent": m["agent"], "status": body,
                           "received": time.time()})
    return 200, None


def get_agent_config(state, m, query, body):
    state.host(m["id"])
    config = state.agent_config.get(m["agent"], state.agent_config.get("*", {}))
    return 200, config


def report_config(state, m, query, body):
    state.host(m["id"])
    if not isinstance(body, dict) or "Elems" not in body:
        raise HTTPError(400, "configuration report must be an object with Elems")
    state.config_reports.append({"host": int(m["id"]), "agent": m["agent"],
                                 "version": query.get("version", ""), "config": body})
    return 200, {}


def upload_profile(state, m, query, body):
    state.host(m["id"])
    if not isinstance(body, str):
        raise HTTPError(400, "profile body must be a Base64 JSON string")
    try:
        data = base64.b64decode(body, validate=True)
    except ValueError as e:
        raise HTTPError(400, f"profile is not Base64: {e}")
    state.profiles.append({"host": int(m["id"]), "agent": m["agent"], "type": m["type"],
                           "size": len(data), "gzip": data[:2] == b"\x1f\x8b"})
    return 200, None


ROUTES = [
    ("GET", r"/hosts", list_hosts),
    ("PUT", r"/hosts", register_hosts),
    ("DELETE", r"/hosts/(?P<id>\d+)", delete_host),
    ("GET", r"/hosts/(?P<id>\d+)/credentials", get_credentials),
    ("PUT", r"/hosts/(?P<id>\d+)/credentials", set_credentials),
    ("PUT", r"/hosts/(?P<id>\d+)/variables", report_variables),
    ("PUT", r"/hosts/(?P<id>\d+)/tags", modify_tags),
    ("POST", r"/events", create_event),
    ("POST", r"/hosts/(?P<id>\d+)/agents/(?P<agent>[^/]+)/checkin", check_in),
    ("GET", r"/hosts/(?P<id>\d+)/agents/(?P<agent>[^/]+)/config", get_agent_config),
    ("PUT", r"/hosts/(?P<id>\d+)/agents/(?P<agent>[^/]+)/config/current", report_config),
    ("POST", r"/hosts/(?P<id>\d+)/agents/(?P<agent>[^/]+)/profiles/(?P<type>[^/]+)",
     upload_profile),
]


# Replies no sound server sends, for the agent's handling of hostile peers (a fault's "hostile").
HOSTILE_MODES = ("big_header", "gzip_bomb", "endless_body")
_bombs = {}
_bombs_lock = threading.Lock()


def gzip_bomb(inflated):
    """`inflated` zero bytes, gzip-compressed (about a thousandth of that), made once per size."""
    with _bombs_lock:
        if inflated not in _bombs:
            z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
            block = bytes(1 << 20)
            parts = []
            left = inflated
            while left > 0:
                parts.append(z.compress(block[:min(left, len(block))]))
                left -= min(left, len(block))
            parts.append(z.flush())
            _bombs[inflated] = b"".join(parts)
        return _bombs[inflated]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep connections alive
    server_version = "om-standin/1"

    def setup(self):
        super().setup()
        # Headers and body leave in two writes; without this each reply would wait for the
        # client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()
        with self.server.state.lock:
            self.server.state.connections += 1

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def do_GET(self):
        self.dispatch()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_GET

    # Replies

    def reply(self, status, body=None, headers=None, raw=False):
        data = b""
        if body is not None:
            data = body.encode() if raw and isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if data and not any(k.lower() == "content-type" for k in (headers or {})):
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def fail(self, status, message):
        self.reply(status, {"error": message})

    def hostile(self, fault):
        """A reply no sound server sends; `size` tunes it (see README.md)."""
        mode = fault["hostile"]
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if mode == "big_header":
            self.send_header("X-Padding", "p" * int(fault.get("size", 70000)))
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        elif mode == "gzip_bomb":
            bomb = gzip_bomb(int(fault.get("size", 1 << 30)))
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(bomb)))
            self.end_headers()
            self.wfile.write(bomb)
        else:  # endless_body: chunks until the client goes away, or `size` bytes
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"10000\r\n" + b"[" * 0x10000 + b"\r\n"
            left = int(fault.get("size", 1 << 40))
            try:
                while left > 0:
                    self.wfile.write(chunk)
                    left -= 0x10000
            except OSError:
                pass

    # Requests

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        data = raw
        if raw and self.headers.get("Content-Encoding", "").lower() == "gzip":
            data = gzip.decompress(raw)
        return raw, (json.loads(data) if data else None)

    def dispatch(self):
        url = urlsplit(self.path)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        try:
            raw, body = self.read_body()
            body_error = None
        except (ValueError, OSError, EOFError) as e:
            raw, body, body_error = b"", None, str(e)
        if url.path.startswith("/_control/") or url.path == "/_control":
            if body_error:
                return self.fail(400, f"bad body: {body_error}")
            return self.control(url.path[len("/_control"):], query, body)
        if not url.path.startswith(API_PREFIX + "/"):
            return self.fail(404, "not found")
        resource = url.path[len(API_PREFIX):]
        state = self.server.state
        headers = {k: ("<redacted>" if k.lower() == "authorization" else v)
                   for k, v in self.headers.items()}
        with state.lock:
            state.received.append({
                "method": self.command, "path": url.path, "resource": resource,
                "query": query, "raw_query": url.query, "headers": headers,
                "body_length": len(raw), "json": body, "body_error": body_error,
            })
            fault = self.take_fault(resource + ("?" + url.query if url.query else ""))
        if fault is not None:
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("close"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if fault.get("hostile") in HOSTILE_MODES:
                return self.hostile(fault)
            if fault.get("status"):
                return self.reply(int(fault["status"]), fault.get("body"), fault.get("headers"),
                                  raw=isinstance(fault.get("body"), str))
        if not self.authorized():
            return self.fail(401, "unauthorized")
        if body_error:
            return self.fail(400, f"bad body: {body_error}")
        for method, pattern, operation in ROUTES:
            m = re.fullmatch(pattern, resource)
            if m and method == self.command:
                try:
                    with state.lock:
                        status, reply = operation(state, m.groupdict(), query, body)
                except HTTPError as e:
                    return self.fail(e.status, e.message)
                except (AttributeError, TypeError, ValueError) as e:
                    return self.fail(400, f"bad request body: {e}")
                return self.reply(status, reply)
        self.fail(404, f"no such resource: {self.command} {resource}")

    def authorized(self):
        given = self.headers.get("Authorization", "")
        if not given.startswith("Bearer ") or not given[len("Bearer "):]:
            return False
        return self.server.token is None or given == "Bearer " + self.server.token

    def take_fault(self, resource):
        """The first fault matching this request, its count used up by one. Holds the lock."""
        for fault in self.server.state.faults:
            if fault.get("method") and fault["method"] != self.command:
                continue
            if fault.get("path_regex") and not re.search(fault["path_regex"], resource):
                continue
            if fault.get("count") is not None:
                if fault["count"] <= 0:
                    continue
                fault["count"] -= 1
            fault["hits"] = fault.get("hits", 0) + 1
            return dict(fault)
        return None

    # Control API

    def control(self, path, query, body):
        with self.server.state.lock:
            status, reply = self.control_operation(self.server.state, path, query, body)
        self.reply(status, reply)

    def control_operation(self, state, path, query, body):
        method = self.command
        if path == "/state" and method == "GET":
            return 200, state.snapshot()
        if path == "/received" and method == "GET":
            return 200, state.received
        if path == "/received" and method == "DELETE":
            state.received.clear()
            return 200, {}
        if path == "/fault" and method == "POST":
            if not isinstance(body, dict):
                return 400, {"error": "fault must be an object"}
            if body.get("hostile") is not None and body["hostile"] not in HOSTILE_MODES:
                return 400, {"error": "hostile must be one of " + ", ".join(HOSTILE_MODES)}
            fault = dict(body, id=state.next_fault)
            state.next_fault += 1
            state.faults.append(fault)
            return 200, {"id": fault["id"]}
        if path == "/fault" and method == "GET":
            return 200, state.faults
        if path == "/fault" and method == "DELETE":
            state.faults.clear()
            return 200, {}
        if path == "/reset" and method == "POST":
            connections = state.connections
            state.reset()
            state.connections = connections
            return 200, {}
        m = re.fullmatch(r"/credentials/(\d+)", path)
        if m and method == "PUT":
            if not query.get("type") or not is_text_map(body):
                return 400, {"error": "need ?type= and a JSON object of strings"}
            state.credentials.setdefault(int(m[1]), {})[query["type"]] = dict(body)
            return 200, {}
        m = re.fullmatch(r"/hosts/(\d+)", path)
        if m and method == "PUT":
            if not isinstance(body, dict):
                return 400, {"error": "host must be an object"}
            return 200, state.store_host(dict(body, id=int(m[1])))
        m = re.fullmatch(r"/config/([^/]+)", path)
        if m and method == "PUT":
            if not is_text_map(body):
                return 400, {"error": "agent configuration must be a JSON object of strings"}
            state.agent_config[m[1]] = dict(body)
            return 200, {}
        return 404, {"error": f"no such control: {method} {path}"}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the Ombrix service API")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--token", help="the only API token accepted (default: any bearer token)")
    parser.add_argument("--seed", help="JSON file with the initial hosts, credentials, config")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)

    seed = {}
    if args.seed:
        with open(args.seed, encoding="utf-8") as f:
            seed = json.load(f)
    Server.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), Handler)
    server.state = State(seed)
    server.token = args.token
    server.verbose = args.verbose
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
