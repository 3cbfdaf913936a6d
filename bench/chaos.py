#!/usr/bin/env python3
"""A randomized fault soak: does the service's view converge to the cluster's truth once the peers
behave again, whatever they did for a while?

The stand-in service and moto's server (a cluster "demo" of three instances) each sit behind a
fault front (faultfront.py) on 127.0.0.1; the agent (under the supervisor's marker, restarted by
this script after every exit, as the supervisor would) talks to them through the fronts. The run
alternates fault phases and quiet phases:

- fault phase (--fault-min..--fault-max seconds): every request through a chosen front (the service,
  AWS or both) is faulted with a rate drawn for the phase: 500/503/429 answered by the front, a
  reset connection, a stall past the agent's 60-second limits, a reply lost after the upstream
  applied the request, a slow reply or a truncated body. Meanwhile the cluster changes in moto
  (instances added, removed and renamed, which gives them a new ARN and endpoint; the cluster
  stopped and started) and at the service (the cluster host's shared password), and its AWS tags.
- quiet phase: stalls are released, faults stop. Within two polls (plus the variable sender's
  five-second batching delay, measured from the later of the phase's start and the agent's last
  start) every instance must be registered exactly once under the cluster host, with both sibling
  agents; no live host may remain for a vanished instance; every instance host must hold the
  cluster's current shared credentials; the cluster host's variables must be the current ones.
  The tag syncer sends once a minute, so the tags must be current by one minute and two polls. At
  the end of the phase: every status change the agent logged has its event at the service (events
  may repeat, never go missing), and a status change made at the start of the quiet phase was seen;
  every exit of the agent was one it makes by design on a failure it cannot ride out
  (ALLOWED_ENDS below) and nothing else (no crash, no sanitizer report); the log holds no secret;
  the resident memory is sampled.

At the end: a SIGTERM must end the agent with status 0 and the clean final line; the memory of every
agent process that lived through at least three quiet phases must be flat (the growth from its
second sample, after the first phase's warm-up, to its largest later one within --rss-tolerance-kb). The fault mix and counts, the restarts,
the memory per phase and the checks passed are printed; the exit status is 1 on any failure.

Reproducible from --seed: the phase plan, the cluster changes and the stream of fault draws. Which
request meets which draw depends on timing, so two runs of one seed make the same mix, not the
same exchange.

  bench/chaos.py --seed 7 --duration 300
  OM_BINARY=build-asan/agents/om-docdb-control/om-docdb-control bench/chaos.py --duration 300"""

import argparse
import glob
import os
import random
import re
import signal
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultfront  # noqa: E402
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402

# Weights of the fault kinds in a fault phase; stalls are rare since each holds a request for a
# minute.
FAULT_WEIGHTS = {"500": 3, "503": 3, "429": 3, "reset": 3, "stall": 0.4, "lost_reply": 4, "slow": 3,
                 "truncated": 3}
CHANGES = {"add": 3, "remove": 2, "rename": 2, "status": 2, "password": 3, "tag": 3}
SIBLINGS = ["om-docdb-query", "om-docdb-metrics"]
# The ends the agent makes by design on a failure it cannot ride out: the start-up's
# configuration fetch (status 7), and the monitor's (the agent then stops itself with status 0) on
# the first fetch of the cluster host or its parent, or on the cluster's description when AWS
# still fails after the AWS client's own retries. A failed read of the cluster host's credentials
# ends it only when the service refused it (a 4xx answer), which these faults never give: any
# other end, a crash or a sanitizer report is a failure.
ALLOWED_ENDS = {
    0: ("Failed to fetch the cluster host", "Failed to fetch the parent host", "Failed to describe DocumentDB cluster:",
        re.compile(r"Failed to fetch credentials for DocumentDB cluster host \d+: HTTP Status Code: 4(?!08|29)\d\d")),
    7: ("failed to get config from the API",),
}
CLEAN_LAST_LINE = "exiting on terminated [event:sent] [extra:clean]"


