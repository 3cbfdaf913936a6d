#!/usr/bin/env python3
"""A long run of the agent against local peers on 127.0.0.1 (the stand-in service, moto's server
with a sample cluster, a UDP listener), polling every few seconds while instances are added to and
removed from the cluster in moto. Every --sample seconds it records the agent's resident memory
(VmRSS, VmHWM and the exact anonymous memory from smaps_rollup), open descriptors, threads and CPU
time into a CSV; at the end it checks that the hosts registered at the service match the cluster's
instances, stops the agent with SIGTERM, checks the exit status and prints a summary:
first/last/min/max of each series and its growth over the second half (a least-squares line).
Exits 1 when the agent died, did not exit cleanly or the hosts do not match.

  bench/soak.py                      # 30 minutes, poll 5s, a cluster change every 60 s
  bench/soak.py --minutes 2 --csv /tmp/soak.csv"""

import argparse
import csv
import os
import signal
import sys
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402

SERIES = [("rss_kb", "VmRSS (kB)"), ("hwm_kb", "VmHWM (kB)"), ("anon_kb", "anonymous (kB)"),
          ("fds", "open descriptors"),
          ("threads", "threads"), ("cpu_s", "CPU time (s)")]
COLUMNS = ["t_s", "rss_kb", "hwm_kb", "anon_kb", "fds", "threads", "cpu_s", "instances", "load1"]
# Instance count changes, applied one per --churn seconds and repeated: 3 -> 5 -> 4 -> 5 -> 3 ...
CHURN = [+2, -1, +1, -2]


def fd_kinds(pid):
    kinds = Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kinds[target.split(":", 1)[0] + ":" if ":" in target and not target.startswith("/") else target] += 1
    return dict(sorted(kinds.items()))


