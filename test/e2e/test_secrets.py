"""Secrets stay where they belong. One run of the agent with distinctive values for the API token,
the AWS secret access key and session token, the password of the HTTP proxy (asking for basic
authentication) that all its traffic goes through, and the cluster's shared login password (rotated
half-way, so both values are copied to the instance hosts). The run meets errors on the way: the
service refuses a check-in, an event, a variables report, registrations (with long refusals that
make the log rotate) and a credentials write; AWS answers with a server error and an expired
token. Short runs add the usage listings and start-up failures (a bad option, a bad proxy, a
refused token) with every secret set.

Afterwards every log file (rotated ones too), standard output and error, the usage listings, the
configuration report, events, variables, tags, check-ins, the metrics and every request the
stand-in service received are searched for each value as it is, URL-encoded, in Base64 and, for a
password written in a URL, for its longer pieces. The shared login password may only appear where
it is carried on purpose: the "pass" credential of the instance hosts in registrations and
credential writes."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from awsfault import FaultProxy
from harness import AgentTestCase, binary, standard_seed

NAME = "om-docdb-control"

API_TOKEN = "om-tok-Zq81Xv3KtwRj"
AWS_KEY_ID = "AKIAE2ESECRETS000001"
AWS_SECRET = "aws-sk-Wq7Rb2Jn5Lp0Zt9Xc4Vm1Hs6Dk3Fy8Ge"
AWS_SESSION = "aws-st-Hv5Nq2Lx8Rt1Ks7Pz4Wc0Jm3Bd6Fy9Qa"
PROXY_USER = "e2e-proxy-user"
PROXY_PASSWORD = "pxPw%Kd/82:Jq@Vn#x"  # written with escapes in a URL
CRED_PASSWORD = "dbPw-Mx74Tq9RzLc"
CRED_PASSWORD_2 = "dbPw-Rotated-Yb53Ns"

SECRETS = {
    "api token": API_TOKEN,
    "AWS secret key": AWS_SECRET,
    "AWS session token": AWS_SESSION,
    "proxy password": PROXY_PASSWORD,
    "credential password": CRED_PASSWORD,
    "rotated credential password": CRED_PASSWORD_2,
}
CRED_SECRETS = {"credential password", "rotated credential password"}


def _b64_cores(data):
    """Base64 texts that appear in any Base64 encoding of a text holding `data`, whatever comes
    before or after it: the groups that depend on `data` alone, for each of the three alignments."""
    out = []
    for pad in range(3):
        enc = base64.b64encode(b"\0" * pad + data).decode()
        start = 4 if pad else 0
        end = (pad + len(data)) // 3 * 4
        if end - start >= 8:
            out.append(enc[start:end])
    return out


def encodings(value):
    """The value as it is, URL-encoded (both ways), in Base64 (also as "user:password"), and the
    longer pieces between the characters that end parts of a URL (a password written unescaped in
    a URL breaks there, and what the parser makes of the pieces may be shown)."""
    pieces = [p for p in re.split(r"[:/?#@]", value) if len(p) >= 6 and p != value]
    forms = {"as is": [value], "piece": pieces,
             "URL-encoded": [urllib.parse.quote(value, safe=""), urllib.parse.quote_plus(value)],
             "Base64": _b64_cores(value.encode()) + [base64.b64encode(value.encode()).decode()]}
    return {name: [f for f in dict.fromkeys(fs) if f != value or name == "as is"] for name, fs in forms.items()}


def leaks(text, names=SECRETS):
    """(secret, encoding) pairs found in the text."""
    found = []
    for name in names:
        for how, forms in encodings(SECRETS[name]).items():
            if any(f in text for f in forms):
                found.append((name, how))
    return found


def proxy_url(scheme, address, password):
    return f"{scheme}://{PROXY_USER}:{urllib.parse.quote(password, safe='')}@{address}"


class AuthProxy:
    """A forwarding HTTP proxy on loopback that asks for basic authentication: absolute-form
    requests to loopback, kept alive, forwarded with a Via header and without the proxy's own
    headers. (tinyproxy would do, but it takes only plain passwords and closes each connection
    after one reply without saying so.)"""

    HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "transfer-encoding", "te",
           "trailer", "upgrade", "content-length"}

    def __init__(self, user, password):
        self.expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.forwarded = 0
        self.refused = 0
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, headers, body):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                if self.headers.get("Proxy-Authorization") != owner.expected:
                    owner.refused += 1
                    return self.reply(407, [("Proxy-Authenticate", 'Basic realm="e2e"')], b"")
                if url.scheme != "http" or url.hostname != "127.0.0.1":
                    return self.reply(403, [], b"")
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
                try:
                    conn.putrequest(self.command, urllib.parse.urlunsplit(("", "", url.path, url.query, "")),
                                    skip_host=True, skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in owner.HOP:
                            conn.putheader(name, value)
                    conn.putheader("Via", "1.1 e2e-auth-proxy")
                    conn.putheader("Content-Length", str(len(body)))
                    conn.endheaders(body)
                    resp = conn.getresponse()
                    data = resp.read()
                    headers = [(k, v) for k, v in resp.getheaders() if k.lower() not in owner.HOP]
                except OSError as e:
                    return self.reply(502, [], str(e).encode())
                finally:
                    conn.close()
                owner.forwarded += 1
                self.reply(resp.status, headers, data)

            do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._t = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._t.start()

    def url(self, password):
        return proxy_url("http", f"127.0.0.1:{self.port}", password)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self._t.join(5)


def without_carried_passwords(request):
    """A received request with the shared login password removed where it is carried on purpose:
    the "pass" credential of a credentials write and of each host in a registration."""
    request = json.loads(json.dumps(request))
    body = request.get("json")
    if request["method"] == "PUT" and request["resource"].endswith("/credentials") and isinstance(body, dict):
        body.pop("pass", None)
    if request["method"] == "PUT" and request["resource"] == "/hosts" and isinstance(body, dict):
        for item in body.get("data") or []:
            creds = (item.get("host") or {}).get("credentials")
            if isinstance(creds, dict):
                creds.pop("pass", None)
    return request


class SecretsTest(AgentTestCase):

    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="om-secrets-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def env(self, aws_endpoint="http://127.0.0.1:9"):
        return {"AWS_ACCESS_KEY_ID": AWS_KEY_ID, "AWS_SECRET_ACCESS_KEY": AWS_SECRET,
                "AWS_SESSION_TOKEN": AWS_SESSION, "AWS_REGION": "us-east-1",
                "AWS_ENDPOINT_URL": aws_endpoint, "AWS_EC2_METADATA_DISABLED": "true"}

    def assert_clean(self, places, names=SECRETS):
        """No secret in any of the places (name → text)."""
        found = [(place, name, how) for place, text in places.items() for name, how in leaks(text, names)]
        self.assertEqual(found, [], "secrets found (place, secret, encoding)")

    def agent_files(self, agent):
        """Every file in the agent's directory (log, rotated logs, lock), by name."""
        out = {}
        for root, _, files in os.walk(agent.dir):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, agent.dir)] = f.read().decode("utf-8", "replace")
        return out

    def test_a_run_with_errors_keeps_every_secret_out_of_sight(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=2)
        aws = FaultProxy(moto.url)
        self.addCleanup(aws.close)
        proxy = AuthProxy(PROXY_USER, PROXY_PASSWORD)
        self.addCleanup(proxy.stop)
        seed = standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn,
                             {"user": "monitor", "pass": CRED_PASSWORD, "sslEnabled": "true"})
        standin = self.start_standin(seed, token=API_TOKEN)
        udp = self.start_udp()

        def fault(**f):
            standin.control("POST", "/_control/fault", f)

        fault(method="POST", path_regex=r"/checkin$", count=1, status=500, body={"error": "check-in refused"})
        # The start-up event and the first one of the event reporter.
        fault(method="POST", path_regex=r"^/events$", count=2, status=500, body={"error": "event refused"})
        fault(method="PUT", path_regex=r"/variables$", count=1, status=400, body={"error": "bad variables"})
        # Two refused registrations of both instances, each refusal logged at length: the log rotates.
        refusal = {"statusCode": 409, "description": "r" * 300_000}
        fault(method="PUT", path_regex=r"^/hosts\?multi=true$", count=2, status=200,
              body={"data": [{}, {}], "results": [refusal, refusal]})
        aws.fail("throttle", 1, "GetParametersByPath")
        aws.fail("server", 2, "DescribeDBClusters")
        aws.fail("expired", 1, "DescribeDBInstances")

        # The API token from the parameter store (encrypted there), the proxy (with its password)
        # from a configuration file; the parameter store is read through the proxy too.
        moto.client("ssm").put_parameter(Name="/om/secrets/api-token", Value=API_TOKEN, Type="SecureString")
        config = os.path.join(self.tmp, "agent.conf")
        with open(config, "w") as f:
            json.dump({"proxy-uri": proxy.url(PROXY_PASSWORD)}, f)
        agent = self.start_agent([f"--api-uri={standin.url}/api", f"--config-file={config}", "--log-level=7",
                                  "--log-max-size=1", "--enable-cloud-tags", "--parameter-store-prefix=/om/secrets"],
                                 env=self.env(aws.url), udp=udp, poll="1s")

        def instance_hosts():
            return {h["name"]: h for h in standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]}

        def host_passwords(password):
            hosts = instance_hosts()
            return len(hosts) == 2 and all(
                standin.credentials(h["id"]).get("pass") == password for h in hosts.values())

        self.wait_for(lambda: host_passwords(CRED_PASSWORD), 60, "both instance hosts registered")
        # The shared password rotated; its first write refused, then copied to every host.
        fault(method="PUT", path_regex=r"/credentials\?type=docdb$", count=1, status=500, body={"error": "busy"})
        standin.set_credentials(self.CLUSTER_HOST, dict(seed["credentials"][str(self.CLUSTER_HOST)]["docdb"],
                                                        **{"pass": CRED_PASSWORD_2}))
        self.wait_for(lambda: host_passwords(CRED_PASSWORD_2), 30, "the rotated password copied")
        self.wait_for(lambda: standin.state()["variables"].get(str(self.CLUSTER_HOST)), 30, "the variables")
        agent.signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(agent), 0)

        # The errors did happen, and the traffic went through the proxy.
        log_files = self.agent_files(agent)
        logs = "\n".join(log_files.values())
        errors = ["checkin failed", "could not send agent startup event to API", "error sending event to API:",
                  "error sending variables:", "Error registering host ", "Failed setting credentials for host ",
                  "api error InternalFailure", "api error ExpiredToken"]
        self.assertEqual([e for e in errors if e not in logs], [], "errors not met")
        rotated = [n for n in log_files if n.startswith(f"{NAME}_{self.CLUSTER_HOST}.log.")]
        self.assertTrue(rotated, sorted(log_files))
        self.assertTrue(all("[INFO]" in log_files[n] or "[DEBUG]" in log_files[n] for n in rotated))
        received = standin.received()
        self.assertTrue(received)
        self.assertTrue(all(r["headers"].get("Via") == "1.1 e2e-auth-proxy" for r in received))
        self.assertEqual(proxy.refused, 0)
        self.assertGreater(proxy.forwarded, len(received))  # AWS traffic too
        self.assertEqual([r["fault"] for r in aws.requests("GetParametersByPath")], ["throttle", None])
        self.assertTrue(aws.requests("DescribeDBInstances"))

        state = standin.state()
        places = {f"file {n}": text for n, text in log_files.items()}
        places["standard output and error"] = agent.output()
        for key in ["config_reports", "events", "variables", "variable_reports", "tags", "tag_reports",
                    "checkins", "profiles"]:
            places[f"service {key}"] = json.dumps(state.get(key))
        places["metrics"] = "\n".join(d.decode("latin-1") for d in udp.datagrams)
        for i, r in enumerate(received):
            places[f"request {i} {r['method']} {r['resource']}"] = json.dumps(without_carried_passwords(r))
        self.assert_clean(places)
        # The API token is reported as sensitive, without its value.
        elems = state["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["api-token"], {"value": None, "source": "awsps", "sensitive": True})
        # The proxy is reported without its password.
        self.assertEqual(elems["proxy-uri"], {"value": f"http://{PROXY_USER}:xxxxx@127.0.0.1:{proxy.port}",
                                              "source": "cfgfile"})

        # Where the shared password is carried: registrations and credential writes, nothing else.
        carriers = {(r["method"], "/hosts/N/credentials" if r["resource"].endswith("/credentials") else r["resource"])
                    for r in received if leaks(json.dumps(r), CRED_SECRETS)}
        self.assertEqual(carriers, {("PUT", "/hosts"), ("PUT", "/hosts/N/credentials")})

    def test_usage_and_start_up_failures_show_no_secret(self):
        wrong = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, "arn:aws:rds:x"),
                                   token="another-token")
        secrets_args = [f"--api-token={API_TOKEN}",
                        "--proxy-uri=" + proxy_url("http", "127.0.0.1:9", PROXY_PASSWORD),
                        "--host-id=7", "--config-file=", f"--log-dir={self.tmp}", f"--lock-dir={self.tmp}",
                        "--log-type=stderr"]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OM_", "AWS_", "HTTP", "http"))}
        env.update(self.env())
        masked = f'"http://{PROXY_USER}:xxxxx@127.0.0.1:9"'
        cases = [  # (what, extra arguments, exit status, a text the output holds)
            ("--help", ["--help"], 0, f"\n  -proxy-uri                   {masked}\n"),
            ("--help-secret", ["--help-secret"], 0, f"\n  -proxy-uri                   {masked}\n"),
            ("--help-json", ["--help-json"], 0, '"name":"proxy-uri"'),
            ("bad option", ["--log-level=loud"], 1, 'invalid value "loud" for flag -log-level'),
            ("unknown option", ["--no-such-option"], 1, "flag provided but not defined: -no-such-option"),
            ("bad proxy", ["--proxy-uri=" + proxy_url("http", "127.0.0.1:port", PROXY_PASSWORD)], 4, "bad proxy: "),
            ("bad proxy, password not escaped", [f"--proxy-uri=socks5://{PROXY_USER}:{PROXY_PASSWORD}@h:1"], 4,
             "bad proxy: "),
            ("bad proxy scheme", ["--proxy-uri=" + proxy_url("ftp", "127.0.0.1:21", PROXY_PASSWORD)], 4, "bad proxy: "),
            ("token refused", [f"--api-uri={wrong.url}/api", "--proxy-uri="], 7, "[FATAL]"),
        ]
        for what, extra, status, expected in cases:
            with self.subTest(what=what):
                run = subprocess.run([binary()] + secrets_args + extra, env=env, capture_output=True, timeout=60)
                out = run.stdout.decode("utf-8", "replace")
                err = run.stderr.decode("utf-8", "replace")
                self.assertEqual(run.returncode, status, err)
                self.assertIn(expected, out + err)
                self.assert_clean({"standard output": out, "standard error": err})
        self.assertEqual(len(wrong.received()), 1)
        self.assert_clean({"request": json.dumps(wrong.received())})


if __name__ == "__main__":
    unittest.main()
