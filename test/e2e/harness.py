"""Processes for end-to-end runs: the stand-in service, moto's AWS server with a sample cluster, a
UDP listener for the aggregator, and the agent itself. Everything binds to 127.0.0.1 on free ports,
is bounded in time, and is stopped by the owner (use the classes as context managers)."""

import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(ROOT, "test", "standin", "standin.py")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out after {timeout}s waiting for {what}")


class _Process:
    def _start(self, args, env=None, ready=None, timeout=20, cwd=None):
        self.log_path = tempfile.mktemp(prefix="om-e2e-", suffix=".log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                     start_new_session=True)
        if ready:
            wait_until(lambda: self.proc.poll() is not None or ready(), timeout, what=f"{args[0]} to start")
            if self.proc.poll() is not None:
                raise RuntimeError(f"{args} exited early:\n{self.output()}")

    def output(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, grace=5):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        if not self._log.closed:
            self._log.close()

    def remove_files(self):
        """Deletes the files the process left (its output capture and the like); call after stop."""
        for path in [self.log_path] + getattr(self, "_extra_files", []):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Standin(_Process):
    """The stand-in Ombrix service (test/standin/standin.py)."""

    def __init__(self, token, seed):
        self.token = token
        self.port = free_port()
        self.seed_path = tempfile.mktemp(prefix="om-seed-", suffix=".json")
        self._extra_files = [self.seed_path]
        with open(self.seed_path, "w") as f:
            json.dump(seed, f)
        self.url = f"http://127.0.0.1:{self.port}"
        self._start([sys.executable, STANDIN, "--port", str(self.port), "--token", token, "--seed", self.seed_path],
                    ready=lambda: "listening on" in self.output())

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
            return json.loads(raw) if raw else None

    def received(self):
        return self.control("GET", "/_control/received")

    def state(self):
        return self.control("GET", "/_control/state")

    def requests(self, method=None, resource=None):
        """The API requests received, optionally only those with this method and whose resource
        (path below the version segment, with the query) matches the regular expression."""
        out = []
        for r in self.received():
            full = r["resource"] + ("?" + r["raw_query"] if r["raw_query"] else "")
            if method and r["method"] != method:
                continue
            if resource and not re.search(resource, full):
                continue
            out.append(r)
        return out

    def set_credentials(self, host_id, creds):
        self.control("PUT", f"/_control/credentials/{host_id}?type=docdb", creds)

    def credentials(self, host_id):
        return self.state()["credentials"].get(str(host_id), {}).get("docdb", {})


class Moto(_Process):
    """moto's AWS server with one sample DocumentDB-like cluster (served on the RDS API)."""

    ACCESS_KEY = "AKIAEXAMPLEE2E000001"
    SECRET_KEY = "e2e-secret-key-0123456789abcdefghijklmn"
    REGION = "us-east-1"

    def __init__(self):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ)
        self._start([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)], env=env,
                    ready=self._up)

    def _up(self):
        try:
            urllib.request.urlopen(self.url + "/moto-api/", timeout=1).read()
            return True
        except Exception:
            return False

    def client(self, service, region=None):
        """A boto3 client of this server, made once per service and region."""
        region = region or self.REGION
        clients = self.__dict__.setdefault("_clients", {})
        if (service, region) not in clients:
            import boto3
            clients[service, region] = boto3.client(service, region_name=region, endpoint_url=self.url,
                                                    aws_access_key_id=self.ACCESS_KEY,
                                                    aws_secret_access_key=self.SECRET_KEY)
        return clients[service, region]

    def rds(self, region=None):
        return self.client("rds", region)

    def create_cluster(self, name="demo", instances=3, tags=None, region=None):
        rds = self.rds(region)
        tags = tags if tags is not None else [{"Key": "team", "Value": "data"}, {"Key": "env", "Value": "prod"}]
        arn = rds.create_db_cluster(DBClusterIdentifier=name, Engine="aurora-postgresql", MasterUsername="admin",
                                    MasterUserPassword="e2e-password-1", Tags=tags)["DBCluster"]["DBClusterArn"]
        for i in range(instances):
            self.add_instance(name, f"{name}-{i}", region)
        return arn

    def add_instance(self, cluster, name, region=None):
        self.rds(region).create_db_instance(DBInstanceIdentifier=name, DBInstanceClass="db.r5.large",
                                            Engine="aurora-postgresql", DBClusterIdentifier=cluster)

    def delete_instance(self, name, region=None):
        self.rds(region).delete_db_instance(DBInstanceIdentifier=name)

    def instances(self, cluster, region=None):
        return self.rds(region).describe_db_instances(
            Filters=[{"Name": "db-cluster-id", "Values": [cluster]}])["DBInstances"]

    def agent_env(self):
        return {
            "AWS_ENDPOINT_URL": self.url,
            "AWS_ACCESS_KEY_ID": self.ACCESS_KEY,
            "AWS_SECRET_ACCESS_KEY": self.SECRET_KEY,
            "AWS_REGION": self.REGION,
            "AWS_EC2_METADATA_DISABLED": "true",
        }