def count_requests(standin, counts):
    """Counts what the service received and forgets it, so that the stand-in stays small."""
    for r in standin.received():
        full = r["resource"] + ("?" + r["raw_query"] if r["raw_query"] else "")
        counts["requests"] += 1
        if r["method"] == "GET" and full.startswith(f"/hosts/{perfkit.CLUSTER_HOST}/credentials"):
            counts["polls"] += 1
        elif r["method"] == "PUT" and "multi=true" in full:
            counts["registrations"] += 1
        elif r["method"] == "DELETE" and full.startswith("/hosts/"):
            counts["host deletions"] += 1
    standin.control("DELETE", "/_control/received")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--poll", default="5s", help="the agent's --poll-interval")
    ap.add_argument("--sample", type=float, default=10, help="seconds between two samples")
    ap.add_argument("--churn", type=float, default=60, help="seconds between two changes of the cluster")
    ap.add_argument("--instances", type=int, default=3, help="instances at the start")
    ap.add_argument("--deleted-hosts", type=int, default=0,
                    help="deleted instance hosts put under the cluster host at the service first (it still lists them)")
    ap.add_argument("--csv", default=None, help="output CSV (default /tmp/om-soak-<time>.csv)")
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    csv_path = args.csv or time.strftime("/tmp/om-soak-%Y%m%d-%H%M%S.csv")
    poll_seconds = float(args.poll.rstrip("s"))

    # A SIGTERM or SIGHUP to this script still stops every process it started.
    def interrupted(signum, _frame):
        raise SystemExit(f"soak interrupted by signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    print(f"binary: {harness.binary()}")
    print(f"machine: {os.cpu_count()} CPUs, {perfkit.load_text()}; {sys.argv[0]} {' '.join(sys.argv[1:])}")
    print(f"soak: {args.minutes:g} min, poll {args.poll}, sample every {args.sample:g} s, a cluster change every "
          f"{args.churn:g} s, CSV {csv_path}", flush=True)

    failures = []
    rows = []
    with perfkit.Peers(args.instances) as peers:
        for i in range(args.deleted_hosts):
            peers.standin.control("PUT", f"/_control/hosts/{90000 + i}", {
                "uuid": f"gone-{i:05d}", "name": f"gone-{i}", "type": "docdb", "parent": perfkit.CLUSTER_HOST,
                "os": "linux", "arch": "amd64", "deleted": 1700000000})
        if args.deleted_hosts:
            print(f"service seeded with {args.deleted_hosts} deleted instance hosts under the cluster host")
        names = [f"demo-{i}" for i in range(args.instances)]
        added = []  # instances this run added, oldest first
        serial = 0
        agent = peers.start_agent(args.poll, ["--enable-cloud-tags"])
        try:
            pid = agent.proc.pid
            perfkit.wait_for(lambda: peers.standin.state()["checkins"], 30, interval=0.1, what="first check-in")
            print(f"descriptors at the start: {fd_kinds(pid)}", flush=True)
            t0 = time.monotonic()
            end = t0 + args.minutes * 60
            quiet_after = end - max(3 * poll_seconds, 15)  # no change near the end, so the hosts settle
            next_sample, next_churn, next_count = t0, t0 + args.churn, t0 + 60
            step = 0
            counts = Counter()
            with open(csv_path, "w", newline="") as f:
                out = csv.writer(f)
                out.writerow(COLUMNS)
                while True:
                    now = time.monotonic()
                    if agent.proc.poll() is not None:
                        failures.append(f"the agent exited during the run with status {agent.proc.returncode}")
                        break
                    if now >= next_sample:
                        st = perfkit.status(pid)
                        ru = perfkit.rollup(pid)
                        row = {"t_s": round(now - t0, 1), "rss_kb": st["VmRSS"], "hwm_kb": st["VmHWM"],
                               "anon_kb": ru["Anonymous"],
                               "fds": perfkit.open_fds(pid), "threads": st["Threads"],
                               "cpu_s": perfkit.cpu_seconds(pid), "instances": len(names) + len(added),
                               "load1": perfkit.loadavg()[0]}
                        rows.append(row)
                        out.writerow([row[k] for k in COLUMNS])
                        f.flush()
                        next_sample += args.sample
                        if len(rows) % 30 == 1:
                            print(f"  t={row['t_s']:6.0f} s VmRSS={row['rss_kb']} kB anon={row['anon_kb']} kB fds={row['fds']} "
                                  f"threads={row['threads']} cpu={row['cpu_s']:.2f} s "
                                  f"instances={row['instances']} load1={row['load1']:.2f}", flush=True)
                    if now >= next_churn and now < quiet_after:
                        change = CHURN[step % len(CHURN)]
                        step += 1
                        for _ in range(abs(change)):
                            if change > 0:
                                serial += 1
                                name = f"soak-{serial}"
                                peers.moto.add_instance("demo", name)
                                added.append(name)
                                counts["instances added"] += 1
                            elif added:
                                peers.moto.delete_instance(added.pop(0))
                                counts["instances removed"] += 1
                        next_churn += args.churn
                    if now >= next_count:
                        count_requests(peers.standin, counts)
                        next_count += 60
                    if now >= end:
                        break
                    time.sleep(max(0.05, min(next_sample, next_count, end) - time.monotonic()))

            count_requests(peers.standin, counts)
            if agent.proc.poll() is None:
                print(f"descriptors at the end: {fd_kinds(pid)}")
                # The hosts registered at the service against the instances in moto.
                want = {harness.instance_uuid(perfkit.CLUSTER_HOST, i["DBInstanceArn"])
                        for i in peers.moto.instances("demo")}
                state = peers.standin.state()
                have = {h["uuid"] for h in state["hosts"] if h.get("type") == "docdb" and not h.get("deleted")}
                gone = sum(1 for h in state["hosts"] if h.get("type") == "docdb" and h.get("deleted"))
                print(f"instances in moto {len(want)}, live instance hosts at the service {len(have)}: "
                      f"{'match' if want == have else 'DIFFER'}; deleted instance hosts the service still "
                      f"lists {gone}")
                if want != have:
                    failures.append(f"hosts differ: missing {sorted(want - have)}, extra {sorted(have - want)}")
                print(f"check-ins {len(state['checkins'])}, events {len(state['events'])}; "
                      + ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
                      + " (requests counted once a minute, then forgotten at the stand-in)")
                load = perfkit.load_text()
                s = time.monotonic()
                agent.signal(signal.SIGTERM)
                try:
                    rc = agent.wait(20)
                except Exception:
                    rc = None
                took = time.monotonic() - s
                print(f"SIGTERM to exit: {took * 1000:.0f} ms, exit status {rc} ({load})")
                if rc != 0:
                    failures.append(f"exit status {rc} after SIGTERM")
            log = agent.log_file(perfkit.CLUSTER_HOST)
            lines = [ln for ln in log.splitlines() if ln.strip()]
            levels = Counter(ln.split("]", 1)[0].rsplit("[", 1)[-1] for ln in lines if "[" in ln)
            print(f"log: {len(log)} bytes, {len(lines)} lines by level {dict(sorted(levels.items()))}")
            for ln in [ln for ln in lines if "[WARN]" in ln or "[ERROR]" in ln][:5]:
                print(f"  {ln}")
            print(f"last log line: {lines[-1] if lines else '(none)'}")
            if lines and "exiting on terminated" not in lines[-1]:
                failures.append("the last log line is not the exit line")
            if agent.output().strip():
                print("agent output:\n" + agent.output()[-2000:])
        finally:
            perfkit.stop_agent(agent)

    report(rows)
    print(f"CSV: {csv_path}")
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


def report(rows):
    if len(rows) < 2:
        print("too few samples for a summary")
        return
    half = rows[len(rows) // 2:]
    hours = (rows[-1]["t_s"] - rows[0]["t_s"]) / 3600
    print(f"\n{len(rows)} samples over {rows[-1]['t_s'] / 60:.1f} min; load1 "
          f"{perfkit.summary([r['load1'] for r in rows], '%.2f')}")
    print(f"{'series':18s} {'first':>10s} {'last':>10s} {'min':>10s} {'max':>10s} {'second-half slope':>22s}")
    for key, label in SERIES:
        values = [r[key] for r in rows]
        slope = perfkit.linear_slope([r["t_s"] / 3600 for r in half], [r[key] for r in half])
        fmt = "%10.2f" if key == "cpu_s" else "%10d"
        print(f"{label:18s} {fmt % values[0]} {fmt % values[-1]} {fmt % min(values)} {fmt % max(values)} "
              f"{slope:14.2f} per hour")
    cpu = rows[-1]["cpu_s"] - rows[0]["cpu_s"]
    print(f"CPU over the run: {cpu:.2f} s = {cpu / hours:.1f} CPU s per hour")


if __name__ == "__main__":
    sys.exit(main())