class Failures(list):
    def add(self, phase, text):
        print(f"  FAILED [phase {phase}]: {text}", flush=True)
        self.append(f"phase {phase}: {text}")


class Chaos:
    def __init__(self, args):
        self.args = args
        self.plan = random.Random(args.seed)            # phases and cluster changes
        self.draws = random.Random(args.seed * 7919 + 1)  # fault draws, taken by the fronts' threads
        self.draw_lock = threading.Lock()
        self.active = set()                             # fronts faulted now
        self.rate = 0.0
        self.failures = Failures()
        self.changes = Counter()
        self.checks = Counter()
        self.exits = Counter()
        self.restarts = 0
        self.rss = []        # (phase, pid, VmRSS kB, anonymous kB)
        self.converge = []   # seconds from the quiet phase's start to the fast invariants holding
        self.secrets = {perfkit.TOKEN, harness.Moto.SECRET_KEY}
        self.serial = 0
        self.tag_serial = 0
        self.quiet_status_changes = []  # (phase, agent pid, message) the agent must have reported

    # ---- fault draws -----------------------------------------------------------------------------

    def choose(self, front, method, path):
        with self.draw_lock:
            if front not in self.active or self.draws.random() >= self.rate:
                return None
            kinds, weights = zip(*FAULT_WEIGHTS.items())
            kind = self.draws.choices(kinds, weights)[0]
            return kind, self.draws.uniform(0.5, 4.0)

    # ---- the agent, as its supervisor runs it ----------------------------------------------------

    def start_agent(self):
        env = dict(self.peers.moto.agent_env(), AWS_ENDPOINT_URL=self.aws_front.url, __OM_SUPERVISOR="1")
        args = [f"--api-uri={self.service_front.url}/api", f"--api-token={perfkit.TOKEN}",
                f"--host-id={perfkit.CLUSTER_HOST}", f"--aggr-uri=127.0.0.1:{self.peers.udp.port}",
                f"--poll-interval={self.args.poll}s", "--enable-cloud-tags"]
        self.agent = harness.Agent(args, env_extra=env, workdir=self.workdir)
        self.agent_started = time.monotonic()
        self.log_offset = len(self.agent.log_file(perfkit.CLUSTER_HOST).encode())
        return self.agent

    def run_log(self):
        """The log written by the current process."""
        return self.agent.log_file(perfkit.CLUSTER_HOST).encode()[self.log_offset:].decode("utf-8", "replace")

    def supervise(self, phase):
        """Restarts the agent when it has ended; fails on an end the agent does not make by design."""
        rc = self.agent.proc.poll()
        if rc is None:
            return
        log = self.run_log()
        lines = [ln for ln in log.splitlines() if ln.strip()]
        # A fatal end of the start-up is written to standard error.
        text = log + self.agent.output()
        reason = next((m if isinstance(m, str) else m.pattern for m in ALLOWED_ENDS.get(rc, ())
                       if (m in text if isinstance(m, str) else m.search(text))), None)
        last = lines[-1] if lines else "(no log line)"
        if reason and (rc != 0 or " exiting on " in last):
            self.exits[f"status {rc}: {reason}"] += 1
        else:
            self.exits[f"status {rc}: unexpected"] += 1
            self.failures.add(phase, f"the agent ended with status {rc}; last log line {last!r}; output "
                                     f"{self.agent.output()[-1500:]!r}")
        self.check_secrets(phase)
        self.agent.stop()
        os.remove(self.agent.log_path)  # its output capture, checked
        self.restarts += 1
        time.sleep(1)  # the supervisor's pause
        self.start_agent()

    # ---- cluster changes -------------------------------------------------------------------------

    def instance_names(self):
        return [i["DBInstanceIdentifier"] for i in self.peers.moto.instances("demo")]

    def change_cluster(self, kind=None):
        rds = self.peers.moto.rds()
        names = self.instance_names()
        kind = kind or self.plan.choices(list(CHANGES), list(CHANGES.values()))[0]
        if kind == "add" and len(names) >= 5 or kind in ("remove", "rename") and len(names) <= 1:
            kind = "password"
        try:
            if kind == "add":
                self.serial += 1
                self.peers.moto.add_instance("demo", f"chaos-{self.serial}")
            elif kind == "remove":
                self.peers.moto.delete_instance(self.plan.choice(sorted(names)))
            elif kind == "rename":
                self.serial += 1
                rds.modify_db_instance(DBInstanceIdentifier=self.plan.choice(sorted(names)),
                                       NewDBInstanceIdentifier=f"chaos-{self.serial}", ApplyImmediately=True)
            elif kind == "status":
                if self.cluster()["Status"] == "stopped":
                    rds.start_db_cluster(DBClusterIdentifier="demo")
                else:
                    rds.stop_db_cluster(DBClusterIdentifier="demo")
            elif kind == "password":
                creds = dict(self.peers.standin.credentials(perfkit.CLUSTER_HOST))
                creds["pass"] = "chaos-pass-%08x" % self.plan.getrandbits(32)
                self.secrets.add(creds["pass"])
                self.peers.standin.set_credentials(perfkit.CLUSTER_HOST, creds)
            elif kind == "tag":
                self.tag_serial += 1
                key = self.plan.choice(["team", "env", "owner", "tier"])
                if self.plan.random() < 0.3 and key not in ("team", "env"):
                    rds.remove_tags_from_resource(ResourceName=self.peers.arn, TagKeys=[key])
                else:
                    rds.add_tags_to_resource(ResourceName=self.peers.arn,
                                             Tags=[{"Key": key, "Value": f"v{self.tag_serial}"}])
            self.changes[kind] += 1
        except Exception as e:  # moto refusing a change (say, in a stopped cluster) is not a finding
            self.changes[f"{kind} refused by moto ({type(e).__name__})"] += 1
        return kind

    def cluster(self):
        return self.peers.moto.rds().describe_db_clusters(DBClusterIdentifier=self.peers.arn)["DBClusters"][0]

    # ---- invariants ------------------------------------------------------------------------------

    def fast_invariants(self):
        """What must hold within two polls: a list of what does not (empty when all hold)."""
        wrong = []
        moto = self.peers.moto
        instances = moto.instances("demo")
        want = {harness.instance_uuid(perfkit.CLUSTER_HOST, i["DBInstanceArn"]): i["DBInstanceIdentifier"]
                for i in instances if i.get("DBInstanceStatus") != "creating"}
        bindings = {harness.instance_uuid(perfkit.CLUSTER_HOST, i["DBInstanceArn"]):
                    f"{i['Endpoint']['Address']}:{i['Endpoint']['Port']}" for i in instances if i.get("Endpoint")}
        state = self.peers.standin.state()
        live = [h for h in state["hosts"] if h.get("type") == "docdb" and not h.get("deleted")]
        by_uuid = Counter(h["uuid"] for h in state["hosts"] if h.get("type") == "docdb")
        for uuid, n in by_uuid.items():
            if n > 1:
                wrong.append(f"{n} hosts share the instance identity {uuid}")
        have = {h["uuid"]: h for h in live}
        for uuid, name in want.items():
            host = have.get(uuid)
            if host is None:
                wrong.append(f"instance {name} has no live host")
                continue
            if host.get("cluster") != perfkit.CLUSTER_HOST:
                wrong.append(f"host {host['id']} of {name} is in cluster {host.get('cluster')}, not the cluster host's")
            agents = [(a.get("agent"), (a.get("config") or {}).get("binding"))
                      for a in state["agents"].get(str(host["id"])) or []]
            if agents != [(sibling, bindings[uuid]) for sibling in SIBLINGS]:
                wrong.append(f"host {host['id']} of {name} has the agents {agents}")
        for uuid, host in have.items():
            if uuid not in want:
                wrong.append(f"host {host['id']} ({host.get('name')}) remains for a vanished instance")
        cluster_creds = state["credentials"].get(str(perfkit.CLUSTER_HOST), {}).get("docdb", {})
        for uuid in want:
            host = have.get(uuid)
            if host:
                creds = state["credentials"].get(str(host["id"]), {}).get("docdb", {})
                for key in ("user", "pass", "sslEnabled", "sslKey"):
                    if creds.get(key) != cluster_creds.get(key):
                        wrong.append(f"host {host['id']} holds a stale {key!r}")
        cluster = self.cluster()
        variables = state["variables"].get(str(perfkit.CLUSTER_HOST), {})
        members = ", ".join(m["DBInstanceIdentifier"] for m in cluster.get("DBClusterMembers", []))
        for name, value in (("docdb.Status", cluster["Status"]), ("docdb.DBClusterMembers", members),
                            ("docdb.DBClusterArn", cluster["DBClusterArn"])):
            if variables.get(name) != value:
                wrong.append(f"variable {name} is {variables.get(name)!r}, the cluster's is {value!r}")
        return wrong

    def tag_invariants(self):
        tags = self.peers.moto.rds().list_tags_for_resource(ResourceName=self.peers.arn)["TagList"]
        have = self.peers.standin.state()["tags"].get(str(perfkit.CLUSTER_HOST), {})
        # The agent merges the cluster's tags into the host's: a tag removed in AWS stays.
        return [f"tag {t['Key']} is {have.get(t['Key'])!r}, the cluster's is {t['Value']!r}"
                for t in tags if have.get(t["Key"]) != t["Value"]]

    def history_invariants(self, phase):
        state = self.peers.standin.state()
        messages = Counter(e.get("message") for e in state["events"]
                           if e.get("type") == "DocumentDB cluster status changed")
        logged = Counter()
        for line in self.agent.log_file(perfkit.CLUSTER_HOST).splitlines():
            if "Cluster status changed from " in line:
                logged[line[line.index("Cluster status changed from "):].strip()] += 1
        for message, n in logged.items():
            self.checks["status change has its event"] += 1
            if messages[message] < n:
                self.failures.add(phase, f"{n} x {message!r} logged, {messages[message]} event(s) at the service")
        for seen_phase, pid, message in self.quiet_status_changes:
            if seen_phase == phase and pid == self.agent.proc.pid:
                self.checks["quiet status change seen"] += 1
                if not logged[message]:
                    self.failures.add(phase, f"the status change {message!r} made in a quiet phase was not reported")
        self.check_secrets(phase)
        for report in glob.glob(os.path.join(self.args.sanitizer_dir or "/nonexistent", "*")):
            self.failures.add(phase, f"sanitizer report {report}:\n" + open(report, errors="replace").read()[:3000])
            os.rename(report, report + ".seen")

    def check_secrets(self, phase):
        text = self.agent.log_file(perfkit.CLUSTER_HOST) + self.agent.output()
        for path in glob.glob(os.path.join(self.workdir, "om-docdb-control_*.log.*")):
            text += open(path, errors="replace").read()
        self.checks["log free of secrets"] += 1
        for secret in self.secrets:
            if secret in text:
                self.failures.add(phase, f"a secret ({secret[:3]}...) is in the agent's log")

    # ---- phases ----------------------------------------------------------------------------------

    def fault_phase(self, phase, end):
        self.rate = self.plan.uniform(0.2, 0.6)
        fronts = self.plan.choice([("service",), ("aws",), ("service", "aws")])
        with self.draw_lock:
            self.active = set(fronts)
        print(f"phase {phase}: faults at {'+'.join(fronts)}, rate {self.rate:.2f}, "
              f"{end - time.monotonic():.0f} s", flush=True)
        next_change = time.monotonic() + self.plan.uniform(1, 5)
        while time.monotonic() < end:
            self.supervise(phase)
            if time.monotonic() >= next_change:
                self.change_cluster()
                next_change += self.plan.uniform(3, 10)
            time.sleep(0.5)
        with self.draw_lock:
            self.active = set()
        for front in (self.service_front, self.aws_front):
            front.release()

    def quiet_phase(self, phase):
        start = time.monotonic()
        poll = self.args.poll
        if self.plan.random() < 0.5:
            before = self.cluster()["Status"]
            self.change_cluster("status")
            after = self.cluster()["Status"]
            # Seen only by a process that described the cluster before (a first tick reports no
            # change) and that still runs at the end of the phase.
            if after != before and start - self.agent_started > poll + 3:
                self.quiet_status_changes.append((phase, self.agent.proc.pid,
                                                  f"Cluster status changed from {before} to {after}"))
        # Two polls, the variable sender's 5-second delay and a second for the start-up.
        fast_by = lambda: max(start, self.agent_started) + 2 * poll + 6  # noqa: E731
        tags_by = lambda: max(start, self.agent_started) + 60 + 2 * poll + 1  # noqa: E731
        fast_ok = tags_ok = False
        wrong = []
        while True:
            self.supervise(phase)
            now = time.monotonic()
            if not fast_ok:
                wrong = self.fast_invariants()
                if not wrong:
                    fast_ok = True
                    self.converge.append(now - start)
                elif now >= fast_by():
                    for w in wrong:
                        self.failures.add(phase, w)
                    fast_ok = True
            if fast_ok and now >= tags_by():
                if not tags_ok:
                    tags_ok = True
                    for w in self.tag_invariants():
                        self.failures.add(phase, w)
                    # What held within two polls must still hold.
                    for w in self.fast_invariants():
                        self.failures.add(phase, f"at the end of the phase: {w}")
                break
            time.sleep(0.5)
        self.checks["instances registered once, with agents, no vanished host, current credentials, "
                    "current variables"] += 1
        self.checks["current tags"] += 1
        self.history_invariants(phase)
        pid = self.agent.proc.pid
        try:
            st, ru = perfkit.status(pid), perfkit.rollup(pid)
            self.rss.append((phase, pid, st["VmRSS"], ru["Anonymous"]))
        except (OSError, KeyError):  # ended meanwhile; the next phase's supervision restarts it
            pass
        print(f"phase {phase}: quiet {time.monotonic() - start:.0f} s, converged in "
              f"{self.converge[-1] if self.converge else float('nan'):.1f} s; restarts so far {self.restarts}; "
              f"RSS {self.rss[-1][2] if self.rss else '?'} kB", flush=True)

    # ---- the run ---------------------------------------------------------------------------------

    def run(self):
        args = self.args
        with perfkit.Peers(3) as peers, \
                faultfront.FaultFront("service", peers.standin.url, self.choose) as service_front, \
                faultfront.FaultFront("aws", peers.moto.url, self.choose, aws=True) as aws_front:
            self.peers, self.service_front, self.aws_front = peers, service_front, aws_front
            self.workdir = harness.tempfile.mkdtemp(prefix="om-chaos-")
            self.start_agent()
            harness.wait_until(lambda: peers.standin.state()["checkins"] or self.agent.proc.poll() is not None,
                               60, what="the agent's first check-in")
            t0 = time.monotonic()
            deadline = t0 + args.duration
            phase = 0
            # A quiet phase lasts a minute and a bit (the tag syncer's period): a fault phase starts
            # only when it and its quiet phase fit in the time left.
            quiet_len = 60 + 2 * args.poll + 3
            print(f"quiet phase first (the agent's start), then fault phases of {args.fault_min}-{args.fault_max} s",
                  flush=True)
            self.quiet_phase(phase)
            while True:
                left = deadline - time.monotonic()
                if left < args.fault_min + quiet_len:
                    break
                phase += 1
                length = min(self.plan.uniform(args.fault_min, args.fault_max), left - quiet_len)
                self.fault_phase(phase, time.monotonic() + length)
                self.quiet_phase(phase)
            self.supervise(phase)
            self.stop_at_end(phase)
        self.report(phase, time.monotonic() - t0)
        if self.failures:
            print(f"the agent's files are kept in {self.workdir}, its last output in {self.agent.log_path}")
            return 1
        self.agent.remove_files()
        return 0

    def stop_at_end(self, phase):
        agent = self.agent
        agent.signal(signal.SIGTERM)
        try:
            rc = agent.wait(20)
        except Exception:
            rc = None
        lines = [ln for ln in agent.log_file(perfkit.CLUSTER_HOST).splitlines() if ln.strip()]
        last = lines[-1] if lines else ""
        self.checks["stop at the end"] += 1
        if rc != 0 or not last.endswith(CLEAN_LAST_LINE):
            self.failures.add(phase, f"the stop at the end gave status {rc} and the last line {last!r}")
        self.check_secrets(phase)
        agent.stop()

    def report(self, phases, seconds):
        print(f"\n=== chaos: seed {self.args.seed}, {seconds:.0f} s, {phases} fault phases, poll {self.args.poll} s, "
              f"binary {harness.binary()}")
        for front in (self.service_front, self.aws_front):
            counts = ", ".join(f"{k} {v}" for k, v in sorted(front.counts.items()))
            print(f"faults at {front.name}: {sum(v for k, v in front.counts.items() if k in faultfront.KINDS)} "
                  f"({counts or 'none'})")
        print("cluster changes: " + ", ".join(f"{k} {v}" for k, v in sorted(self.changes.items())))
        print(f"restarts: {self.restarts} (" + ", ".join(f"{k}: {v}" for k, v in sorted(self.exits.items())) + ")")
        if self.converge:
            print(f"converged after a fault phase in {perfkit.summary(self.converge, '%.1f')} s")
        print("RSS at the end of each quiet phase (phase pid VmRSS-kB anon-kB): "
              + "; ".join(f"{p} {pid} {r} {a}" for p, pid, r, a in self.rss))
        self.rss_flat(phases)
        print("invariant checks passed: " + ", ".join(f"{k} {v}" for k, v in sorted(self.checks.items())))
        print(f"failures: {len(self.failures)}")
        for f in self.failures:
            print(f"  FAILED {f}")

    def rss_flat(self, phase):
        by_pid = {}
        for p, pid, rss, _anon in self.rss:
            by_pid.setdefault(pid, []).append(rss)
        measured = False
        for pid, samples in by_pid.items():
            if len(samples) < 3:
                continue
            measured = True
            growth = max(samples[2:]) - samples[1]
            self.checks["RSS flat"] += 1
            print(f"RSS of process {pid} over {len(samples)} quiet phases: {samples[1]} kB after the second, "
                  f"at most {max(samples[2:])} kB later (growth {growth} kB, tolerance {self.args.rss_tolerance_kb} kB)")
            if growth > self.args.rss_tolerance_kb:
                self.failures.add(phase, f"RSS of process {pid} grew by {growth} kB across phases: {samples}")
        if not measured:
            print("RSS flatness not measured: no agent process lived through three quiet phases")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--duration", type=float, default=300, help="seconds; the last quiet phase ends within it")
    # Each poll's variables re-arm the variable sender's 5-second delay: a poll of 5 s or less would
    # put the variables off until every tenth poll.
    ap.add_argument("--poll", type=int, default=6, help="the agent's poll interval in seconds")
    ap.add_argument("--fault-min", type=float, default=20)
    ap.add_argument("--fault-max", type=float, default=70)
    ap.add_argument("--rss-tolerance-kb", type=int, default=2048)
    ap.add_argument("--sanitizer-dir", help="a folder the sanitizers write their reports into (ASan log_path)")
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

    def interrupted(signum, _frame):
        raise SystemExit(f"chaos interrupted by signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    return Chaos(args).run()


if __name__ == "__main__":
    sys.exit(main())
