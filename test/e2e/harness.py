"""Processes for end-to-end runs: the stand-in service, moto's AWS server with a sample cluster, a
UDP listener for the aggregator, and the agent itself. Everything binds to 127.0.0.1 on free ports,
is bounded in time, and is stopped by the owner (use the classes as context managers)."""

import gzip
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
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

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self._log.close()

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

    def rds(self):
        import boto3
        return boto3.client("rds", region_name=self.REGION, endpoint_url=self.url,
                            aws_access_key_id=self.ACCESS_KEY, aws_secret_access_key=self.SECRET_KEY)

    def create_cluster(self, name="demo", instances=3, tags=None):
        rds = self.rds()
        tags = tags if tags is not None else [{"Key": "team", "Value": "data"}, {"Key": "env", "Value": "prod"}]
        arn = rds.create_db_cluster(DBClusterIdentifier=name, Engine="aurora-postgresql", MasterUsername="admin",
                                    MasterUserPassword="e2e-password-1", Tags=tags)["DBCluster"]["DBClusterArn"]
        for i in range(instances):
            self.add_instance(name, f"{name}-{i}")
        return arn

    def add_instance(self, cluster, name):
        self.rds().create_db_instance(DBInstanceIdentifier=name, DBInstanceClass="db.r5.large",
                                      Engine="aurora-postgresql", DBClusterIdentifier=cluster)

    def delete_instance(self, name):
        self.rds().delete_db_instance(DBInstanceIdentifier=name)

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


def binary():
    path = os.environ.get("OM_BINARY") or os.path.join(ROOT, "build", "agents", "om-docdb-control", "om-docdb-control")
    if not os.path.exists(path):
        raise RuntimeError(f"agent binary not found at {path}; set OM_BINARY")
    return path


class Agent(_Process):
    """The agent binary with its files in a temporary directory."""

    def __init__(self, args, env_extra=None, workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="om-agent-")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OM_", "AWS_", "HTTP", "http", "NO_PROXY", "no_proxy"))}
        env.update(env_extra or {})
        base = [binary(), "--config-file=", f"--lock-dir={self.dir}/lock", f"--run-dir={self.dir}/run",
                f"--log-dir={self.dir}"]
        self._start(base + list(args), env=env)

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
