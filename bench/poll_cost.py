#!/usr/bin/env python3
"""The agent's cost of one full poll from `perf stat` counters rather than /proc's 10 ms ticks:
task-clock (CPU time, in nanoseconds) and context switches of all the agent's threads over
--seconds at a 1 s poll, minus the same with polling paused (0s), divided by the polls the
service saw. --instances instances (default 16), cloud tags on, peers on 127.0.0.1 as in
bench/footprint.py. The binary is OM_BINARY or --binary. Needs `perf` and a
perf_event_paranoid that lets it watch one's own processes."""

import argparse
import os
import subprocess
import time

import perfkit


def window(peers, poll, seconds):
    """task-clock (ms), context switches and polls of one agent over `seconds`."""
    peers.reset_service()
    agent = peers.start_agent(poll, ["--enable-cloud-tags"], show=False)
    try:
        pid = agent.proc.pid
        perfkit.wait_for(lambda: peers.standin.state()["checkins"], 30, interval=0.1, what="first check-in")
        time.sleep(5)  # past start-up and the first poll
        creds = rf"^/hosts/{perfkit.CLUSTER_HOST}/credentials"
        n0 = perfkit.count_requests(peers.standin, "GET", creds)
        r = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock,context-switches", "-p", str(pid), "--",
                            "sleep", str(seconds)], capture_output=True, text=True, check=True)
        n1 = perfkit.count_requests(peers.standin, "GET", creds)
        counters = {}
        for line in r.stderr.splitlines():
            fields = line.split(",")
            if len(fields) > 3:
                try:
                    counters[fields[2]] = float(fields[0])
                except ValueError:
                    pass  # "<not counted>"
        if "task-clock" not in counters or "context-switches" not in counters:
            raise SystemExit(f"perf stat gave no counters: {r.stderr.strip()}")
        return counters["task-clock"], counters["context-switches"], n1 - n0
    finally:
        perfkit.stop_agent(agent)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    ap.add_argument("--instances", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
    with perfkit.Peers(args.instances, verbose=False) as peers:
        load0 = perfkit.loadavg()[0]
        busy_ms, busy_cs, polls = window(peers, "1s", args.seconds)
        idle_ms, idle_cs, _ = window(peers, "0s", args.seconds)
        load1 = perfkit.loadavg()[0]
    if polls == 0:
        raise SystemExit("no polls seen at 1s")
    print(f"binary {os.environ.get('OM_BINARY', '(default)')}, {args.instances} instances: polling "
          f"{busy_ms:.1f} ms CPU, {busy_cs:.0f} context switches, {polls} polls in {args.seconds} s; paused "
          f"{idle_ms:.1f} ms, {idle_cs:.0f}; per poll {(busy_ms - idle_ms) / polls:.2f} ms CPU, "
          f"{(busy_cs - idle_cs) / polls:.1f} context switches (load1 {load0:.2f}..{load1:.2f})")


if __name__ == "__main__":
    main()