def decode_metrics(datagram):
    """Plain lines ("host name value type") or binary packets, as a list of (name, value, type)."""
    out = []
    if len(datagram) >= 16:
        total, count = struct.unpack(">HH", datagram[:4])
        if total == len(datagram) and count > 0:
            off = 16
            try:
                for _ in range(count):
                    value, = struct.unpack(">d", datagram[off:off + 8])
                    typ = chr(datagram[off + 8])
                    n = datagram[off + 9]
                    name = datagram[off + 10:off + 10 + n].decode()
                    off += 10 + n
                    out.append((name, value, typ))
                if off == total:
                    return out
            except Exception:
                pass
            out = []
    for line in datagram.decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) == 4:
            parts = parts[1:]
        if len(parts) == 3:
            out.append((parts[0], parts[1], parts[2]))
    return out


class UdpListener:
    """Collects the aggregator datagrams sent to 127.0.0.1:<port>."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            try:
                data, _ = self.sock.recvfrom(65536)
                self.datagrams.append(data)
            except socket.timeout:
                continue
            except OSError:
                return

    def metrics(self):
        out = []
        for d in list(self.datagrams):
            out.extend(decode_metrics(d))
        return out

    def stop(self):
        self._stop = True
        self._t.join(2)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class StallingFront:
    """An HTTP front on 127.0.0.1 that hands every request to `target` (the stand-in service) and
    its reply back, except the first `count` requests whose path (with its query) matches
    `path_regex`: those are held without an answer (`mode` "headers"), or answered with a status
    line, headers announcing a longer body and the body's first bytes (`mode` "body"), until the
    client gives up or `hold` seconds pass. `stalls` records, per held request, the monotonic
    times at which it arrived and at which the client closed the connection (None while open)."""

    def __init__(self, target, path_regex, mode, count=1, hold=90):
        import http.client
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        assert mode in ("headers", "body")
        front = self
        self.stalls = []
        self._left = count
        self._lock = threading.Lock()
        self._closing = threading.Event()
        target_host, target_port = target.split("//", 1)[1].split(":")

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with front._lock:
                    stall = bool(re.search(path_regex, self.path)) and front._left > 0
                    if stall:
                        front._left -= 1
                        record = {"path": self.path, "arrived": time.monotonic(), "closed": None}
                        front.stalls.append(record)
                if stall:
                    return self.stall(record)
                conn = http.client.HTTPConnection(target_host, int(target_port), timeout=30)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                    conn.request(self.command, self.path, body=body, headers=headers)
                    reply = conn.getresponse()
                    data = reply.read()
                finally:
                    conn.close()
                self.send_response(reply.status, reply.reason)
                for name, value in reply.getheaders():
                    if name.lower() not in ("content-length", "connection", "transfer-encoding", "server", "date"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

            def stall(self, record):
                self.close_connection = True
                if mode == "body":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "4096")
                    self.end_headers()
                    self.wfile.write(b'{"data": [')
                    self.wfile.flush()
                # Held until the client closes its end (a read gives nothing) or time is up.
                sock = self.connection
                sock.settimeout(0.2)
                deadline = time.monotonic() + hold
                while time.monotonic() < deadline and not front._closing.is_set():
                    try:
                        if sock.recv(4096) == b"":
                            record["closed"] = time.monotonic()
                            return
                    except socket.timeout:
                        continue
                    except OSError:
                        record["closed"] = time.monotonic()
                        return

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def binary():
    path = os.environ.get("OM_BINARY") or os.path.join(ROOT, "build", "agents", "om-docdb-control", "om-docdb-control")
    if not os.path.exists(path):
        raise RuntimeError(f"agent binary not found at {path}; set OM_BINARY")
    return path


def runner():
    """The command that runs the binary (the Windows tree's wine wrapper), empty for a native build."""
    return os.environ.get("OM_RUNNER", "").split()


class Agent(_Process):
    """The agent binary with its files in a temporary directory (lock, run and log directories
    below it unless `lock_dir` names another lock directory)."""

    def __init__(self, args, env_extra=None, workdir=None, lock_dir=None):
        program = binary()
        self.dir = workdir or tempfile.mkdtemp(prefix="om-agent-")
        self.lock_dir = lock_dir or f"{self.dir}/lock"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OM_", "AWS_", "HTTP", "http", "NO_PROXY", "no_proxy", "__OM_"))}
        env.update(env_extra or {})
        base = runner() + [program, "--config-file=", f"--lock-dir={self.lock_dir}", f"--run-dir={self.dir}/run",
                f"--log-dir={self.dir}"]
        self._start(base + list(args), env=env)

    def stop(self, grace=10):
        # The agent's own exit sequence may take up to 5.5 seconds.
        super().stop(grace)

    def remove_files(self):
        super().remove_files()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_file(self, host_id):
        path = os.path.join(self.dir, f"om-docdb-control_{host_id}.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout):
        return self.proc.wait(timeout)


def instance_uuid(cluster_host_id, instance_arn):
    """The UUID under which the agent registers an instance of the cluster."""
    return hashlib.md5(f"docdb/{cluster_host_id}/{instance_arn}".encode()).hexdigest()


def standard_seed(cluster_host_id, parent_id, arn, creds=None):
    """A cluster host whose "docdb" credentials hold the cluster's ARN and shared login keys, and its
    parent, the host the agent runs on."""
    creds = dict(creds or {"user": "monitor", "pass": "s3cret-pass", "sslEnabled": "true"})
    creds["arn"] = arn
    return {
        "hosts": [
            {"id": parent_id, "uuid": "parent-host", "name": "agent-host", "type": "os", "os": "linux",
             "arch": "amd64"},
            {"id": cluster_host_id, "uuid": "cluster-host", "name": "demo-cluster", "type": "docdb-cluster",
             "parent": parent_id, "os": "linux", "arch": "amd64"},
        ],
        "credentials": {str(cluster_host_id): {"docdb": creds}},
        "agent_config": {},
    }


class AgentTestCase(unittest.TestCase):
    """Starts the peers and the agent for one test and stops them, and removes their files, when
    the test ends (in reverse order: the agent first). A timed-out wait fails with the end of the
    agent's log."""

    TOKEN = "e2e-token-5c1d0a"
    CLUSTER_HOST = 4200
    PARENT_HOST = 4100

    def start_moto(self):
        moto = Moto()
        self.addCleanup(self._stop, moto)
        return moto

    def start_standin(self, seed, token=None):
        standin = Standin(token or self.TOKEN, seed)
        self.addCleanup(self._stop, standin)
        return standin

    def start_udp(self):
        udp = UdpListener()
        self.addCleanup(udp.stop)
        return udp

    def start_agent(self, args, env=None, host_id=None, lock_dir=None, workdir=None, standin=None,
                    udp=None, poll="3s"):
        """The agent for `host_id` (default the cluster host) against `standin` when given, sending its
        metrics to `udp` or to a listener of its own."""
        host_id = host_id or self.CLUSTER_HOST
        base = [f"--host-id={host_id}"]
        if standin:
            base += [f"--api-uri={standin.url}/api", f"--api-token={standin.token}"]
        if not any(a.startswith("--aggr-uri") for a in args):
            # Never the default address: the metrics go to a listener of this test.
            base.append(f"--aggr-uri=127.0.0.1:{(udp or self.start_udp()).port}")
        if poll:
            base.append(f"--poll-interval={poll}")
        # Without moto, AWS is a closed loopback port and no instance metadata is looked for.
        aws = {"AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_EC2_METADATA_DISABLED": "true"}
        agent = Agent(base + list(args), env_extra=dict(aws, **(env or {})), workdir=workdir, lock_dir=lock_dir)
        agent.host_id = host_id
        self.addCleanup(self._stop, agent)
        self.agents = getattr(self, "agents", []) + [agent]
        return agent

    @staticmethod
    def _stop(proc):
        proc.stop()
        proc.remove_files()

    def log(self, agent):
        """The agent's log file and what it wrote to standard output and error."""
        return agent.log_file(agent.host_id) + agent.output()

    def wait_for(self, pred, timeout, what):
        """wait_until, failing the test with the tail of every agent's log on time-out."""
        try:
            return wait_until(pred, timeout, interval=0.25, what=what)
        except TimeoutError as e:
            tails = []
            for agent in getattr(self, "agents", []):
                lines = self.log(agent).splitlines()
                tails.append(f"--- agent {agent.host_id} (exit {agent.proc.poll()}):\n" + "\n".join(lines[-30:]))
            self.fail(f"{e}\n" + "\n".join(tails))

    def wait_exit(self, agent, timeout=20):
        try:
            return agent.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"agent still running after {timeout}s:\n" + "\n".join(self.log(agent).splitlines()[-30:]))
