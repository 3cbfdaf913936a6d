#!/usr/bin/env python3
"""What one hostile reply costs the agent: peak resident memory (VmHWM) of an agent whose host
listing at the service is answered, poll after poll, with

  bomb      a gzip bomb: --bomb-mib MiB of zeros (default 1024) sent gzip-compressed (about 1 MiB)
  endless   an endless chunked body, sent until the agent hangs up
  baseline  nothing hostile: the same agent polling the same cluster

against local peers on 127.0.0.1 (the stand-in service, moto's server with a cluster of
--instances instances, default 16, a UDP listener). Each case runs a fresh agent polling every
second; --replies hostile replies (default 5) are served, one per poll, and the script checks that
each ended with the agent's error line and that a clean poll followed. Two more cases look at
other inputs:

  config    a configuration file of --config-mb MB (default 100): one unknown key whose value
            is the whole file
  aws       every DescribeDBInstances reply holds --aws-instances instances (default 10,000), from
            a scripted AWS endpoint on 127.0.0.1 (moto returns one page of at most 100)

It prints VmHWM (or, for an agent that has ended, its peak from wait4), the error lines and the
time each reply took; it asserts nothing (the figures go to docs/PERFORMANCE.md).
The binary is OM_BINARY or --binary, by default build/agents/om-docdb-control/om-docdb-control."""

import argparse
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402
import test_hostile_data as scripted  # noqa: E402  (the scripted AWS endpoint and its replies)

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


