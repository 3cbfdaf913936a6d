"""AWS faults as the agent meets them: its AWS endpoint is a fault-injecting proxy in front of moto's
server (awsfault.py). Throttling, server errors and dropped connections are retried up to three
attempts with a capped, jittered backoff; a fault that clears within the attempts leaves the poll
whole. Past the attempts the poll fails with the error logged: a failed description of the
instances or of the tags ends only that poll and the next one recovers, while a failed description
of the cluster itself (or AWS not answering at all) ends the run in an orderly exit, after which a
new run (the supervisor's restart) works again. The parameter store's JSON API is retried the same
way at start-up. A request refused for an expired security token is retried with credentials
fetched anew. Polls every 2 seconds; debug logging shows each retry and its delay."""

import json
import re
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from awsfault import FaultProxy
from harness import AgentTestCase, standard_seed

NAME = "om-docdb-control"
POLL = 2.0
# The client's retry policy: three attempts, delays of at most 100 ms and 200 ms before the second
# and the third.
ATTEMPTS = 3
MAX_DELAY = {1: 0.1, 2: 0.2}

THROTTLED = "api error Throttling: Rate exceeded"
INTERNAL = "api error InternalFailure: We encountered an internal error. Please try again."
EXPIRED = "api error ExpiredToken: The security token included in the request is expired"
# A connection closed without a reply: the error names the request and what the transport saw.
TRANSPORT = object()
# The status of each faulted reply (a closed connection has none).
STATUS = {"throttle": 400, "server": 500, "expired": 403, "close": None}


def seconds(text):
    """A duration in Go's text form (1.5s, 63.2ms, 0s, 1m0.5s) in seconds."""
    units = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
    parts = re.findall(r"([\d.]+)(ns|us|µs|ms|s|m|h)", text)
    if not parts or "".join(n + u for n, u in parts) != text:
        raise ValueError(f"not a duration: {text!r}")
    return sum(float(n) * units[u] for n, u in parts)


class AwsFaultTestCase(AgentTestCase):

    def setUp(self):
        self.moto = self.start_moto()
        self.proxy = FaultProxy(self.moto.url)
        self.addCleanup(self.proxy.close)
        self.arn = self.moto.create_cluster("demo", instances=1)
        self.standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, self.arn))
        self.added = 0

    def aws_env(self):
        return dict(self.moto.agent_env(), AWS_ENDPOINT_URL=self.proxy.url)

    def start(self, args=(), env=None):
        agent = self.start_agent(["--log-level=6", *args], env=env or self.aws_env(), standin=self.standin,
                                 poll=f"{int(POLL)}s")
        self.agent = agent
        return agent

    def log(self, agent=None):
        return super().log(agent or self.agent)

    def instance_hosts(self):
        return {h["name"] for h in self.standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]}

    def new_instance(self):
        """Adds an instance to the cluster; its host at the service shows that a later poll got
        through to the registration."""
        self.added += 1
        name = f"demo-new-{self.added}"
        self.moto.add_instance("demo", name)
        return name

    def wait_host(self, name, timeout=30):
        self.wait_for(lambda: name in self.instance_hosts(), timeout, f"the host of {name}")

    def wait_first_poll(self):
        self.wait_host("demo-0")

    def retry_lines(self, text, operation):
        """(attempt, error, delay in seconds) of each logged retry of the operation."""
        pattern = re.compile(r"\[DEBUG\] (?:pid\[\d+\] )?aws: " + operation + r" attempt (\d+) failed: (.*); retrying in (\S+)\n")
        return [(int(a), e, seconds(d)) for a, e, d in pattern.findall(text)]


