"""The agent's life from start to exit, run as a process against the stand-in service (and moto's
server where the cluster monitor has to get through a poll): the first check-in and the start-up
event, the configuration fetched from the service and the parameter store and the report of it,
the exit sequence on interrupt and terminate, the exit after the cluster monitor gives up,
dry-run mode, the single-instance lock, and the start-up failures with their exit statuses.

Runs where the cluster monitor is not under test use a poll interval below one second, which
pauses it, so that those runs need no AWS stand-in."""

import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest

from harness import AgentTestCase, free_port, binary, standard_seed

NAME = "om-docdb-control"
VERSION = "1.9.155"
ARN = "arn:aws:rds:us-east-1:123456789012:cluster:demo"
TASKS = {"GetApiTraffic", "MonitorDocumentDBCluster", "SendEvents", "SendVarsToAPI",
         "aggregator.SendToAggregator", "sys.GetMissedMultiticks"}
STATUS_WORDS = {"Started", "OK", "Warn", "Error", "Timeout", "ExitedOK", "ExitedWarn", "Exited"}
FINAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[(\d+)\] " + NAME +
                        r" version " + re.escape(VERSION) + r" exiting on (\S+) (\[event:\w+\]) \[extra:clean\]$")
PAUSED = "0s"


def build_sha():
    out = subprocess.run([binary(), "--build-version"], capture_output=True, timeout=30).stdout.decode()
    return out.split()[-1]


