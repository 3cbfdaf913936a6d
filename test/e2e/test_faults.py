"""Faults around the agent, run as a process against the stand-in service, moto's server (one
cluster of two instances for the whole module) and UDP listeners: the service failing the calls of
a poll, the check-in, the events and the variables (error statuses, a redirect, bodies that are
not JSON or empty, a dropped connection, replies that stall past the client's time limits); the agent's own host records or credentials unreadable; the aggregator absent or its
address unusable; the log directory unusable at start and the log file removed while running; and
terminate signals at random moments of start-up and of a poll. Each time the agent either rides
the fault out and recovers at its next poll or check-in, or leaves with its status, and it never
hangs past its time limits.

The stand-in's faults match the path below the version segment with its query; the hosts of each
test are cluster hosts of their own under one parent, so that agents of one test can run side by
side and their faults can name their host."""

import fcntl
import os
import random
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

from harness import AgentTestCase, Moto, StallingFront, free_port, instance_uuid

NAME = "om-docdb-control"
VERSION = "1.9.155"
PARENT = 4100
OTHER_PARENT = 4101
TABLE_HOST = 4200                 # the table of service faults
STALL_HOSTS = (4300, 4400)        # replies stalled before the headers, and within the body
OWN_RECORD_HOSTS = range(4500, 4506)
AGGREGATOR_HOSTS = range(4600, 4604)
LOG_HOST = 4700
SIGNAL_HOST = 4800
STALE = {"id": 4290, "uuid": "stale-instance", "name": "gone-0", "type": "docdb", "parent": PARENT,
         "cluster": TABLE_HOST}
SHARED_CREDS = {"user": "monitor", "pass": "s3cret-pass-41", "sslEnabled": "true"}
PAYLOAD = "\x01not json\tbut a long text, longer than fifty bytes\x7f"
REDIRECT_PASS = "r3direct-pass"  # in the user information of a redirect's location
SECRETS = (AgentTestCase.TOKEN, SHARED_CREDS["pass"], Moto.SECRET_KEY, REDIRECT_PASS)

# The paths of the calls (below /api/v2, with the query).
LIST = r"^/hosts\?host=%28%5E{h}\+"            # the instance hosts under cluster host h
GET_HOST = r"^/hosts\?host={h}&"               # one host record
CREDS = r"^/hosts/{h}/credentials\?type=docdb$"
REGISTER = r"^/hosts\?multi=true$"
CHECKIN = r"^/hosts/{h}/agents/om-docdb-control/checkin$"
EVENTS = r"^/events$"
VARIABLES = r"^/hosts/{h}/variables$"

FINAL_LINE = (r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[%d\] " + NAME + " version " + re.escape(VERSION) +
              r" exiting on %s \[event:sent\] \[extra:clean\]$")

STOPPED_LINE = (r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[%d\] " + NAME + " version " + re.escape(VERSION) +
                r" stopped during start-up on %s$")


def warn(text):
    """A warning line of the log whose message matches the regular expression `text`."""
    return r"\[WARN\] pid\[\d+\] " + text + "\n"


def info(text):
    return r"\[INFO\] pid\[\d+\] " + text + "\n"


def seed(arn):
    hosts = [{"id": p, "uuid": f"parent-{p}", "name": f"agent-host-{p}", "type": "os", "os": "linux",
              "arch": "amd64"} for p in (PARENT, OTHER_PARENT)]
    clusters = [TABLE_HOST, *STALL_HOSTS, *OWN_RECORD_HOSTS, *AGGREGATOR_HOSTS, LOG_HOST, SIGNAL_HOST]
    for h in clusters:
        hosts.append({"id": h, "uuid": f"cluster-{h}", "name": f"cluster-{h}", "type": "docdb-cluster",
                      "parent": PARENT, "os": "linux", "arch": "amd64"})
    hosts.append(dict(STALE))
    return {"hosts": hosts, "credentials": {str(h): {"docdb": dict(SHARED_CREDS, arn=arn)} for h in clusters},
            "agent_config": {}}


def signals_blocked(pid):
    """Whether the process's main thread has taken charge of SIGINT and SIGTERM."""
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
    except (FileNotFoundError, StopIteration, ProcessLookupError):
        return False
    want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    return mask & want == want


