"""The Windows build (om-docdb-control.exe) under wine, against the Linux stand-in service, moto's
server and a UDP listener, all started from Linux: a full run with hosts, credentials, variables,
check-ins and self-metrics that ends on an interrupt (Ctrl-C as wine hands a SIGINT to the
program); the single-instance lock between two copies in one wine prefix; TLS trusting what
Windows trusts, a root of the prefix's ROOT store among it; and arguments, environment values and
paths outside ASCII (a user named Zoë, folders named 日本), which reach the agent as UTF-8 and come
out the same bytes.

Run by the Windows tree's CTest with OM_BINARY (the exe), OM_RUNNER (scripts/wine-run.sh),
WINEPREFIX (the tree's prefix) and OM_ADD_ROOT_CERT (the helper exe that adds a certificate to the
prefix's ROOT store, or removes it)."""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import STANDIN, AgentTestCase, Standin, binary, free_port, runner, standard_seed, wait_until

NAME = "om-docdb-control"
ZOE, NIHON = "Zo\u00eb", "\u65e5\u672c"
VERSION = "1.9.155"
FINAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] " + NAME + " version " +
                   re.escape(VERSION) + r" exiting on interrupt \[event:sent\] \[extra:clean\]$")


def keep_wineserver():
    """A wineserver for the prefix outside the agents' process groups, so that stopping an agent
    never takes the server (and the locks it keeps) with it. It ends a minute after its last client."""
    subprocess.run(["wineserver", "-p60"], env=dict(os.environ, WINEDEBUG="-all"), timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class TlsStandin(Standin):
    """The stand-in serving HTTPS with a certificate for 127.0.0.1 signed by `ca`."""

    def __init__(self, token, seed, cert, key, ca):
        self.token = token
        self.port = free_port()
        self.seed_path = tempfile.mktemp(prefix="om-seed-", suffix=".json")
        self._extra_files = [self.seed_path]
        with open(self.seed_path, "w") as f:
            import json
            json.dump(seed, f)
        self.url = f"https://127.0.0.1:{self.port}"
        self._context = ssl.create_default_context(cafile=ca)
        self._start([sys.executable, STANDIN, "--port", str(self.port), "--token", token, "--seed", self.seed_path,
                     "--tls", cert, key], ready=lambda: "listening on" in self.output())

    def control(self, method, path, body=None):
        import json
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10, context=self._context) as r:
            raw = r.read()
            return json.loads(raw) if raw else None