class StartupTest(AgentTestCase):

    def seed(self):
        return standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, ARN)

    def checkins(self, standin):
        return [c for c in standin.state()["checkins"] if c["agent"] == NAME]

    def events(self, standin, type_):
        return [e for e in standin.state()["events"] if e.get("type") == type_]

    def assert_orderly_exit(self, agent, standin, signal_text, event_marker="[event:sent]"):
        """Status 0, the final line last in the log, and the shutdown event at the service."""
        self.assertEqual(self.wait_exit(agent), 0, self.log(agent))
        lines = agent.log_file(agent.host_id).splitlines()
        m = FINAL_LINE.match(lines[-1]) if lines else None
        self.assertTrue(m, f"last log line: {lines[-1:]}")
        self.assertEqual((int(m.group(1)), m.group(2), m.group(3)), (agent.proc.pid, signal_text, event_marker))
        if event_marker != "[event:sent]":
            return
        shutdown = self.events(standin, "Agent Shutdown")
        self.assertEqual(len(shutdown), 1, shutdown)
        self.assertEqual((shutdown[0]["host"], shutdown[0]["level"], shutdown[0]["message"]),
                         (self.CLUSTER_HOST, "info", f"{NAME} {VERSION} stopped: signal received ({signal_text})"))

    def test_checkin_startup_event_and_config_report(self):
        standin = self.start_standin(self.seed())
        udp = self.start_udp()
        started = int(time.time())
        # A socket path below the run directory (refused on this platform), then the UDP listener.
        agent = self.start_agent([f"--aggr-uri={{RUNDIR}}/agg/ipc.gob,127.0.0.1:{udp.port}"], standin=standin,
                                 poll=PAUSED)
        # The first check-in goes out during start-up, the second at the check-in loop's first tick.
        self.wait_for(lambda: len(self.checkins(standin)) >= 2, 30, "two check-ins")
        first, second = [c["status"] for c in self.checkins(standin)[:2]]
        sha = build_sha()
        self.assertRegex(sha, r"^[0-9a-f]{40}$")
        for c in (first, second):
            self.assertEqual((c["pid"], c["version"], c["sha"]), (agent.proc.pid, VERSION, sha))
            self.assertLessEqual(started, c["started"])
            self.assertLessEqual(c["started"], c["ts"])
        # Start-up checks in before any task exists; the loop's check-in lists every task.
        self.assertEqual(first["tasks"], [])
        self.assertEqual({t["name"] for t in second["tasks"]}, TASKS)
        for t in second["tasks"]:
            self.assertIn(t["status"], STATUS_WORDS, t)

        startup = self.events(standin, "Agent Startup")
        self.assertEqual(len(startup), 1, startup)
        e = startup[0]
        self.assertEqual((e["host"], e["level"], e["group"], e["message"]),
                         (self.CLUSTER_HOST, "info", "system", f"{NAME} starting version {VERSION}"))
        self.assertRegex(e["uuid"], r"^[0-9a-f]{32}$")
        self.assertLessEqual(started, e["start"])

        reports = standin.state()["config_reports"]
        self.assertEqual(len(reports), 1)
        self.assertEqual((reports[0]["host"], reports[0]["agent"], reports[0]["version"]),
                         (self.CLUSTER_HOST, NAME, "1"))
        elems = reports[0]["config"]["Elems"]
        self.assertEqual(elems["api-token"], {"value": None, "source": "cmdline", "sensitive": True})
        self.assertEqual(elems["host-id"], {"value": str(self.CLUSTER_HOST), "source": "cmdline"})
        self.assertEqual(elems["poll-interval"], {"value": PAUSED, "source": "cmdline"})
        self.assertEqual(elems["log-max-size"], {"value": "50"})  # default: no source
        self.assertIn("dry-run", elems)  # hidden options are reported too
        self.assertNotIn(standin.token, json.dumps(reports))

        # The log file and the lock file, named after the program and the host.
        log_path = os.path.join(agent.dir, f"{NAME}_{self.CLUSTER_HOST}.log")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(log_path).st_mode), 0o640 & ~umask)
        log = agent.log_file(self.CLUSTER_HOST)
        # The start-up line shows the addresses as configured, the sender gets them with the run
        # directory put in.
        self.assertIn(f"[INFO] pid[{agent.proc.pid}] {NAME} version {VERSION} starting, sending to "
                      f"[{{RUNDIR}}/agg/ipc.gob 127.0.0.1:{udp.port}]\n", log)
        self.assertIn(f"Ignoring aggregator URI {agent.dir}/run/agg/ipc.gob: socket type not supported by OS\n", log)
        self.assertIn(f"Using aggregator URI 127.0.0.1:{udp.port}\n", log)
        self.assertNotIn(standin.token, log)
        lock_path = os.path.join(agent.lock_dir, f"{NAME}_{self.CLUSTER_HOST}")
        self.assertEqual(stat.S_IMODE(os.stat(lock_path).st_mode), 0o400)
        self.assertEqual(os.path.getsize(lock_path), 0)

    def test_configuration_from_service_and_parameter_store(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=0)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        standin.control("PUT", f"/_control/config/{NAME}", {"log-level": "6", "poll-interval": "1s"})
        creds_path = rf"^/hosts/{self.CLUSTER_HOST}/credentials\?type=docdb$"

        # Not set anywhere else: the service's values apply.
        agent = self.start_agent([], env=moto.agent_env(), standin=standin, poll=None)
        self.wait_for(lambda: len(standin.requests("GET", creds_path)) >= 3, 30,
                      "three polls (one a second)")
        elems = standin.state()["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["log-level"], {"value": "6", "source": "api"})
        self.assertEqual(elems["poll-interval"], {"value": "1s", "source": "api"})
        self.assertIn("[DEBUG]", agent.log_file(self.CLUSTER_HOST))
        agent.stop()

        # The command line wins over the service.
        standin.control("POST", "/_control/reset")
        standin.control("PUT", f"/_control/config/{NAME}", {"log-level": "6", "poll-interval": "1s"})
        agent = self.start_agent(["--log-level=4", "--poll-interval=1h"], env=moto.agent_env(),
                                 standin=standin, poll=None)
        self.wait_for(lambda: len(self.checkins(standin)) >= 2, 30, "the check-in loop")
        elems = standin.state()["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["log-level"], {"value": "4", "source": "cmdline"})
        self.assertEqual(elems["poll-interval"], {"value": "1h0m0s", "source": "cmdline"})
        # Tasks have started (debug lines would have been written by now) and the monitor polled once.
        self.wait_for(lambda: len(standin.requests("GET", creds_path)) >= 1, 15, "the first poll")
        self.assertNotIn("[DEBUG]", agent.log_file(self.CLUSTER_HOST))
        agent.stop()

        # The parameter store (here moto's) ranks above the service; the API token may come from it.
        ssm = moto.client("ssm")
        ssm.put_parameter(Name="/om/e2e/api-token", Value=standin.token, Type="SecureString")
        ssm.put_parameter(Name="/om/e2e/log-level", Value="3", Type="String")
        ssm.put_parameter(Name="/om/e2e/no-such-option", Value="x", Type="String")
        standin.control("POST", "/_control/reset")
        standin.control("PUT", f"/_control/config/{NAME}", {"log-level": "6", "poll-interval": "1s"})
        agent = self.start_agent([f"--api-uri={standin.url}/api", "--parameter-store-prefix=/om/e2e"],
                                 env=moto.agent_env(), poll=None)
        self.wait_for(lambda: len(standin.requests("GET", creds_path)) >= 2, 30, "two polls")
        elems = standin.state()["config_reports"][0]["config"]["Elems"]
        self.assertEqual(elems["api-token"], {"value": None, "source": "awsps", "sensitive": True})
        self.assertEqual(elems["log-level"], {"value": "3", "source": "awsps"})
        self.assertEqual(elems["poll-interval"], {"value": "1s", "source": "api"})
        log = agent.log_file(self.CLUSTER_HOST)
        self.assertNotIn("[INFO]", log)  # level 3: warnings only
        self.assertNotIn(standin.token, log)

    def test_signals_run_the_exit_sequence(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=2)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        udp = self.start_udp()
        cases = [  # (signal, its text, the service holds the shutdown event longer than the exit waits)
            (signal.SIGINT, "interrupt", False),
            (signal.SIGTERM, "terminated", False),
            (signal.SIGINT, "interrupt", True),
        ]
        for sig, text, slow in cases:
            with self.subTest(signal=text, slow_service=slow):
                standin.control("POST", "/_control/reset")
                agent = self.start_agent([], env=moto.agent_env(), standin=standin, udp=udp)
                # Stopped in the middle of its work: instances registered, tasks running.
                self.wait_for(lambda: len([h for h in standin.state()["hosts"] if h["type"] == "docdb"]) == 2,
                              30, "registration")
                if slow:
                    standin.control("POST", "/_control/fault", {"method": "POST", "path_regex": "^/events$",
                                                                "delay": 10})
                agent.signal(sig)
                if slow:
                    # A second stop request while the first one is being handled changes nothing.
                    self.wait_for(lambda: "sending shutdown event" in agent.log_file(self.CLUSTER_HOST), 10,
                                  "the shutdown event")
                    agent.signal(signal.SIGTERM)
                self.assert_orderly_exit(agent, standin, text, "[event:timeout]" if slow else "[event:sent]")
                self.assertEqual(agent.log_file(self.CLUSTER_HOST).count(" exiting on "), 1)
                log = agent.log_file(self.CLUSTER_HOST)
                self.assertIn("sending shutdown event", log)
                # The samples queued before the stop reached the aggregator listener.
                self.assertRegex(log, r"sendGobsToAggregatorPacket\(127\.0\.0\.1:\d+\) \(exiting\): cntMetrics=[1-9]")
                if slow:
                    self.assertEqual(len(standin.requests("POST", "^/events$")), 2)  # start-up, shutdown

    def test_stop_during_start_up(self):
        # The service holds the configuration report, so start-up has not announced the agent when
        # the interrupt comes: the process ends at once with a line that says so, and neither a
        # start-up nor a shutdown event reaches the service.
        standin = self.start_standin(self.seed())
        standin.control("POST", "/_control/fault", {"path_regex": "/config/current", "delay": 15})
        agent = self.start_agent([], standin=standin, poll=PAUSED)
        self.wait_for(lambda: standin.requests("PUT", "/config/current"), 30, "the configuration report")
        agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(agent), 0, self.log(agent))
        lines = agent.log_file(self.CLUSTER_HOST).splitlines()
        self.assertRegex(lines[-1], r"\[INFO\] pid\[%d\] %s version %s stopped during start-up on interrupt$"
                         % (agent.proc.pid, NAME, re.escape(VERSION)))
        self.assertEqual(self.checkins(standin), [])
        self.assertEqual(standin.requests("POST", "^/events$"), [])
        self.assertNotIn("Using aggregator URI", agent.log_file(self.CLUSTER_HOST))

    def test_exit_does_not_wait_for_a_stuck_task(self):
        # The monitor is held in a request to the service when the interrupt comes: after the
        # exit's time limit the final line names the subscription still open, and the status is 0.
        standin = self.start_standin(self.seed())
        standin.control("POST", "/_control/fault", {"path_regex": rf"^/hosts/{self.CLUSTER_HOST}/credentials",
                                                    "delay": 30})
        agent = self.start_agent([], standin=standin, poll="1s")
        self.wait_for(lambda: standin.requests("GET", "/credentials"), 30, "the monitor's first request")
        agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(agent), 0)
        last = agent.log_file(self.CLUSTER_HOST).splitlines()[-1]
        self.assertRegex(last, r" exiting on interrupt \[event:sent\] \[extra:timeout:polytick\.ticker\{subscribers:"
                               r"\{MonitorDocumentDBCluster\(chClosed:true\)\}, stopChClosed:true, "
                               r"finishChClosed:false, dropped:\d+\}\]$")

    def test_monitor_giving_up_stops_the_agent(self):
        cases = [  # (the "arn" credential, the monitor's warning)
            (None, "DocumentDB cluster ARN is empty"),
            ("", "DocumentDB cluster ARN is empty"),
            ("cluster:demo", "Failed to parse DocumentDB cluster ARN: arn: invalid prefix"),
        ]
        for arn, warning in cases:
            with self.subTest(arn=arn):
                seed = self.seed()
                creds = seed["credentials"][str(self.CLUSTER_HOST)]["docdb"]
                if arn is None:
                    del creds["arn"]
                else:
                    creds["arn"] = arn
                standin = self.start_standin(seed)
                agent = self.start_agent([], standin=standin, poll="1s")
                self.assert_orderly_exit(agent, standin, "interrupt")
                log = agent.log_file(self.CLUSTER_HOST)
                self.assertRegex(log, r"\[WARN\] pid\[\d+\] " + re.escape(warning) + "\n")
                self.assertLess(log.index(warning), log.index("sending shutdown event"))
                standin.stop()

    def test_service_refusing_the_report_and_the_event_does_not_stop_start_up(self):
        standin = self.start_standin(self.seed())
        standin.control("POST", "/_control/fault", {"path_regex": "/config/current", "status": 500,
                                                    "body": {"error": "down"}})
        standin.control("POST", "/_control/fault", {"path_regex": "^/events$", "count": 1, "close": True})
        agent = self.start_agent([], standin=standin, poll=PAUSED)
        self.wait_for(lambda: len(self.checkins(standin)) >= 2, 30, "the check-in loop")
        log = agent.log_file(self.CLUSTER_HOST)
        self.assertRegex(log, r"\[WARN\] pid\[\d+\] can't report config to API: .*500")
        self.assertIn("could not send agent startup event to API", log)
        self.assertIsNone(agent.proc.poll())

    def test_dry_run_makes_no_writes(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=2)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        agent = self.start_agent(["--dry-run"], env=moto.agent_env(), standin=standin)
        # Registration is muted: the empty reply counts as every host failing.
        self.wait_for(lambda: "Registration failed for 2 out of 2 host(s)" in agent.log_file(self.CLUSTER_HOST),
                      30, "a muted registration")
        agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(agent), 0)
        received = standin.received()
        self.assertEqual([r for r in received if r["method"] != "GET"], [])
        reads = {re.sub(r"\?.*", "", r["resource"]) for r in received}
        self.assertTrue({f"/hosts/{self.CLUSTER_HOST}/agents/{NAME}/config", "/hosts",
                         f"/hosts/{self.CLUSTER_HOST}/credentials"} <= reads, reads)
        state = standin.state()
        self.assertEqual((state["events"], state["checkins"], state["config_reports"]), ([], [], []))
        log = agent.log_file(self.CLUSTER_HOST)
        for line in ["checkin OK", "sent agent startup event to API", "exiting on interrupt [event:sent] [extra:clean]"]:
            self.assertIn(line, log)

    def test_single_instance_lock(self):
        other_host = self.CLUSTER_HOST + 100
        seed = self.seed()
        seed["hosts"].append({"id": other_host, "uuid": "other-cluster", "name": "other", "type": "docdb-cluster",
                              "parent": self.PARENT_HOST})
        standin = self.start_standin(seed)
        first = self.start_agent([], standin=standin, poll=PAUSED)
        self.wait_for(lambda: len(self.checkins(standin)) >= 1, 30, "the first agent's check-in")

        def checked_in(agent):
            return any(c["status"]["pid"] == agent.proc.pid for c in self.checkins(standin))

        cases = [  # (host, environment, runs)
            (self.CLUSTER_HOST, {}, False),
            (self.CLUSTER_HOST, {"__OM_SUPERVISOR": ""}, False),
            (self.CLUSTER_HOST, {"__OM_SUPERVISOR": "1"}, True),
            (other_host, {}, True),
        ]
        for host, env, runs in cases:
            with self.subTest(host=host, env=env):
                second = self.start_agent([], env=env, host_id=host, lock_dir=first.lock_dir, standin=standin,
                                          poll=PAUSED)
                if runs:
                    self.wait_for(lambda: checked_in(second), 30, "the second agent's check-in")
                    self.assertIsNone(second.proc.poll())
                    second.stop()
                else:
                    self.assertEqual(self.wait_exit(second), 5)
                    self.assertIn("another instance appears to be running\n", second.output())
                    self.assertFalse(checked_in(second))
                self.assertIsNone(first.proc.poll(), "the first agent stopped")
        self.assertEqual(sorted(os.listdir(first.lock_dir)),
                         [f"{NAME}_{self.CLUSTER_HOST}", f"{NAME}_{other_host}"])

    def test_start_up_failures(self):
        standin = self.start_standin(self.seed())
        closed_api = f"http://127.0.0.1:{free_port()}/api"
        token = "refused-token-0b7e"
        cases = [  # (arguments, status, texts on standard error)
            ([f"--api-uri={closed_api}", "--proxy-uri=ftp://x"], 4, ["bad proxy:", "unknown scheme ftp"]),
            ([f"--api-uri={closed_api}", "--proxy-uri=socks5://fe80::1"], 4,
             ["bad proxy:", "proxy: invalid Host fe80::1"]),
            # A bad escape in the proxy's path is a bad proxy, found at start-up, password masked.
            ([f"--api-uri={closed_api}", "--proxy-uri=http://user:proxy-pw-77@127.0.0.1:8080/%zz"], 4,
             ["bad proxy:", 'parse "http://user:xxxxx@127.0.0.1:8080/%zz": invalid URL escape "%zz"']),
            ([f"--api-uri={closed_api}"], 7, ["failed to get config from the API:"]),
            ([f"--api-uri={standin.url}/api"], 7, ["failed to get config from the API:", "401"]),
        ]
        for args, status, texts in cases:
            with self.subTest(args=args):
                agent = self.start_agent([f"--api-token={token}"] + args, poll=PAUSED)
                self.assertEqual(self.wait_exit(agent), status)
                err = agent.output()
                self.assertRegex(err, r"\[FATAL\] pid\[\d+\] ")
                for text in texts:
                    self.assertIn(text, err)
                self.assertNotIn(token, err)
                self.assertNotIn("proxy-pw-77", err)
                self.assertFalse(os.path.exists(os.path.join(agent.dir, f"{NAME}_{self.CLUSTER_HOST}.log")))

if __name__ == "__main__":
    unittest.main()
