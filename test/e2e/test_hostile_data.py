"""Hostile data from the agent's peers, met by the whole agent: JSON nested far too deep from the
service, in its configuration and in a configuration file; AWS replies whose numbers, booleans and
times are present but malformed; parameter-store paging whose continuation tokens go round in a
circle; and a stop that arrives while start-up waits on a peer that stalls. Each time the agent
refuses the data with an error that says what was wrong, or stops at once when told to, and never
crashes or loops. AWS is a small scripted endpoint of this file (loopback, standard library)."""

import json
import os
import re
import signal
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import AgentTestCase, standard_seed

NAME = "om-docdb-control"
VERSION = "1.9.155"
REGION = "us-east-1"
ARN = f"arn:aws:rds:{REGION}:123456789012:cluster:demo"
MAX_DEPTH = 256  # the agent's JSON nesting limit
CONFIG_FILE_LIMIT = 1 << 20  # the largest configuration file the agent reads, in bytes
DEPTH_ERROR = f"syntax error while parsing value - nesting exceeds the maximum depth of {MAX_DEPTH}"
STOPPED = f"{NAME} version {VERSION} stopped during start-up on %s"


def nested(depth):
    return "[" * depth + "]" * depth


class ScriptedAws:
    """An AWS endpoint on loopback that answers each operation with the reply a test scripts:
    `replies[operation]` is a function (request form or JSON, call number) -> (status, body), or
    "stall" to hold the request until the endpoint closes. Records every operation it is asked."""

    def __init__(self):
        self.replies = {}
        self.calls = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                target = self.headers.get("X-Amz-Target")
                if target:
                    operation, request = target.rsplit(".", 1)[-1], json.loads(body or b"{}")
                    content_type = "application/x-amz-json-1.1"
                else:
                    form = urllib.parse.parse_qs(body.decode())
                    operation, request = form["Action"][0], form
                    content_type = "text/xml"
                with outer.lock:
                    outer.calls.append((operation, request))
                    number = sum(1 for op, _ in outer.calls if op == operation)
                    reply = outer.replies.get(operation)
                if reply == "stall":
                    outer.closing.wait(60)
                    return
                status, text = reply(request, number) if reply else (400, "")
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def operations(self, name):
        with self.lock:
            return [request for op, request in self.calls if op == name]

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()

    def env(self):
        return {"AWS_ENDPOINT_URL": self.url, "AWS_ACCESS_KEY_ID": "AKIDHOSTILE", "AWS_SECRET_ACCESS_KEY": "hostile",
                "AWS_REGION": REGION, "AWS_EC2_METADATA_DISABLED": "true"}


def cluster_reply(_request, _number):
    return 200, (
        "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
        f"<DBClusterArn>{ARN}</DBClusterArn><DBClusterIdentifier>demo</DBClusterIdentifier>"
        "<Status>available</Status><Port>27017</Port><Engine>docdb</Engine>"
        "</DBCluster></DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>")


def instances_reply(port):
    return 200, (
        "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
        f"<DBInstanceArn>arn:aws:rds:{REGION}:123456789012:db:demo-1</DBInstanceArn>"
        "<DBInstanceIdentifier>demo-1</DBInstanceIdentifier><DBInstanceStatus>available</DBInstanceStatus>"
        f"<Endpoint><Address>demo-1.example</Address><Port>{port}</Port></Endpoint>"
        "</DBInstance></DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>")


def instances_page(n):
    """A DescribeDBInstances reply of n instances of the cluster."""
    items = "".join(
        f"<DBInstance><DBInstanceArn>arn:aws:rds:{REGION}:123456789012:db:demo-{i}</DBInstanceArn>"
        f"<DBInstanceIdentifier>demo-{i}</DBInstanceIdentifier><DBInstanceStatus>available</DBInstanceStatus>"
        f"<Endpoint><Address>demo-{i}.example</Address><Port>27017</Port></Endpoint></DBInstance>"
        for i in range(n))
    return 200, ("<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>" + items +
                 "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>")


