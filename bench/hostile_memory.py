#!/usr/bin/env python3
"""What one hostile reply costs the agent: peak resident memory (VmHWM) of an agent whose host
listing at the service is answered, poll after poll, with

  bomb      a gzip bomb: --bomb-mib MiB of zeros (default 1024) sent gzip-compressed (about 1 MiB)
  endless   an endless chunked body, sent until the agent hangs up
  baseline  nothing hostile: the same agent polling the same cluster

against local peers on 127.0.0.1 (the stand-in service, moto's server with a cluster of
--instances instances, default 16, a UDP listener). Each case runs a fresh agent polling every
second; --replies hostile replies (default 5) are served, one per poll, and the script checks that
each ended with the agent's error line and that a clean poll followed. It prints VmHWM, the error
lines and the time each reply took; it asserts nothing (the figures go to docs/PERFORMANCE.md).
The binary is OM_BINARY or --binary, by default build/agents/om-docdb-control/om-docdb-control."""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402

LIST = r"^/hosts\?host=%28%5E{h}\+".format(h=perfkit.CLUSTER_HOST)
ERROR = re.compile(r"^(\S+ \S+) \[WARN\] pid\[\d+\] Failed to fetch hosts for cluster \d+: (.*)$", re.M)
LIMIT_MB = 64


def docdb_hosts(state):
    return [h for h in state.get("hosts", []) if h.get("type") == "docdb" and not h.get("deleted")]


def run_case(peers, name, fault, replies, instances):
    print(f"\n== {name} ==", flush=True)
    peers.reset_service()
    agent = peers.start_agent("1s", show=True)
    try:
        perfkit.wait_for(lambda: len(docdb_hosts(peers.standin.state())) == instances, 60, what="the first poll")
        before = perfkit.status(agent.proc.pid)
        t0 = time.monotonic()
        if fault:
            peers.standin.control("POST", "/_control/fault", dict(fault, path_regex=LIST, method="GET",
                                                                   count=replies))
            perfkit.wait_for(lambda: len(ERROR.findall(agent.log_file(perfkit.CLUSTER_HOST))) >= replies,
                             60 + 70 * replies, what="the errors of the hostile replies")
            served = ERROR.findall(agent.log_file(perfkit.CLUSTER_HOST))
            took = time.monotonic() - t0
            # A clean poll after them: the list answered normally again.
            mark = len(peers.standin.requests("GET", LIST[1:]))
            perfkit.wait_for(lambda: len(peers.standin.requests("GET", LIST[1:])) > mark + 1, 30, what="a clean poll")
            errors = sorted({e for _, e in served})
            print(f"  {len(served)} hostile replies in {took:.1f} s; errors: {errors}")
        else:
            time.sleep(10)
        after = perfkit.status(agent.proc.pid)
        alive = agent.proc.poll() is None
        hwm_mb = after["VmHWM"] / 1000
        print(f"  VmRSS before {before['VmRSS']} kB, after {after['VmRSS']} kB; "
              f"peak VmHWM {after['VmHWM']} kB ({hwm_mb:.1f} MB; under {LIMIT_MB} MB: "
              f"{'yes' if hwm_mb < LIMIT_MB else 'NO'}); threads {after['Threads']}; "
              f"agent running: {'yes' if alive else 'NO'}; {perfkit.load_text()}", flush=True)
        return after["VmHWM"]
    finally:
        perfkit.stop_agent(agent)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    ap.add_argument("--instances", type=int, default=16)
    ap.add_argument("--replies", type=int, default=5, help="hostile replies per case, one per poll")
    ap.add_argument("--bomb-mib", type=int, default=1024, help="what the gzip bomb inflates to, in MiB")
    ap.add_argument("cases", nargs="*", default=["baseline", "bomb", "endless"])
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    print(f"binary: {harness.binary()}")
    print(f"machine: {os.cpu_count()} CPUs, {perfkit.load_text()}; {sys.argv[0]} {' '.join(sys.argv[1:])}")
    faults = {
        "baseline": None,
        "bomb": {"hostile": "gzip_bomb", "size": args.bomb_mib << 20},
        "endless": {"hostile": "endless_body"},
    }
    with perfkit.Peers(args.instances) as peers:
        for case in args.cases:
            run_case(peers, f"{case}: {args.instances} instances", faults[case], args.replies, args.instances)


if __name__ == "__main__":
    main()