class RetryTest(AwsFaultTestCase):

    def test_faults_clearing_within_the_attempts_leave_the_poll_whole(self):
        cases = [  # (fault, operation, how many replies it takes, the error each retry names)
            ("throttle", "DescribeDBClusters", 2, THROTTLED),
            ("server", "DescribeDBClusters", 2, INTERNAL),
            ("close", "DescribeDBClusters", 2, TRANSPORT),
            ("throttle", "DescribeDBInstances", 2, THROTTLED),
            ("server", "DescribeDBInstances", 1, INTERNAL),
            ("close", "DescribeDBInstances", 2, TRANSPORT),
            ("throttle", "ListTagsForResource", 2, THROTTLED),
        ]
        self.start(["--enable-cloud-tags"])
        self.wait_first_poll()
        for fault, operation, count, error in cases:
            with self.subTest(fault=fault, operation=operation, count=count):
                mark, log_mark = time.monotonic(), len(self.log())
                self.proxy.fail(fault, count, operation)
                name = self.new_instance()
                self.wait_host(name)
                self.assertEqual(self.proxy.pending(), 0)
                seen = self.proxy.requests(operation, since=mark)
                # The faulted replies, then moto's answer to the last attempt, all in one poll.
                self.assertEqual([(r["fault"], r["status"]) for r in seen[:count + 1]],
                                 [(fault, STATUS[fault])] * count + [(None, 200)])
                self.assertLess(seen[count]["time"] - seen[0]["time"], POLL / 2)
                text = self.log()[log_mark:]
                retries = self.retry_lines(text, operation)
                self.assertEqual([a for a, _, _ in retries], list(range(1, count + 1)))
                for attempt, err, delay in retries:
                    self.assertLessEqual(delay, MAX_DELAY[attempt])
                    if error is TRANSPORT:
                        self.assertRegex(err, "^" + re.escape(f'{operation}: Post "{self.proxy.url}/": ') + r"\S")
                    else:
                        self.assertEqual(err, f"{operation}: {error}")
                self.assertNotRegex(text, r"\[WARN\] .*Failed to")
                self.assertIsNone(self.agent.proc.poll())

    def test_faults_past_the_attempts_fail_the_poll_and_the_next_recovers(self):
        cases = [  # (fault, operation, the warning, whether the failed poll still registers)
            ("throttle", "DescribeDBInstances",
             f"Failed to describe DocumentDB cluster instances: DescribeDBInstances: {THROTTLED} (after 3 attempts)",
             False),
            ("server", "DescribeDBInstances",
             f"Failed to describe DocumentDB cluster instances: DescribeDBInstances: {INTERNAL} (after 3 attempts)",
             False),
            ("close", "DescribeDBInstances",
             re.compile(r"Failed to describe DocumentDB cluster instances: DescribeDBInstances: Post \"http://127\.0\.0\.1:\d+/\": "
                        r"\S.* \(after 3 attempts\)"),
             False),
            ("throttle", "ListTagsForResource",
             f"Failed to list DocumentDB cluster tags: ListTagsForResource: {THROTTLED} (after 3 attempts)", True),
        ]
        self.start(["--enable-cloud-tags"])
        self.wait_first_poll()
        for fault, operation, warning, same_poll in cases:
            with self.subTest(fault=fault, operation=operation):
                mark, log_mark = time.monotonic(), len(self.log())
                self.proxy.fail(fault, ATTEMPTS, operation)
                name = self.new_instance()
                self.wait_host(name)
                self.wait_for(lambda: len(self.proxy.requests(operation, since=mark)) > ATTEMPTS, 30,
                              f"{operation} asked again")
                seen = self.proxy.requests(operation, since=mark)
                faulted = [r for r in seen if r["fault"]]
                self.assertEqual(len(faulted), ATTEMPTS)
                self.assertEqual(seen[:ATTEMPTS], faulted)
                self.assertLess(faulted[-1]["time"] - faulted[0]["time"], POLL / 2)
                # No further attempt in that poll: the next request comes with the next poll.
                self.assertEqual((seen[ATTEMPTS]["fault"], seen[ATTEMPTS]["status"]), (None, 200))
                self.assertGreater(seen[ATTEMPTS]["time"] - faulted[-1]["time"], POLL / 2)
                text = self.log()[log_mark:]
                line = re.compile(r"\[WARN\] pid\[\d+\] " + (warning.pattern if isinstance(warning, re.Pattern)
                                                             else re.escape(warning)) + "\n")
                self.assertEqual(len(line.findall(text)), 1, text[-3000:])
                self.assertEqual([a for a, _, _ in self.retry_lines(text, operation)], [1, 2])
                # The instances are described only after the tags: a failed tag listing leaves the
                # rest of the poll, while failed descriptions leave the registration to the next.
                registered = self.standin.requests("PUT", r"^/hosts\?multi=true$")[-1]
                self.assertIn(name, [i["host"]["name"] for i in registered["json"]["data"]])
                described = self.proxy.requests("DescribeDBInstances", since=mark)
                answered = [r for r in described if r["status"] == 200]
                self.assertTrue(answered)
                if same_poll:
                    self.assertLess(answered[0]["time"] - faulted[0]["time"], POLL / 2)
                else:
                    self.assertGreater(answered[0]["time"] - faulted[-1]["time"], POLL / 2)
                self.assertIsNone(self.agent.proc.poll())