def make_ca_and_server_cert(folder):
    """A fresh CA (never in any store before) and a certificate for 127.0.0.1 that it signs."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=om smoke test CA",
            "-keyout", ca_key, "-out", ca)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


@unittest.skipUnless(os.environ.get("OM_RUNNER"), "runs the Windows build under wine (OM_RUNNER)")
class WindowsSmokeTest(AgentTestCase):

    def setUp(self):
        keep_wineserver()

    def checkins(self, standin):
        return [c for c in standin.state()["checkins"] if c["agent"] == NAME]

    def test_version_and_usage_are_byte_for_byte(self):
        out = subprocess.run(runner() + [binary(), "--version"], capture_output=True, timeout=60)
        self.assertEqual((out.returncode, out.stdout), (0, f"{NAME} version {VERSION}\n".encode()))
        usage = subprocess.run(runner() + [binary(), "--help"], capture_output=True, timeout=60)
        self.assertEqual(usage.returncode, 0)
        self.assertIn(b"\n  -host-id=", usage.stdout)
        self.assertNotIn(b"\r", usage.stdout)

    def test_full_run_ends_on_interrupt(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=2)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        udp = self.start_udp()
        agent = self.start_agent([], env=moto.agent_env(), standin=standin, udp=udp)

        def instance_hosts():
            return {h["name"]: h for h in standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]}
        self.wait_for(lambda: set(instance_hosts()) == {"demo-0", "demo-1"}, 90, "two instance hosts")
        state = standin.state()
        for h in instance_hosts().values():
            self.assertEqual(state["credentials"][str(h["id"])]["docdb"]["user"], "monitor")
        self.wait_for(lambda: standin.state()["variables"].get(str(self.CLUSTER_HOST)), 60, "cluster variables")
        self.assertTrue(all(k.startswith("docdb.") for k in standin.state()["variables"][str(self.CLUSTER_HOST)]))
        self.wait_for(lambda: len(self.checkins(standin)) >= 2, 90, "two check-ins")
        self.wait_for(lambda: any(n.startswith("agents.") for n, _, _ in udp.metrics()), 60, "self-metrics")

        agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(agent, 30), 0, self.log(agent))
        log = agent.log_file(self.CLUSTER_HOST)
        self.assertNotIn("\r", log)
        self.assertRegex(log.splitlines()[-1], FINAL)
        shutdown = [e for e in standin.state()["events"] if e.get("type") == "Agent Shutdown"]
        self.assertEqual(len(shutdown), 1, shutdown)

    def test_second_copy_in_the_prefix_exits_with_status_5(self):
        seed = standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, "arn:aws:rds:us-east-1:1:cluster:x")
        seed["hosts"].append({"id": self.CLUSTER_HOST + 1, "uuid": "other-cluster-host", "name": "other-cluster",
                              "type": "docdb-cluster", "parent": self.PARENT_HOST, "os": "linux", "arch": "amd64"})
        standin = self.start_standin(seed)
        first = self.start_agent([], standin=standin, poll="0s")
        self.wait_for(lambda: len(self.checkins(standin)) >= 1, 60, "the first copy's check-in")
        second = self.start_agent([], standin=standin, poll="0s", lock_dir=first.lock_dir)
        self.assertEqual(self.wait_exit(second, 60), 5, self.log(second))
        self.assertIn("another instance appears to be running", second.output())
        self.assertIsNone(first.proc.poll(), "the first copy ended")
        # Another host ID takes a lock of its own.
        other = self.start_agent([], host_id=self.CLUSTER_HOST + 1, standin=standin, poll="0s",
                                 lock_dir=first.lock_dir)
        time.sleep(3)
        self.assertIsNone(other.proc.poll(), self.log(other))

    def unicode_folder(self):
        """A scratch folder with a folder "Zoë 日本" in it (removed when the test ends)."""
        base = tempfile.mkdtemp(prefix="om-unicode-")
        self.addCleanup(shutil.rmtree, base, True)
        os.makedirs(os.path.join(base, ZOE, NIHON))
        return base

    def test_non_ascii_arguments_and_environment_print_as_utf8(self):
        base = self.unicode_folder()
        log_dir = os.path.join(base, ZOE, NIHON, "logs")
        env = dict(os.environ, LC_ALL="C.UTF-8", OM_RUN_DIR=f"C:/Users/{ZOE}/{NIHON}")
        out = subprocess.run(runner() + [binary(), f"--log-dir={log_dir}", "--help"], capture_output=True,
                             env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        # The usage lists each option's current value after its default, quoted.
        self.assertRegex(out.stdout, rb"\n  -log-dir +" + re.escape(f'"{log_dir}"'.encode()) + rb"\n")
        self.assertRegex(out.stdout, rb"\n  -run-dir +" + re.escape(f'"C:/Users/{ZOE}/{NIHON}"'.encode()) + rb"\n")

        # A configuration file that cannot be opened is named as given, with the system's text.
        missing = os.path.join(base, ZOE, f"{NIHON}.conf")
        out = subprocess.run(runner() + [binary(), f"--config-file={missing}", "--host-id=1", "--api-token=x"],
                             capture_output=True, env=env, timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertRegex(out.stderr.decode(), rf"open {re.escape(missing)}: \S")
        self.assertNotIn(b"no such file or directory", out.stderr)

    def test_full_run_from_non_ascii_folders(self):
        """Log, lock and run folders, the configuration file (with the API token) and the AWS
        credentials file all under folders named outside ASCII."""
        base = self.unicode_folder()
        folder = os.path.join(base, ZOE, NIHON)
        conf = os.path.join(base, ZOE, f"{NIHON}.conf")
        with open(conf, "w", encoding="utf-8") as f:
            json.dump({"api-token": self.TOKEN}, f)
        credentials = os.path.join(folder, "credentials")
        with open(credentials, "w") as f:
            f.write("[default]\naws_access_key_id = testing\naws_secret_access_key = testing\n")
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=1)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        aws_env = {k: v for k, v in moto.agent_env().items() if not k.startswith("AWS_ACCESS_KEY") and
                   not k.startswith("AWS_SECRET") and not k.startswith("AWS_SESSION")}
        agent = self.start_agent([f"--api-uri={standin.url}/api", f"--config-file={conf}"], workdir=folder,
                                 env=dict(aws_env, LC_ALL="C.UTF-8", AWS_SHARED_CREDENTIALS_FILE=credentials,
                                          AWS_CONFIG_FILE=os.path.join(folder, "config")))
        self.wait_for(lambda: any(h["type"] == "docdb" for h in standin.state()["hosts"]), 90,
                      "an instance host (AWS credentials from the file)")
        elems = standin.state()["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["log-dir"], {"value": folder, "source": "cmdline"})
        self.assertEqual(elems["api-token"]["source"], "cfgfile")
        self.assertTrue(os.path.exists(os.path.join(folder, "lock", f"{NAME}_{self.CLUSTER_HOST}")))
        self.assertIn(" starting", agent.log_file(self.CLUSTER_HOST))

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl program")
    def test_tls_trusts_the_windows_root_store(self):
        folder = tempfile.mkdtemp(prefix="om-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        ca, cert, key = make_ca_and_server_cert(folder)
        standin = TlsStandin(self.TOKEN, standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, "arn:aws:rds:us-east-1:1:cluster:x"),
                             cert, key, ca)
        self.addCleanup(self._stop, standin)

        # Not in the store: every request fails verification and nothing reaches the service.
        agent = self.start_agent([], standin=standin, poll="0s")
        self.wait_for(lambda: "tls: failed to verify certificate: x509: " in self.log(agent), 60,
                      "a refused certificate")
        self.assertEqual(self.checkins(standin), [])
        agent.stop()

        # In the prefix's ROOT store: verified.
        add = subprocess.run(runner() + [os.environ["OM_ADD_ROOT_CERT"], ca], capture_output=True, timeout=60)
        self.assertEqual(add.returncode, 0, add.stderr)
        self.addCleanup(subprocess.run, runner() + [os.environ["OM_ADD_ROOT_CERT"], "--remove", ca],
                        capture_output=True, timeout=60)
        agent = self.start_agent([], standin=standin, poll="0s", host_id=self.CLUSTER_HOST)
        self.wait_for(lambda: len(self.checkins(standin)) >= 1, 60, "a check-in over verified TLS")


if __name__ == "__main__":
    unittest.main()
