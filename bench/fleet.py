#!/usr/bin/env python3
"""A fleet of agents on one host, as a customer runs them: N agents side by side, each for its own
cluster host at one stand-in service and its own cluster of --instances instances in one moto
server, all sending to one UDP listener in the aggregator's place (everything on 127.0.0.1).

For every N in --agents and every poll interval in --polls the agents are started together, left
to register their instances and settle, then measured for --seconds:

  - the agents' total CPU (utime + stime from /proc/PID/stat) as CPU seconds per hour, and per agent;
  - the sum over the agents of USS (Private_Clean + Private_Dirty) and PSS from
    /proc/PID/smaps_rollup at the end, and per agent;
  - the processors the agents were placed on (Cpus_allowed_list) and last ran on;

and how each total grows with N (per added agent, between consecutive N). At the end every agent
is sent SIGTERM at once; the script checks that each registered exactly its own cluster's
instances (name, cluster, parent and UUID), exited with status 0 and ended its log with the clean exit
line. It exits 1 when any check failed. Nothing here asserts a time.

  bench/fleet.py --binary build/agents/om-docdb-control/om-docdb-control --agents 1,10,50 \\
      --polls default,5s --seconds 180
"""

import argparse
import concurrent.futures
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402

FIRST_CLUSTER_HOST = 7001
PARENT_HOST = 7000


def smaps(pid):
    """Rss, Pss and USS (Private_Clean + Private_Dirty) in KiB from /proc/PID/smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                out[key] = int(value.split()[0])
    out["Uss"] = out["Private_Clean"] + out["Private_Dirty"]
    return out


def placement(pid):
    """(Cpus_allowed_list, the processor the process last ran on)."""
    allowed = ""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                allowed = line.split(":", 1)[1].strip()
    with open(f"/proc/{pid}/stat") as f:
        last_cpu = int(f.read().rsplit(")", 1)[1].split()[36])  # field 39 of stat(5)
    return allowed, last_cpu


class Fleet:
    """moto with `n` clusters fleet-0..., the stand-in seeded with one cluster host per cluster under
    one parent host, and a UDP listener."""

    def __init__(self, n, instances):
        self.n = n
        self.moto = harness.Moto()
        self.udp = harness.UdpListener()
        self.clusters = []  # (cluster host ID, cluster name, cluster ARN)
        hosts = [{"id": PARENT_HOST, "uuid": "fleet-parent", "name": "agent-host", "type": "os",
                  "os": "linux", "arch": "amd64"}]
        creds = {}
        for i in range(n):
            name = f"fleet-{i}"
            arn = self.moto.create_cluster(name, instances=instances, tags=[{"Key": "fleet", "Value": str(i)}])
            host_id = FIRST_CLUSTER_HOST + i
            self.clusters.append((host_id, name, arn))
            hosts.append({"id": host_id, "uuid": f"fleet-cluster-{i}", "name": f"{name}-cluster",
                          "type": "docdb-cluster", "parent": PARENT_HOST, "os": "linux", "arch": "amd64"})
            creds[str(host_id)] = {"docdb": {"arn": arn, "user": "monitor", "pass": f"pass-{i}",
                                             "sslEnabled": "true"}}
        self.standin = harness.Standin(perfkit.TOKEN, {"hosts": hosts, "credentials": creds, "agent_config": {}})
        self.expected = {}  # cluster host ID -> {instance name: UUID}
        for host_id, name, _ in self.clusters:
            self.expected[host_id] = {
                d["DBInstanceIdentifier"]: harness.instance_uuid(host_id, d["DBInstanceArn"])
                for d in self.moto.instances(name)}

    def start_agents(self, poll):
        agents = []
        for host_id, _, _ in self.clusters:
            args = [f"--api-uri={self.standin.url}/api", f"--api-token={perfkit.TOKEN}", f"--host-id={host_id}",
                    f"--aggr-uri=127.0.0.1:{self.udp.port}"]
            if poll != "default":
                args.append(f"--poll-interval={poll}")
            agents.append(harness.Agent(args, env_extra=self.moto.agent_env()))
        return agents

    def registered(self):
        """Cluster host ID -> {name: UUID} of the live docdb hosts in its cluster. Every instance host
        hangs below the agents' host (parent) and names its cluster host (cluster)."""
        out = {host_id: {} for host_id, _, _ in self.clusters}
        for h in self.standin.state().get("hosts", []):
            if h.get("type") == "docdb" and not h.get("deleted"):
                key = h.get("cluster") if h.get("parent") == PARENT_HOST else ("parent", h.get("parent"))
                out.setdefault(key, {})[h.get("name")] = h.get("uuid")
        return out

    def close(self):
        for p in (self.standin, self.moto):
            p.stop()
            p.remove_files()
        self.udp.stop()