class HostileDataTest(AgentTestCase):

    def start_aws(self):
        aws = ScriptedAws()
        self.addCleanup(aws.close)
        return aws

    @staticmethod
    def final_line(agent):
        """The last line the agent wrote: in its log file once start-up has switched to it, else on
        standard error."""
        text = agent.log_file(agent.host_id).strip() or agent.output().strip()
        return text.splitlines()[-1] if text else ""

    def instance_hosts(self, standin):
        return [h for h in standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]]

    def test_deep_json_is_refused_with_the_readers_error(self):
        aws = self.start_aws()
        aws.replies["DescribeDBClusters"] = cluster_reply
        aws.replies["DescribeDBInstances"] = lambda _r, _n: instances_reply(27017)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))

        with self.subTest("host listing with tags nested 100,000 deep"):
            # Once a crash on every start; now one failed poll, and the next one registers.
            standin.control("POST", "/_control/fault", {
                "method": "GET", "path_regex": rf"^/hosts\?host=%28%5E{self.CLUSTER_HOST}", "count": 1,
                "status": 200, "body": '{"data":[{"id":1,"tags":' + nested(100000) + "}]}"})
            agent = self.start_agent([], env=aws.env(), standin=standin, poll="1s")
            self.wait_for(lambda: self.instance_hosts(standin), 30, "the registration after the refused listing")
            self.assertIsNone(agent.proc.poll())
            log = agent.log_file(self.CLUSTER_HOST)
            self.assertRegex(log, r"\[WARN\] pid\[\d+\] Failed to fetch hosts for cluster \d+: "
                                  r"\[json\.exception\.parse_error\.101\] parse error at line 1, column \d+: "
                             + DEPTH_ERROR)
            agent.signal(signal.SIGTERM)
            self.assertEqual(self.wait_exit(agent), 0)

        with self.subTest("the service's configuration nested too deep"):
            standin.control("POST", "/_control/reset")
            standin.control("POST", "/_control/fault", {
                "method": "GET", "path_regex": "/config$", "status": 200,
                "body": '{"log-level":' + nested(MAX_DEPTH) + "}"})
            agent = self.start_agent([], env=aws.env(), standin=standin)
            self.assertEqual(self.wait_exit(agent), 7, self.log(agent))
            self.assertRegex(self.log(agent), r"failed to get config from the API: \[json\.exception\.parse_error\.101\] "
                                              r"parse error at line 1, column %d: " % (13 + MAX_DEPTH) + DEPTH_ERROR)

        with self.subTest("a configuration file with a value nested 60,000 deep"):
            standin.control("POST", "/_control/reset")
            fd, path = tempfile.mkstemp(prefix="om-hostile-", suffix=".conf")
            self.addCleanup(os.remove, path)
            with os.fdopen(fd, "w") as f:
                f.write('{"log-level": ' + nested(60000) + "}")
            agent = self.start_agent([f"--config-file={path}"], env=aws.env(), standin=standin)
            self.assertEqual(self.wait_exit(agent), 1, self.log(agent))
            self.assertIn("parse error at line 1, column %d: " % (14 + MAX_DEPTH) + DEPTH_ERROR, self.log(agent))
            self.assertEqual(standin.received(), [])  # refused before anything was sent

    def test_malformed_aws_numbers_register_nothing(self):
        aws = self.start_aws()
        aws.replies["DescribeDBClusters"] = cluster_reply
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        port = {"text": "18446744073709551616"}
        aws.replies["DescribeDBInstances"] = lambda _r, _n: instances_reply(port["text"])
        agent = self.start_agent([], env=aws.env(), standin=standin, poll="1s")
        for text, why in (("18446744073709551616", "out of range [1, 65535]"), ("NaN", "not an integer"),
                          ("-1", "out of range [1, 65535]")):
            with self.subTest(port=text):
                port["text"] = text
                warning = (f'Failed to describe DocumentDB cluster instances: DescribeDBInstances: '
                           f'malformed Endpoint.Port "{text}": {why}')
                self.wait_for(lambda: warning in agent.log_file(self.CLUSTER_HOST), 30, f"the refusal of {text}")
                self.assertEqual(self.instance_hosts(standin), [])
        # A well-formed reply registers the instance with its real port.
        port["text"] = "27017"
        self.wait_for(lambda: self.instance_hosts(standin), 30, "the registration")
        self.assertEqual([h["description"] for h in self.instance_hosts(standin)],
                         ["DocumentDB instance listening on demo-1.example:27017"])
        self.assertIsNone(agent.proc.poll())

    def test_more_instances_than_a_page_registers_nothing(self):
        # 10,000 instances in one reply (under the 8 MiB body limit) once cost 164 MB and went out
        # as one registration; no page of AWS holds more than 100 records.
        aws = self.start_aws()
        aws.replies["DescribeDBClusters"] = cluster_reply
        count = {"n": 10000}
        aws.replies["DescribeDBInstances"] = lambda _r, _n: instances_page(count["n"])
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        agent = self.start_agent([], env=aws.env(), standin=standin, poll="1s")
        warning = ("Failed to describe DocumentDB cluster instances: DescribeDBInstances: malformed DBInstances: "
                   "10000 DBInstance records, more than the 100 of one page")
        self.wait_for(lambda: warning in agent.log_file(self.CLUSTER_HOST), 30, "the refusal")
        self.assertEqual(self.instance_hosts(standin), [])
        self.assertEqual(standin.requests("PUT", r"^/hosts\?multi"), [])
        # A full page is a reply like any other; its hosts go out 16 to a request.
        count["n"] = 100
        self.wait_for(lambda: len(self.instance_hosts(standin)) == 100, 60, "the registration of a full page")
        sizes = [len(r["json"]["data"]) for r in standin.requests("PUT", r"^/hosts\?multi")]
        self.assertEqual(sizes, [16] * 6 + [4])
        self.assertIsNone(agent.proc.poll())

    def test_configuration_file_over_the_limit_is_refused_unread(self):
        fd, path = tempfile.mkstemp(prefix="om-hostile-", suffix=".conf")
        self.addCleanup(os.remove, path)
        with os.fdopen(fd, "w") as f:
            f.write('{"log-level": 6, "padding": "' + "x" * CONFIG_FILE_LIMIT + '"}')
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        agent = self.start_agent([f"--config-file={path}"], standin=standin)
        self.assertEqual(self.wait_exit(agent), 1, self.log(agent))
        self.assertRegex(self.log(agent), r"\[FATAL\] pid\[\d+\] configuration file %s is larger than the limit "
                                          r"of %d bytes\n" % (re.escape(path), CONFIG_FILE_LIMIT))
        self.assertEqual(standin.received(), [])  # refused before anything was sent

    def test_stop_during_a_stalled_start_up(self):
        # (what stalls, the standin fault or the AWS operation held, the signal)
        cases = [
            ("the service's configuration", {"method": "GET", "path_regex": "/config$", "delay": 30}, None,
             signal.SIGTERM),
            ("the configuration report", {"method": "PUT", "path_regex": "/config/current", "delay": 30}, None,
             signal.SIGINT),
            ("the check-in", {"method": "POST", "path_regex": "/checkin$", "delay": 30}, None, signal.SIGTERM),
            ("the parameter store", None, "GetParametersByPath", signal.SIGTERM),
        ]
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        for what, fault, held, sig in cases:
            with self.subTest(stalled=what):
                standin.control("POST", "/_control/reset")
                aws = self.start_aws()
                args = []
                if fault:
                    standin.control("POST", "/_control/fault", fault)
                if held:
                    aws.replies[held] = "stall"
                    args.append("--parameter-store-prefix=/om/agent")
                agent = self.start_agent(args, env=aws.env(), standin=standin)
                if held:
                    self.wait_for(lambda: aws.operations(held), 30, "the stalled AWS request")
                else:
                    self.wait_for(lambda: standin.requests(fault["method"], fault["path_regex"]), 30,
                                  "the stalled request")
                time.sleep(1)
                received = len(standin.received())
                sent = time.monotonic()
                agent.signal(sig)
                status = self.wait_exit(agent, 10)
                took = time.monotonic() - sent
                self.assertEqual(status, 0, self.log(agent))
                # The stalled request would hold it 30 s; a bound far from both keeps a loaded
                # machine from failing the case while it still tells a stop obeyed from one ignored.
                self.assertLess(took, 5.0, "a stop during start-up must not wait for the stalled request")
                text = "terminated" if sig == signal.SIGTERM else "interrupt"
                self.assertRegex(self.final_line(agent), r"\[INFO\] pid\[%d\] %s$" % (agent.proc.pid, STOPPED % text))
                # Nothing reached the service after the signal, no start-up or shutdown event.
                time.sleep(0.5)
                self.assertEqual(len(standin.received()), received)
                self.assertEqual(standin.requests("POST", "^/events$"), [])

    def test_slow_start_up_never_announces_after_a_stop(self):
        # The configuration comes 2 seconds late; the stop comes while it is on its way. The agent
        # ends at once and, when the configuration arrives, there is nobody left to go on with
        # start-up: no check-in, no start-up event after the signal.
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        standin.control("POST", "/_control/fault", {"method": "GET", "path_regex": "/config$", "delay": 2})
        agent = self.start_agent([], standin=standin)
        self.wait_for(lambda: standin.requests("GET", "/config$"), 30, "the configuration request")
        agent.signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(agent, 10), 0, self.log(agent))
        time.sleep(3)
        self.assertEqual([(r["method"], r["resource"]) for r in standin.received()],
                         [("GET", f"/hosts/{self.CLUSTER_HOST}/agents/{NAME}/config")])

    def test_looping_parameter_store_paging_ends(self):
        # Tokens that go round in a circle (t1, t0, t1, ...) once kept start-up paging for ever.
        aws = self.start_aws()
        tokens = ["t1", "t0", "t1", "t0"]

        def page(request, number):
            names = {1: "log-level", 2: "poll-interval", 3: "enable-cloud-tags"}
            params = [{"Name": f"/om/agent/{names[number]}", "Value": {1: "6", 2: "1s", 3: "false"}[number]}] \
                if number in names else []
            return 200, json.dumps({"Parameters": params, "NextToken": tokens[min(number, len(tokens)) - 1]})

        aws.replies["GetParametersByPath"] = page
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN))
        agent = self.start_agent(["--parameter-store-prefix=/om/agent"], env=aws.env(), standin=standin, poll=None)
        self.wait_for(lambda: [c for c in standin.state()["checkins"] if c["agent"] == NAME], 30, "the check-in")
        # t1, then t0, then t1 again: seen before, so the paging ends after the third page.
        self.assertEqual([r.get("NextToken") for r in aws.operations("GetParametersByPath")], [None, "t1", "t0"])
        elems = standin.state()["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["log-level"], {"value": "6", "source": "awsps"})
        self.assertEqual(elems["poll-interval"], {"value": "1s", "source": "awsps"})
        # This endpoint refuses DescribeDBClusters, so the first poll may already have ended the
        # agent through the ordinary exit (status 0); what must never happen is a crash.
        self.assertIn(agent.proc.poll(), (None, 0), self.log(agent))


if __name__ == "__main__":
    unittest.main()