class FaultsTest(AgentTestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.moto = Moto()
        cls.addClassCleanup(cls._stop, cls.moto)
        cls.arn = cls.moto.create_cluster("demo", instances=2)
        cls.instance_arns = [i["DBInstanceArn"] for i in cls.moto.instances("demo")]

    # Helpers

    def run_agent(self, args=(), standin=None, host=TABLE_HOST, poll="1s", **kw):
        return self.start_agent(list(args), env=self.moto.agent_env(), standin=standin, host_id=host, poll=poll,
                                **kw)

    def live_instance_hosts(self, standin, cluster):
        return {h["uuid"] for h in standin.state()["hosts"]
                if h["type"] == "docdb" and h["cluster"] == cluster and not h["deleted"]}

    def registered(self, standin, cluster):
        """Both instances have their hosts under `cluster` (and, under the table's host, the stale
        host has gone)."""
        want = {instance_uuid(cluster, a) for a in self.instance_arns}
        return self.live_instance_hosts(standin, cluster) == want

    def fault(self, standin, path, **fault):
        standin.control("POST", "/_control/fault", dict(fault, path_regex=path))

    def assert_orderly_exit(self, agent, signal_text):
        """Status 0 and the final line, last in the log, with the shutdown event sent and a clean stop."""
        self.assertEqual(self.wait_exit(agent), 0, self.log(agent)[-3000:])
        lines = agent.log_file(agent.host_id).splitlines()
        self.assertTrue(lines)
        self.assertRegex(lines[-1], FINAL_LINE % (agent.proc.pid, signal_text))
        self.assertEqual(sum(" exiting on " in line for line in lines), 1)

    def assert_no_secrets(self, agent):
        text = self.log(agent)
        for secret in SECRETS:
            self.assertNotIn(secret, text)

    def host_registration_events(self, standin, host):
        return [e for e in standin.state()["events"] if e["type"] == "Host Registration" and e["host"] == host]

    def check_service_fault(self, standin, agent, what, lines, event, recovered):
        h = agent.host_id
        pattern = r"(?:.*\n)*?.*".join(lines)
        m = self.wait_for(lambda: re.search(pattern, agent.log_file(h)), 30, f"the log lines of {what}")
        self.wait_for(lambda: self.registered(standin, h) and (recovered is None or recovered(standin)),
                      30, f"the recovery from {what}")
        self.assertIsNone(agent.proc.poll())
        events = [e["message"] for e in self.host_registration_events(standin, h)]
        if event is None:
            self.assertEqual(events, [])
        elif event == "error":
            self.assertEqual(events, [m.group(1)])
        else:
            event, count = event if isinstance(event, tuple) else (event, 1)
            self.assertEqual(len(events), count, events)
            for e in events:
                self.assertRegex(e, "^" + event + "$")
        self.assertEqual(standin.requests(resource="elsewhere"), [], "a redirect was followed")
        agent.signal(signal.SIGTERM)
        self.assert_orderly_exit(agent, "terminated")
        self.assert_no_secrets(agent)

    # The service failing calls

    def test_service_faults_are_reported_and_ridden_out(self):
        # Two agents whose first registration stalls: one gets no reply headers, the other the
        # headers and the first bytes of the body. They run out their time limits (30 seconds for
        # the headers, 60 for the whole request) while the table below runs.
        stall_standin = self.start_standin(seed(self.arn))
        stalls = []
        for host, mode in zip(STALL_HOSTS, ("headers", "body")):
            front = StallingFront(stall_standin.url, r"^/api/v2" + REGISTER[1:], mode)
            self.addCleanup(front.stop)
            agent = self.run_agent([f"--api-uri={front.url}/api", f"--api-token={self.TOKEN}"], host=host, poll="2s")
            stalls.append((mode, host, front, agent))

        standin = self.start_standin(seed(self.arn))
        elsewhere = f"{standin.url}/api/v2/elsewhere"
        h = TABLE_HOST
        list_hosts = LIST.format(h=h)
        error_status = r"HTTP Status Code: {} \[sending \d+ bytes\]"
        not_followed = r'{} "{}": api-client does not follow HTTP redirects'
        # The same place, with a password that the agent must not show.
        elsewhere_login = elsewhere.replace("http://", f"http://svc:{REDIRECT_PASS}@")
        login_shown = re.escape(elsewhere).replace("http://", "http://svc:xxxxx@")
        not_a_status = r"(?!HTTP Status Code)\S.*"   # the JSON reader's error

        def checked_in(s):
            return any(c["host"] == h for c in s.state()["checkins"])

        # (what, faults as (path, fault), poll, log lines in order, the Host Registration events at
        #  the service: None for none, "error" for one whose message is the error logged (the first
        #  group of the lines), otherwise a pattern of the one message; what else shows the recovery)
        cases = [
            ("list of hosts: 502", [(list_hosts, dict(method="GET", count=1, status=502, body={"error": "gateway"}))],
             "1s", [warn(f"Failed to fetch hosts for cluster {h}: " + error_status.format("502 Bad Gateway"))],
             None, None),
            ("list of hosts: redirect, not followed",
             [(list_hosts, dict(method="GET", count=1, status=302, headers={"Location": elsewhere}))],
             "1s", [warn(f"Failed to fetch hosts for cluster {h}: "
                         + not_followed.format("Get", re.escape(elsewhere)))], None, None),
            ("list of hosts: not JSON", [(list_hosts, dict(method="GET", count=1, status=200, body="{not json"))],
             "1s", [warn(f"Failed to fetch hosts for cluster {h}: " + not_a_status)], None, None),
            # A server error is taken as passing: a warning, no event.
            ("registration: 500", [(REGISTER, dict(count=1, status=500, body={"error": "busy"}))], "1s",
             [warn("Error in host registration: " + error_status.format("500 Internal Server Error"))], None, None),
            ("registration: 404", [(REGISTER, dict(count=1, status=404, body={"error": "no such thing"}))], "1s",
             [warn("Error in host registration: (" + error_status.format("404 Not Found") + ")")], "error", None),
            ("registration: not JSON", [(REGISTER, dict(count=1, status=200, body="<html>busy</html>"))], "1s",
             [warn("Error in host registration: (" + not_a_status + ")")], "error", None),
            # An empty reply registers nothing: every host counts as failed.
            ("registration: empty body", [(REGISTER, dict(count=1, status=200))], "1s",
             [warn(r"Registration of 2 host\(s\) returned 0 data and 0 result item\(s\)"),
              warn(r"Registration failed for 2 out of 2 host\(s\)")],
             r"Registration failed for 2 out of 2 host\(s\)", None),
            ("registration: connection dropped", [(REGISTER, dict(count=1, close=True))], "1s",
             [warn(r'Error in host registration: (Put "http://127\.0\.0\.1:\d+/api/v2/hosts\?multi=true": .+)')],
             "error", None),
            ("deletion: 404", [(r"^/hosts/4290$", dict(method="DELETE", count=1, status=404, body={"error": "x"}))],
             "1s", [warn(r"Error deleting host id 4290 gone-0\(stale-instance\): "
                         + error_status.format("404 Not Found")),
                    info(r"Deleted host id 4290 gone-0\(stale-instance\)")], None, None),
            # The check-in at start-up fails; the check-in loop's first one, a second later, goes through.
            ("check-in: 500", [(CHECKIN.format(h=h), dict(count=1, status=500, body={"error": "busy"}))], "1s",
             [warn("checkin failed: " + error_status.format("500 Internal Server Error")), info("checkin OK")],
             None, checked_in),
            ("check-in: redirect, not followed",
             [(CHECKIN.format(h=h), dict(count=1, status=302, headers={"Location": elsewhere_login}))], "1s",
             [warn("checkin failed: " + not_followed.format("Post", login_shown)), info("checkin OK")],
             None, checked_in),
            ("check-in: 204 without body", [(CHECKIN.format(h=h), dict(count=1, status=204))], "1s",
             [info("checkin failed with http status 204 204 No Content"), info("checkin OK")], None, checked_in),
            # A reply body nobody asked for is shown, cut and with its control characters replaced.
            ("check-in: unexpected body",
             [(CHECKIN.format(h=h), dict(count=1, status=200, body=PAYLOAD))],
             "1s", [warn(f"POST /hosts/{h}/agents/{NAME}/checkin unexpected payload\\[{len(PAYLOAD)}\\] "
                         + re.escape('"' + re.sub(r"[^\x20-\x7e]", ".", PAYLOAD[:50]) + '"')),
                    info("checkin OK")], None, checked_in),
            # The start-up event is lost; the first refused registration's event fails once and
            # goes out on a later tick, the second one's behind it: both reach the service.
            ("events: 500", [(EVENTS, dict(method="POST", count=2, status=500, body={"error": "busy"})),
                             (REGISTER, dict(count=2, status=409))], "1s",
             [info("could not send agent startup event to API"),
              warn("error sending event to API: " + error_status.format("500 Internal Server Error")),
              info(r"created event [0-9a-f]{32}/\d+ \(Host Registration\)")],
             (r"HTTP Status Code: 409 Conflict \[sending \d+ bytes\]", 2), None),
            # Variables go out about 5 seconds after a poll; the next poll's map re-arms the send. A
            # reply other than 200, a success status included, fails the send too.
            ("variables: connection dropped, then 204",
             [(VARIABLES.format(h=h), dict(count=1, close=True)), (VARIABLES.format(h=h), dict(count=1, status=204))],
             "6s",
             [info(r"sending \d+ variables to API"),
              warn(r'error sending variables: Put "http://127\.0\.0\.1:\d+/api/v2/hosts/%d/variables": .+' % h),
              info(r"sending \d+ variables to API"),
              warn("error sending variables: 204 204 No Content"),
              info(r"sending \d+ variables to API")],
             None, lambda s: any(r["host"] == h for r in s.state()["variable_reports"])),
        ]
        for what, faults, poll, lines, event, recovered in cases:
            with self.subTest(fault=what):
                standin.control("POST", "/_control/reset")
                for path, fault in faults:
                    self.fault(standin, path, **fault)
                agent = self.run_agent(standin=standin, poll=poll)
                try:
                    self.check_service_fault(standin, agent, what, lines, event, recovered)
                finally:
                    agent.stop()  # whatever happened, so that it cannot take the next case's faults

        for mode, host, front, agent in stalls:
            with self.subTest(stalled=mode):
                limit = {"headers": 30, "body": 60}[mode]
                reason = {"headers": "net/http: timeout awaiting response headers",
                          "body": r"request timeout after 1m0s \(Client.Timeout exceeded while reading body\)"}[mode]
                line = warn(r'Error in host registration: Put "http://127\.0\.0\.1:\d+/api/v2/hosts\?multi=true": '
                            + reason)
                self.wait_for(lambda: re.search(line, agent.log_file(host)), limit + 20, f"the {mode} stall to end")
                self.assertEqual(len(front.stalls), 1, front.stalls)
                stall = front.stalls[0]
                self.assertIsNotNone(stall["closed"], "the client kept the stalled connection open")
                # The agent gave up at its limit, not earlier and not much later.
                self.assertGreaterEqual(stall["closed"] - stall["arrived"], limit - 0.5)
                self.assertLess(stall["closed"] - stall["arrived"], limit + 5)
                # A time-out only warns; the next poll registers the hosts.
                self.wait_for(lambda: self.registered(stall_standin, host), 20, "the registration after the stall")
                self.assertEqual(self.host_registration_events(stall_standin, host), [])
                # Only the client's own limit cancels the request, with two warnings.
                cancels = re.findall(r"\[WARN\] pid\[\d+\] (Cancelling request with uri|Request with uri) "
                                     r'"/api/v2/hosts\?multi=true"( successfully cancelled after \S+)?\n',
                                     agent.log_file(host))
                self.assertEqual(len(cancels), {"headers": 0, "body": 2}[mode], cancels)
                self.assertIsNone(agent.proc.poll())
                agent.signal(signal.SIGTERM)
                self.assert_orderly_exit(agent, "terminated")
                self.assert_no_secrets(agent)

    def test_own_records_unreadable_stop_the_agent(self):
        # The monitor cannot go on without the cluster host, its parent and the cluster host's
        # credentials: it gives up, and the agent stops through its exit sequence (status 0) to be
        # started again by its supervisor. One agent per case, side by side. A credentials read
        # that got no reply, or a busy one, is made again at the next poll instead (hosts[1]).
        standin = self.start_standin(seed(self.arn))
        hosts = list(OWN_RECORD_HOSTS)
        # The parent-host case needs a parent of its own, so that its fault hits only its agent.
        standin.control("PUT", f"/_control/hosts/{hosts[5]}", {"parent": OTHER_PARENT})
        elsewhere = f"{standin.url}/api/v2/elsewhere"
        cases = [  # (host, fault path, fault, the monitor's warning)
            (hosts[0], CREDS, dict(status=403, body={"error": "forbidden"}),
             warn(rf"Failed to fetch credentials for DocumentDB cluster host {hosts[0]}: HTTP Status Code: "
                  r"403 Forbidden \[sending \d+ bytes\]")),
            (hosts[2], CREDS, dict(status=200, body="[1, 2"),
             warn(rf"Failed to fetch credentials for DocumentDB cluster host {hosts[2]}: (?!HTTP Status Code)\S.*")),
            # An empty reply is an empty set of credentials: no ARN.
            (hosts[3], CREDS, dict(status=200), warn("DocumentDB cluster ARN is empty")),
            (hosts[4], GET_HOST, dict(status=404, body={"error": "gone"}),
             warn(rf"Failed to fetch the cluster host {hosts[4]}: HTTP Status Code: 404 Not Found "
                  r"\[sending \d+ bytes\]")),
            (hosts[5], GET_HOST.format(h=OTHER_PARENT), dict(status=302, headers={"Location": elsewhere}),
             warn(rf'Failed to fetch the parent host {OTHER_PARENT}: Get "{re.escape(elsewhere)}": '
                  r"api-client does not follow HTTP redirects")),
        ]
        agents = []
        for host, path, fault, _ in cases:
            self.fault(standin, path.format(h=host), **fault)
            agents.append(self.run_agent(standin=standin, host=host))
        for (host, path, fault, line), agent in zip(cases, agents):
            with self.subTest(host=host, fault=fault):
                self.assert_orderly_exit(agent, "interrupt")
                log = agent.log_file(host)
                m = re.search(line, log)
                self.assertTrue(m, log[-2000:])
                self.assertLess(m.start(), log.index("sending shutdown event"))
                self.assertEqual(self.live_instance_hosts(standin, host), set())
                self.assert_no_secrets(agent)
        self.assertEqual(standin.requests(resource="elsewhere"), [])

        # A busy service: two polls fail, the third registers the hosts.
        host = hosts[1]
        for status in (500, 503):
            self.fault(standin, CREDS.format(h=host), count=1, status=status, body={"error": "busy"})
        agent = self.run_agent(standin=standin, host=host)
        self.wait_for(lambda: self.registered(standin, host), 30, "the hosts after two failed credentials reads")
        for status in ("500 Internal Server Error", "503 Service Unavailable"):
            self.assertRegex(agent.log_file(host), warn(rf"Failed to fetch credentials for DocumentDB cluster host "
                                                        rf"{host}: HTTP Status Code: {status} \[sending \d+ bytes\]"))
        self.assertIsNone(agent.proc.poll())

    # The aggregator

    def test_aggregator_absent_or_its_address_unusable(self):
        standin = self.start_standin(seed(self.arn))
        udp = self.start_udp()
        nobody = free_port()  # a TCP port just freed; nothing listens there for UDP either
        hosts = list(AGGREGATOR_HOSTS)
        cases = [  # (host, aggregator addresses, the address used or None for none usable)
            (hosts[0], f"127.0.0.1:{nobody}", f"127.0.0.1:{nobody}"),
            (hosts[1], f"127.0.0.1,127.0.0.1:{udp.port}", f"127.0.0.1:{udp.port}"),
            (hosts[2], "127.0.0.1", None),
            (hosts[3], "127.0.0.1:99999", None),
        ]
        agents, starts = [], []
        for host, addrs, _ in cases:
            starts.append(time.monotonic())
            agents.append(self.run_agent([f"--aggr-uri={addrs}"], standin=standin, host=host))
        for (host, addrs, used), agent, started in zip(cases, agents, starts):
            with self.subTest(aggr_uri=addrs):
                if used is None:
                    # Each address is tried for 4 seconds; then there is nothing to send to.
                    self.assertEqual(self.wait_exit(agent, 20), 1)
                    self.assertGreaterEqual(time.monotonic() - started, 4)
                    log = self.log(agent)
                    self.assertRegex(log, info(rf"Ignoring aggregator URI {re.escape(addrs)}: .+"))
                    self.assertRegex(log, r"\[FATAL\] pid\[\d+\] No valid aggregator URIs\n")
                    self.assertNotIn("Using aggregator URI", log)
                    continue
                # The agent does its work whether or not anybody takes its metrics.
                self.wait_for(lambda: self.registered(standin, host), 30, "the registration")
                self.wait_for(lambda: re.search(info("Using aggregator URI " + re.escape(used)), self.log(agent)),
                              20, "the aggregator address chosen")
                if "," in addrs:
                    self.assertRegex(self.log(agent), info(r"Ignoring aggregator URI 127\.0\.0\.1: .+"))
                    self.wait_for(lambda: any(n.startswith("agents.om_docdb_control.") for n, _, _ in udp.metrics()),
                                  20, "metrics at the second address")
                self.assertIsNone(agent.proc.poll())
                agent.signal(signal.SIGTERM)
                self.assert_orderly_exit(agent, "terminated")
                self.assertRegex(self.log(agent), r"sendGobsToAggregatorPacket\(" + re.escape(used) +
                                 r"\) \(exiting\): cntMetrics=[1-9]")

    # The log file

    def test_log_directory_unusable_at_start(self):
        standin = self.start_standin(seed(self.arn))
        scratch = tempfile.mkdtemp(prefix="om-faults-")
        self.addCleanup(lambda: shutil.rmtree(scratch, ignore_errors=True))
        regular = os.path.join(scratch, "a-file")
        with open(regular, "w") as f:
            f.write("not a directory\n")
        taken = os.path.join(scratch, "taken")
        os.makedirs(os.path.join(taken, f"{NAME}_{LOG_HOST}.log"))
        cases = [  # (log directory, the system's reason); both hold for root too
            (os.path.join(regular, "logs"), "Not a directory"),
            (taken, "Is a directory"),
        ]
        for log_dir, reason in cases:
            with self.subTest(log_dir=log_dir):
                agent = self.run_agent([f"--log-dir={log_dir}"], standin=standin, host=LOG_HOST)
                self.assertEqual(self.wait_exit(agent, 20), 1)
                err = agent.output()
                self.assertRegex(err, r"\[FATAL\] pid\[\d+\] .*" + re.escape(f"{NAME}_{LOG_HOST}.log") + ".*" + reason)
                for secret in SECRETS:
                    self.assertNotIn(secret, err)
                # Nothing after the log set-up ran: no lock, no check-in.
                self.assertFalse(os.path.exists(agent.lock_dir) and os.listdir(agent.lock_dir))
                self.assertFalse([c for c in standin.state()["checkins"] if c["host"] == LOG_HOST])

    def test_log_file_removed_while_running(self):
        standin = self.start_standin(seed(self.arn))
        # Debug lines at every poll, so that something is written every second.
        agent = self.run_agent(["--log-level=6"], standin=standin, host=LOG_HOST)
        path = os.path.join(agent.dir, f"{NAME}_{LOG_HOST}.log")
        self.wait_for(lambda: self.registered(standin, LOG_HOST), 30, "the registration")
        umask = os.umask(0)
        os.umask(umask)

        def polls():
            return len(standin.requests("GET", CREDS.format(h=LOG_HOST)))

        # Removed: the next line makes a new file.
        os.remove(path)
        self.wait_for(lambda: os.path.exists(path) and "DocumentDB cluster ARN:" in agent.log_file(LOG_HOST), 15,
                      "a new log file")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640 & ~umask)
        self.assertRegex(agent.log_file(LOG_HOST), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[")

        # Taken by a directory: lines are lost, the agent goes on polling, and writes again once
        # the path is free.
        for _ in range(20):  # the agent may make the file again between the two steps
            os.remove(path)
            try:
                os.mkdir(path)
                break
            except FileExistsError:
                continue
        self.assertTrue(os.path.isdir(path))
        before = polls()
        self.wait_for(lambda: polls() >= before + 2, 15, "two polls without a log file")
        self.assertIsNone(agent.proc.poll())
        os.rmdir(path)
        self.wait_for(lambda: os.path.isfile(path) and "DocumentDB cluster ARN:" in agent.log_file(LOG_HOST), 15,
                      "the log file back")
        agent.signal(signal.SIGTERM)
        self.assert_orderly_exit(agent, "terminated")
        self.assert_no_secrets(agent)

    # Stop requests

    def test_terminate_at_random_moments(self):
        # The service takes 0.4 seconds to give the agent its configuration and 0.15 seconds for
        # every other reply, so that start-up (the configuration fetched during option set-up;
        # then its report, the check-in, the start-up event and the tasks, about a second in all)
        # and each poll (host records, credentials, hosts, registration) last long enough for a
        # random moment to fall inside them. Even rounds stop the agent within its first second,
        # odd ones during its polls. A stop before the start-up event has gone out ends start-up
        # there, with no shutdown event; any later one is the orderly exit, whose shutdown event
        # follows the start-up event.
        seed_value = int(os.environ.get("OM_FAULTS_SEED") or random.SystemRandom().randrange(1 << 32))
        print(f"\ntest_terminate_at_random_moments: OM_FAULTS_SEED={seed_value}", file=sys.stderr)
        rng = random.Random(seed_value)
        standin = self.start_standin(seed(self.arn))
        lock_dir = tempfile.mkdtemp(prefix="om-faults-lock-")
        self.addCleanup(lambda: shutil.rmtree(lock_dir, ignore_errors=True))
        lock_file = os.path.join(lock_dir, f"{NAME}_{SIGNAL_HOST}")
        for round_ in range(10):
            delay = rng.uniform(0, 1.0) if round_ % 2 == 0 else rng.uniform(1.0, 3.0)
            with self.subTest(round=round_, seed=seed_value, delay=round(delay, 3)):
                # A request of the last round that was in flight when it stopped (the start-up
                # event, say) is held 0.15 seconds by the service: let it land before the reset.
                time.sleep(0.5)
                standin.control("POST", "/_control/reset")
                self.fault(standin, f"^/hosts/{SIGNAL_HOST}/agents/{NAME}/config$", method="GET", delay=0.4)
                self.fault(standin, ".", delay=0.15)
                # The lock directory is shared by the rounds: every round starts only if the last
                # one let go of the lock.
                agent = self.run_agent(standin=standin, host=SIGNAL_HOST, lock_dir=lock_dir)
                pid = agent.proc.pid
                self.wait_for(lambda: signals_blocked(pid) or agent.proc.poll() is not None, 10,
                              "the agent to take charge of its signals")
                time.sleep(delay)
                self.assertIsNone(agent.proc.poll(), self.log(agent)[-2000:])
                sent = time.monotonic()
                agent.signal(signal.SIGTERM)
                status = self.wait_exit(agent, 15)
                took = time.monotonic() - sent
                self.assertEqual(status, 0, self.log(agent)[-2000:])
                self.assertLess(took, 6.5, "the exit took longer than its time limit")
                # The log file once start-up has switched to it, else standard error.
                lines = (agent.log_file(SIGNAL_HOST).strip() or agent.output().strip()).splitlines()
                self.assertTrue(lines, agent.output())
                events = [e for e in standin.state()["events"] if e["type"] in ("Agent Startup", "Agent Shutdown")]
                if lines[-1].endswith(" stopped during start-up on terminated"):
                    self.assertRegex(lines[-1], STOPPED_LINE % (pid, "terminated"))
                    self.assertEqual([e for e in events if e["type"] == "Agent Shutdown"], [])
                else:
                    self.assertRegex(lines[-1], FINAL_LINE % (pid, "terminated"))
                    self.assertEqual(sum(" exiting on " in line for line in lines), 1)
                    self.assertEqual([(e["type"], e["message"]) for e in events],
                                     [("Agent Startup", f"{NAME} starting version {VERSION}"),
                                      ("Agent Shutdown", f"{NAME} {VERSION} stopped: signal received (terminated)")])
                # Nothing of the agent is left: no process in its group, and the lock is free.
                with self.assertRaises(ProcessLookupError):
                    os.killpg(pid, 0)
                # A stop during start-up may come before the lock file exists.
                if os.path.exists(lock_file):
                    fd = os.open(lock_file, os.O_RDONLY)
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    finally:
                        os.close(fd)
                else:
                    self.assertTrue(lines[-1].endswith(" stopped during start-up on terminated"), lines[-1])
                self.assert_no_secrets(agent)


if __name__ == "__main__":
    unittest.main()