def stop_all(agents):
    """SIGTERM to every agent at once; per agent (status, ms to exit, last log line)."""
    def stop(agent, host_id):
        t0 = time.monotonic()
        agent.signal(signal.SIGTERM)
        try:
            rc = agent.wait(20)
        except Exception:
            rc = None
        ms = (time.monotonic() - t0) * 1000
        lines = [ln for ln in agent.log_file(host_id).splitlines() if ln.strip()]
        return rc, ms, lines[-1] if lines else ""

    ids = [int(a.proc.args[[i for i, w in enumerate(a.proc.args) if w.startswith("--host-id=")][0]].split("=")[1])
           for a in agents]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(agents)) as pool:
        return list(pool.map(stop, agents, ids))


def run_one(fleet, poll, seconds, settle):
    n = fleet.n
    print(f"\n== {n} agent(s), poll {poll}: {seconds:.0f} s measured ==", flush=True)
    fleet.standin.control("POST", "/_control/reset")
    t0 = time.monotonic()
    agents = fleet.start_agents(poll)
    failures = []
    try:
        perfkit.print_command("agent 1 of %d" % n, agents[0].proc.args, fleet.moto.agent_env())

        def all_registered():
            for a in agents:
                if a.proc.poll() is not None:
                    raise RuntimeError(f"an agent exited early ({a.proc.returncode}):\n{a.output()[-2000:]}")
            reg = fleet.registered()
            return all(len(reg.get(h, {})) == len(fleet.expected[h]) for h in fleet.expected)

        perfkit.wait_for(all_registered, 120, interval=0.5, what="every agent's registrations")
        print(f"  all {n} agents registered their instances {time.monotonic() - t0:.1f} s after the start "
              f"({perfkit.load_text()})", flush=True)
        time.sleep(settle)
        pids = [a.proc.pid for a in agents]
        c0 = {p: perfkit.cpu_seconds(p) for p in pids}
        l0 = perfkit.loadavg()
        w0 = time.monotonic()
        loads = [l0[0]]
        while time.monotonic() - w0 < seconds:
            time.sleep(min(10, seconds - (time.monotonic() - w0)))
            loads.append(perfkit.loadavg()[0])
        wall = time.monotonic() - w0
        cpu = {p: perfkit.cpu_seconds(p) - c0[p] for p in pids}
        mem = {p: smaps(p) for p in pids}
        places = [placement(p) for p in pids]
        threads = [perfkit.status(p)["Threads"] for p in pids]
        reg = fleet.registered()
    finally:
        results = stop_all(agents)
        for a in agents:
            perfkit.stop_agent(a)

    total_cpu = sum(cpu.values())
    per_hour = total_cpu / wall * 3600
    uss = sum(m["Uss"] for m in mem.values())
    pss = sum(m["Pss"] for m in mem.values())
    rss = sum(m["Rss"] for m in mem.values())
    print(f"  agents' CPU: {total_cpu:.2f} s over {wall:.0f} s = {per_hour:.1f} CPU s per hour in total, "
          f"{per_hour / n:.2f} per agent (per agent: {perfkit.summary([c / wall * 3600 for c in cpu.values()], '%.2f')})")
    print(f"  memory at the end: USS {uss} kB, PSS {pss} kB, RSS {rss} kB in total; per agent USS "
          f"{perfkit.summary([m['Uss'] for m in mem.values()], '%.0f')} kB, PSS "
          f"{perfkit.summary([m['Pss'] for m in mem.values()], '%.0f')} kB; threads {sorted(set(threads))}")
    allowed = {}
    for a, last in places:
        allowed[a] = allowed.get(a, 0) + 1
    print(f"  placement (allowed processors: agents): {allowed}; last ran on: "
          f"{sorted(last for _, last in places)}")
    print(f"  load1 during the window: {perfkit.summary(loads, '%.2f')}", flush=True)

    for host_id, want in fleet.expected.items():
        got = reg.get(host_id, {})
        if got != want:
            failures.append(f"cluster host {host_id}: registered {sorted(got.items())}, want {sorted(want.items())}")
    stray = set(reg) - set(fleet.expected)
    if stray:
        failures.append(f"docdb hosts under unexpected cluster hosts or parents {sorted(stray, key=str)}")
    exit_ms = [ms for _, ms, _ in results]
    for (rc, ms, last), (host_id, _, _) in zip(results, fleet.clusters):
        if rc != 0 or "exiting on terminated" not in last or "[extra:clean]" not in last:
            failures.append(f"agent {host_id}: status {rc} after {ms:.0f} ms, last line {last!r}")
    print(f"  SIGTERM to all at once: exit {perfkit.summary(exit_ms, '%.0f')} ms; "
          f"statuses {sorted(set(rc for rc, _, _ in results), key=str)}")
    print(f"  registrations: {sum(len(v) for v in reg.values())} live docdb hosts for {n} clusters; "
          f"{'every agent registered exactly its own instances' if not any('registered' in f for f in failures) else 'MISMATCH'}")
    for f in failures:
        print(f"  FAILED: {f}")
    return {"n": n, "poll": poll, "cpu_h": per_hour, "uss": uss, "pss": pss, "rss": rss, "ok": not failures,
            "load": sum(loads) / len(loads)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    ap.add_argument("--agents", default="1,10,50", help="fleet sizes, comma-separated")
    ap.add_argument("--polls", default="default,5s", help="poll intervals ('default' leaves the option out)")
    ap.add_argument("--seconds", type=float, default=180, help="measured window per run")
    ap.add_argument("--settle", type=float, default=10, help="wait after the last registration")
    ap.add_argument("--instances", type=int, default=3)
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    print(f"binary: {harness.binary()}")
    print(f"machine: {os.cpu_count()} CPUs, {perfkit.load_text()}; {sys.argv[0]} {' '.join(sys.argv[1:])}")

    rows = []
    for n in [int(x) for x in args.agents.split(",")]:
        fleet = Fleet(n, args.instances)
        try:
            print(f"\npeers: moto {fleet.moto.url} ({n} clusters of {args.instances} instances), stand-in "
                  f"{fleet.standin.url}, aggregator listener udp/127.0.0.1:{fleet.udp.port}", flush=True)
            for poll in args.polls.split(","):
                rows.append(run_one(fleet, poll, args.seconds, args.settle))
        finally:
            fleet.close()

    print("\n| Agents | Poll | CPU s per hour (total) | per agent | USS total (kB) | PSS total (kB) | "
          "RSS total (kB) | checks | load1 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['n']} | {r['poll']} | {r['cpu_h']:.1f} | {r['cpu_h'] / r['n']:.2f} | {r['uss']} | {r['pss']} | "
              f"{r['rss']} | {'ok' if r['ok'] else 'FAILED'} | {r['load']:.2f} |")
    for poll in args.polls.split(","):
        same = [r for r in rows if r["poll"] == poll]
        for a, b in zip(same, same[1:]):
            dn = b["n"] - a["n"]
            print(f"growth at poll {poll}, {a['n']} -> {b['n']} agents, per added agent: "
                  f"CPU {(b['cpu_h'] - a['cpu_h']) / dn:.2f} s per hour, USS {(b['uss'] - a['uss']) / dn:.0f} kB, "
                  f"PSS {(b['pss'] - a['pss']) / dn:.0f} kB")
    sys.exit(0 if all(r["ok"] for r in rows) else 1)


if __name__ == "__main__":
    main()