class EndingTest(AwsFaultTestCase):

    def test_cluster_not_described_ends_the_run_and_a_restart_recovers(self):
        cases = [  # (what breaks, how, the warning)
            ("throttled", lambda: self.proxy.fail("throttle", ATTEMPTS, "DescribeDBClusters"),
             re.escape(f"Failed to describe DocumentDB cluster: DescribeDBClusters: {THROTTLED} (after 3 attempts)")),
            ("unreachable", self.proxy.stop_listening,
             r"Failed to describe DocumentDB cluster: DescribeDBClusters: \S.*refused.* \(after 3 attempts\)"),
        ]
        for what, breaks, warning in cases:
            with self.subTest(what=what):
                agent = self.start()
                self.wait_for(lambda: self.proxy.requests("DescribeDBInstances"), 30, "the first poll")
                mark = time.monotonic()
                breaks()
                status = self.wait_exit(agent, timeout=20)
                took = time.monotonic() - mark
                self.assertEqual(status, 0)
                # One poll, three quick attempts, and the exit sequence (at most 5.5 seconds).
                self.assertLess(took, POLL + 1 + 5.5 + 3)
                log = agent.log_file(self.CLUSTER_HOST)
                self.assertRegex(log, r"\[WARN\] pid\[\d+\] " + warning + "\n")
                self.assertRegex(log.splitlines()[-1], NAME + r" version \S+ exiting on interrupt ")
                self.assertEqual(self.proxy.pending(), 0)

                # AWS is back: the supervisor's restart finds a new instance.
                self.proxy.start_listening()
                agent.stop()
                name = self.new_instance()
                self.start()
                self.wait_host(name)
                self.assertIsNone(self.agent.proc.poll())
                self.agent.stop()