def agent_pid(proc):
    """The agent's process ID: the child of the /usr/bin/time wrapper that runs it."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def peak_kib(agent, until, timeout):
    """(peak resident KiB, still running) of an agent run under `/usr/bin/time -f OMMAXRSS=%M`,
    once `until()` holds or it has ended: its VmHWM while it runs, what time reports once it has
    ended (an agent that refuses its input ends in milliseconds, faster than /proc can be read,
    and the rusage of a child of this script would count the script's own pages from before the
    exec)."""
    deadline = time.monotonic() + timeout
    hwm = 0
    while time.monotonic() < deadline:
        if agent.proc.poll() is not None:
            found = re.search(r"OMMAXRSS=(\d+)", agent.output())
            return (int(found.group(1)) if found else hwm), False
        pid = agent_pid(agent.proc)
        try:
            if pid:
                # An ended agent not yet reaped has no memory figures left.
                hwm = max(hwm, perfkit.status(pid).get("VmHWM", 0))
        except OSError:
            continue
        if pid and until():
            return max(hwm, perfkit.status(pid).get("VmHWM", 0)), True
        time.sleep(0.01)
    return hwm, True


def config_case(peers, megabytes):
    print(f"\n== config: a {megabytes} MB configuration file ==", flush=True)
    peers.reset_service()
    fd, path = tempfile.mkstemp(prefix="om-hostile-", suffix=".conf")
    try:
        with os.fdopen(fd, "w") as f:
            f.write('{"log-level": 4, "padding": "')
            chunk = "x" * (1 << 20)
            for _ in range(megabytes):
                f.write(chunk)
            f.write('"}')
        os.environ["OM_RUNNER"] = "/usr/bin/time -f OMMAXRSS=%M"
        try:
            agent = peers.start_agent("1s", extra=[f"--config-file={path}"], show=True)
        finally:
            del os.environ["OM_RUNNER"]
        try:
            polled = lambda: len(docdb_hosts(peers.standin.state())) > 0  # noqa: E731
            kib, running = peak_kib(agent, polled, 120)
            last = [line for line in (agent.log_file(perfkit.CLUSTER_HOST) + agent.output()).splitlines()
                    if line.strip() and not line.startswith(("OMMAXRSS=", "Command exited"))]
            print(f"  peak {kib} kB ({kib / 1000:.1f} MB); agent "
                  f"{'running, first poll done' if running else 'ended'}; "
                  f"last line: {last[-1] if last else ''}; {perfkit.load_text()}", flush=True)
        finally:
            perfkit.stop_agent(agent)
    finally:
        os.remove(path)


def aws_case(instances):
    print(f"\n== aws: DescribeDBInstances replies of {instances} instances ==", flush=True)
    aws = scripted.ScriptedAws()
    page = scripted.instances_page(instances)
    print(f"  reply body {len(page[1])} bytes", flush=True)
    aws.replies["DescribeDBClusters"] = scripted.cluster_reply
    aws.replies["DescribeDBInstances"] = lambda _r, _n: page
    seed = harness.standard_seed(perfkit.CLUSTER_HOST, perfkit.PARENT_HOST, scripted.ARN)
    try:
        with harness.Standin(perfkit.TOKEN, seed) as standin, harness.UdpListener() as udp:
            args = [f"--api-uri={standin.url}/api", f"--api-token={perfkit.TOKEN}",
                    f"--host-id={perfkit.CLUSTER_HOST}", f"--aggr-uri=127.0.0.1:{udp.port}",
                    "--poll-interval=1s"]
            os.environ["OM_RUNNER"] = "/usr/bin/time -f OMMAXRSS=%M"
            try:
                agent = harness.Agent(args, env_extra=aws.env())
            finally:
                del os.environ["OM_RUNNER"]
            try:
                outcome = re.compile(r"Failed to describe DocumentDB cluster instances|[Rr]egistration ")
                t0 = time.monotonic()
                kib, running = peak_kib(agent, lambda: outcome.search(agent.log_file(perfkit.CLUSTER_HOST)), 120)
                first = time.monotonic() - t0
                time.sleep(10)  # about ten more polls
                pid = agent_pid(agent.proc)
                after = perfkit.status(pid) if pid and agent.proc.poll() is None else {}
                lines = [line for line in agent.log_file(perfkit.CLUSTER_HOST).splitlines()
                         if outcome.search(line)]
                print(f"  first outcome after {first:.1f} s: {lines[0] if lines else '(none)'}")
                try:
                    service = (f"instance hosts at the service: "
                               f"{len([h for h in standin.state()['hosts'] if h.get('type') == 'docdb'])}; "
                               f"registration requests: {len(standin.requests('PUT', r'^/hosts[?]multi'))}")
                except OSError as e:  # a stand-in holding thousands of hosts may answer too slowly
                    service = f"stand-in not answering ({e})"
                peak = max(kib, after.get("VmHWM", 0))
                print(f"  peak VmHWM {peak} kB ({peak / 1000:.1f} MB), "
                      f"VmRSS after 10 more s {after.get('VmRSS', '-')} kB; {service}; "
                      f"agent running: {'yes' if agent.proc.poll() is None else 'NO'}; {perfkit.load_text()}",
                      flush=True)
            finally:
                perfkit.stop_agent(agent)
    finally:
        aws.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    ap.add_argument("--instances", type=int, default=16)
    ap.add_argument("--replies", type=int, default=5, help="hostile replies per case, one per poll")
    ap.add_argument("--bomb-mib", type=int, default=1024, help="what the gzip bomb inflates to, in MiB")
    ap.add_argument("--config-mb", type=int, default=100, help="size of the config case's file, in MB")
    ap.add_argument("--aws-instances", type=int, default=10000, help="instances in the aws case's replies")
    ap.add_argument("cases", nargs="*", default=["baseline", "bomb", "endless"],
                    help="baseline, bomb, endless, config, aws")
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
    if "aws" in args.cases:
        aws_case(args.aws_instances)
    service_cases = [c for c in args.cases if c != "aws"]
    if not service_cases:
        return
    with perfkit.Peers(args.instances) as peers:
        for case in service_cases:
            if case == "config":
                config_case(peers, args.config_mb)
            else:
                run_case(peers, f"{case}: {args.instances} instances", faults[case], args.replies, args.instances)


if __name__ == "__main__":
    main()