class ParameterStoreTest(AwsFaultTestCase):

    def test_json_api_faults_at_start_up(self):
        ssm = self.moto.client("ssm")
        ssm.put_parameter(Name="/om/e2e/api-token", Value=self.standin.token, Type="SecureString")
        operation = "GetParametersByPath"
        cases = [  # (fault, replies, the requests, None when the agent starts, else its fatal message)
            ("throttle", 2, ["throttle", "throttle", None], None),
            ("server", 2, ["server", "server", None], None),
            ("throttle", 3, ["throttle"] * 3, "api error ThrottlingException: Rate exceeded (after 3 attempts)"),
            ("server", 3, ["server"] * 3, f"{INTERNAL} (after 3 attempts)"),
            # Retried with the credentials fetched again.
            ("expired", 1, ["expired", None], None),
        ]
        for fault, count, requests, fatal in cases:
            with self.subTest(fault=fault, count=count):
                self.standin.control("POST", "/_control/reset")
                mark = time.monotonic()
                self.proxy.fail(fault, count, operation)
                # Without an API token of its own, the agent can only start with the stored one.
                agent = self.start_agent([f"--api-uri={self.standin.url}/api", "--parameter-store-prefix=/om/e2e"],
                                         env=self.aws_env(), poll="0s")
                if fatal:
                    self.assertEqual(self.wait_exit(agent), 1)
                    self.assertRegex(self.log(agent), r"\[FATAL\] pid\[\d+\] .*" + re.escape(f"{operation}: {fatal}"))
                    self.assertEqual(self.standin.received(), [])
                else:
                    self.wait_for(lambda: self.standin.state()["config_reports"], 30, "the configuration report")
                    elems = self.standin.state()["config_reports"][0]["config"]["Elems"]
                    self.assertEqual(elems["api-token"]["source"], "awsps")
                self.assertEqual([r["fault"] for r in self.proxy.requests(operation, since=mark)], requests)
                self.assertEqual(self.proxy.pending(), 0)
                agent.stop()


class _CredentialServer:
    """Container credentials on loopback: every fetch hands out a new key, valid for an hour."""

    def __init__(self):
        self.fetches = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                n = len(owner.fetches) + 1
                owner.fetches.append(time.monotonic())
                body = json.dumps({
                    "AccessKeyId": owner.key(n),
                    "SecretAccessKey": f"e2e-rotating-secret-{n:04d}",
                    "Token": f"e2e-rotating-token-{n:04d}",
                    "Expiration": (datetime.now(timezone.utc) + timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                }).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/creds"
        self._t = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._t.start()

    @staticmethod
    def key(n):
        return f"AKIAE2EROTATING{n:05d}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._t.join(5)


class ExpiredTokenTest(AwsFaultTestCase):

    def test_expired_token_is_retried_with_credentials_fetched_again(self):
        creds = _CredentialServer()
        self.addCleanup(creds.close)
        env = {k: v for k, v in self.aws_env().items() if k not in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")}
        env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = creds.url
        self.start(env=env)
        self.wait_first_poll()
        self.assertEqual(len(creds.fetches), 1, "credentials are kept while they are valid")
        self.assertEqual({r["access_key"] for r in self.proxy.requests()}, {creds.key(1)})

        mark, log_mark = time.monotonic(), len(self.log())
        self.proxy.fail("expired", 1, "DescribeDBInstances")
        name = self.new_instance()
        self.wait_host(name)
        text = self.log()[log_mark:]
        self.assertNotIn("Failed to describe DocumentDB cluster instances", text)
        self.assertIn(EXPIRED, text)  # the attempt's debug line
        seen = self.proxy.requests(since=mark)
        expired = [i for i, r in enumerate(seen) if r["fault"] == "expired"]
        self.assertEqual(len(expired), 1)
        i = expired[0]
        # Signed with the old key; the next request is the same call's second attempt, within the
        # poll, with the key fetched once more; every later request keeps that key.
        self.assertEqual(seen[i]["access_key"], creds.key(1))
        self.assertEqual(len(creds.fetches), 2)
        self.assertGreater(creds.fetches[1], seen[i]["time"])
        later = seen[i + 1:]
        self.assertTrue(later)
        self.assertEqual(later[0]["operation"], "DescribeDBInstances")
        self.assertIsNone(later[0]["fault"])
        self.assertLess(later[0]["time"] - seen[i]["time"], POLL / 2, "retried within the poll")
        self.assertEqual({r["access_key"] for r in later}, {creds.key(2)})
        self.assertIsNone(self.agent.proc.poll())
        for n in (1, 2):
            self.assertNotIn(f"e2e-rotating-secret-{n:04d}", self.log())
            self.assertNotIn(f"e2e-rotating-token-{n:04d}", self.log())


if __name__ == "__main__":
    unittest.main()
