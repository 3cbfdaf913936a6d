#!/usr/bin/env python3
"""The agent's footprint, measured against local peers on 127.0.0.1 (the stand-in service, moto's
server with a sample cluster, a UDP listener in the aggregator's place):

  --startup   process start to the first check-in the service receives, and to the first instance
              host it registers (several runs)
  --exit      SIGTERM to process exit, with the exit status (several runs)
  --idle      resident memory and CPU time of an idle agent at the default poll interval over
              --idle-seconds (default 300), as CPU seconds per hour and RSS
  --tick      agent CPU of one full poll with --tick-instances instances (default 16): the agent at
              a 1 s poll interval against the same agent with polling paused (0s), over
              --tick-seconds each, the difference divided by the polls made
  --compare   the same poll done by a boto3 script (one-shot and as a poll loop) and by the aws CLI,
              under /usr/bin/time -v
  --all       everything above

Figures are printed with the load average at the time; the exact command lines are printed too.
The binary is OM_BINARY or --binary, by default build/agents/om-docdb-control/om-docdb-control."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perfkit  # noqa: E402
from perfkit import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def docdb_hosts(state):
    return [h for h in state.get("hosts", []) if h.get("type") == "docdb" and not h.get("deleted")]


# ---- start-up and exit ----------------------------------------------------------------------------

def lifecycle(runs, do_startup, do_exit, instances):
    print(f"\n== start-up and exit: {runs} runs, {instances} instances ==", flush=True)
    to_checkin, to_register, exits, statuses, signalled_at = [], [], [], [], []
    with perfkit.Peers(instances) as peers:
        for i in range(runs):
            peers.reset_service()
            load = perfkit.load_text()
            t0_wall = time.time()
            t0 = time.monotonic()
            agent = peers.start_agent("60s", show=(i == 0))
            try:
                seen = {}

                def progress():
                    st = peers.standin.state()
                    t = time.monotonic() - t0
                    if st["checkins"] and "checkin" not in seen:
                        # The time the stand-in received it, not when this loop saw it.
                        seen["checkin"] = st["checkins"][0]["received"] - t0_wall
                    if docdb_hosts(st) and "register" not in seen:
                        seen["register"] = t
                        seen["register_wall"] = time.time() % 1
                    if agent.proc.poll() is not None:
                        raise RuntimeError(f"agent exited early ({agent.proc.returncode}):\n{agent.output()}")
                    return "checkin" in seen and "register" in seen

                perfkit.wait_for(progress, 30, what="first check-in and registration")
                to_checkin.append(seen["checkin"])
                to_register.append(seen["register"])
                line = (f"  run {i + 1}: first check-in {seen['checkin'] * 1000:.0f} ms, first registration "
                        f"{seen['register'] * 1000:.0f} ms (seen {seen['register_wall'] * 1000:.0f} ms past a "
                        f"wall-clock second) ({load})")
                if do_exit:
                    time.sleep(3)  # past the first poll: tasks idle, waiting for ticks
                    load = perfkit.load_text()
                    s = time.monotonic()
                    after_start = s - t0
                    agent.signal(signal.SIGTERM)
                    rc = agent.wait(20)
                    exits.append(time.monotonic() - s)
                    signalled_at.append(after_start)
                    statuses.append(rc)
                    last = [ln for ln in agent.log_file(perfkit.CLUSTER_HOST).splitlines() if ln.strip()][-1:]
                    line += (f"; SIGTERM {s - t0:.3f} s after start, exit {exits[-1] * 1000:.0f} ms later, "
                             f"status {rc} ({load})")
                    line += f"\n         last log line: {last[0] if last else '(none)'}"
                print(line, flush=True)
            finally:
                perfkit.stop_agent(agent)
    if do_startup:
        print(f"start to first check-in (ms):     {perfkit.summary([x * 1000 for x in to_checkin], '%.0f')}")
        print(f"start to first registration (ms): {perfkit.summary([x * 1000 for x in to_register], '%.0f')}")
    if do_exit:
        print(f"SIGTERM to exit (ms):             {perfkit.summary([x * 1000 for x in exits], '%.0f')}; "
              f"exit statuses {statuses}")
        # The missed-tick reporter has a one-second timer of its own, started right after the first
        # check-in, and sees the stop on its next tick. When that tick is what the exit waits for, the
        # process ends a whole number of seconds after the first check-in: the offsets below are
        # then near 0 while the exit times spread over a second.
        offsets = [(((p + e - c) + 0.5) % 1 - 0.5) * 1000 for p, e, c in zip(signalled_at, exits, to_checkin)]
        print(f"  process end - first check-in, modulo 1 s, in (-500, 500] ms: {perfkit.summary(offsets, '%.0f')}")
    print("(the first check-in is timed by its arrival at the stand-in; the registration by a wait that polls "
          "the service's state every 25 ms, so that figure is +0..25 ms)")


# ---- idle -----------------------------------------------------------------------------------------

def idle(seconds, instances):
    print(f"\n== idle at the default poll interval: {seconds:.0f} s, {instances} instances ==", flush=True)
    with perfkit.Peers(instances) as peers:
        t0 = time.monotonic()
        agent = peers.start_agent(None)  # the default poll interval, 1m0s
        try:
            pid = agent.proc.pid
            perfkit.wait_for(lambda: docdb_hosts(peers.standin.state()), 30, interval=0.1, what="first registration")
            time.sleep(5)
            start_cpu, start_wall = perfkit.cpu_seconds(pid), time.monotonic()
            start_threads = perfkit.thread_cpu(pid)
            start_switches = perfkit.thread_switches(pid)
            start_wakes = perfkit.thread_switches(pid, ("voluntary_ctxt_switches:",))
            print(f"  start-up done after {start_wall - t0:.1f} s: CPU so far {start_cpu:.3f} s, "
                  f"{perfkit.status(pid)} ({perfkit.load_text()})", flush=True)
            rss, loads = [], []
            while time.monotonic() - start_wall < seconds:
                time.sleep(min(10, seconds - (time.monotonic() - start_wall)))
                st = perfkit.status(pid)
                rss.append(st["VmRSS"])
                loads.append(perfkit.loadavg()[0])
                elapsed = time.monotonic() - start_wall
                print(f"  t={elapsed:5.0f} s cpu={perfkit.cpu_seconds(pid) - start_cpu:.3f} s VmRSS={st['VmRSS']} kB "
                      f"VmHWM={st['VmHWM']} kB threads={st['Threads']} fds={perfkit.open_fds(pid)} "
                      f"load1={loads[-1]:.2f}", flush=True)
            cpu = perfkit.cpu_seconds(pid) - start_cpu
            wall = time.monotonic() - start_wall
            threads = perfkit.thread_cpu(pid)
            switches = perfkit.thread_switches(pid)
            wakes = perfkit.thread_switches(pid, ("voluntary_ctxt_switches:",))
            ru = perfkit.rollup(pid)
            st = perfkit.status(pid)
            polls = perfkit.count_requests(peers.standin, "GET", rf"^/hosts/{perfkit.CLUSTER_HOST}/credentials")
            checkins = len(peers.standin.state()["checkins"])
        finally:
            perfkit.stop_agent(agent)
    print(f"idle CPU: {cpu:.3f} s over {wall:.0f} s = {cpu / wall * 3600:.2f} CPU s per hour "
          f"({cpu / wall * 100:.3f} % of one core); polls seen {polls}, check-ins {checkins}")
    print(f"idle VmRSS (kB): {perfkit.summary(rss, '%.0f')}; VmHWM at the end {st['VmHWM']} kB; "
          f"threads {st['Threads']}")
    print(f"at the end, from smaps_rollup: Rss {ru['Rss']} kB = {ru['Rss'] - ru['Anonymous']} kB file-backed (program "
          f"and libraries, {ru['Shared_Clean']} kB of it shared) + {ru['Anonymous']} kB anonymous (heap, stacks); "
          f"Pss {ru['Pss']} kB, Uss {ru['Uss']} kB ({ru['Private_Clean']} kB private clean, {ru['Private_Dirty']} kB "
          f"private dirty)")
    spent = sorted(((threads[t] - start_threads.get(t, 0), t) for t in threads), reverse=True)
    print("CPU by thread over the run (s), threads named by thread ID - process ID (0 the main thread): "
          + ", ".join(f"+{t - pid}: {c:.2f}" for c, t in spent if c > 0))
    woken = sorted(((switches[t] - start_switches.get(t, 0), t) for t in switches), key=lambda x: x[1])
    total = sum(n for n, _ in woken)
    print(f"wake-ups (context switches) per second: {total / wall:.2f} in all; by thread (thread ID - process "
          f"ID): " + ", ".join(f"+{t - pid}: {n / wall:.2f}" for n, t in woken))
    woken = sorted(((wakes[t] - start_wakes.get(t, 0), t) for t in wakes), key=lambda x: x[1])
    total = sum(n for n, _ in woken)
    print(f"of them voluntary (the thread slept and was woken) per second: {total / wall:.2f} in all; by thread: "
          + ", ".join(f"+{t - pid}: {n / wall:.2f}" for n, t in woken))
    print(f"load1 during the run: {perfkit.summary(loads, '%.2f')}")


# ---- one tick -------------------------------------------------------------------------------------

def agent_window(peers, poll, seconds, settle=5):
    """Starts the agent with cloud tags, waits for it to settle, and returns its CPU, the polls the
    service saw and its memory over `seconds`, plus the peers' CPU over the same window."""
    peers.reset_service()
    agent = peers.start_agent(poll, ["--enable-cloud-tags"], show=False)
    try:
        pid = agent.proc.pid
        perfkit.wait_for(lambda: peers.standin.state()["checkins"], 30, interval=0.1, what="first check-in")
        time.sleep(settle)
        creds = rf"^/hosts/{perfkit.CLUSTER_HOST}/credentials"
        n0 = perfkit.count_requests(peers.standin, "GET", creds)
        c0 = perfkit.cpu_seconds(pid)
        p0 = perfkit.cpu_seconds(peers.moto.proc.pid) + perfkit.cpu_seconds(peers.standin.proc.pid)
        l0 = perfkit.loadavg()[0]
        time.sleep(seconds)
        c1 = perfkit.cpu_seconds(pid)
        p1 = perfkit.cpu_seconds(peers.moto.proc.pid) + perfkit.cpu_seconds(peers.standin.proc.pid)
        n1 = perfkit.count_requests(peers.standin, "GET", creds)
        st = perfkit.status(pid)
        hosts = len(docdb_hosts(peers.standin.state()))
        return {"cpu": c1 - c0, "polls": n1 - n0, "peers_cpu": p1 - p0, "rss": st["VmRSS"], "hwm": st["VmHWM"],
                "hosts": hosts, "load": (l0 + perfkit.loadavg()[0]) / 2, "args": agent.proc.args}
    finally:
        perfkit.stop_agent(agent)


def tick(rounds, seconds, instances):
    print(f"\n== one full poll with {instances} instances: {rounds} rounds of {seconds:.0f} s at 1s "
          f"and at 0s (paused) ==", flush=True)
    per_tick, per_tick_peers, rss = [], [], []
    with perfkit.Peers(instances) as peers:
        for r in range(rounds):
            a = agent_window(peers, "1s", seconds)
            b = agent_window(peers, "0s", seconds)
            if r == 0:
                perfkit.print_command("agent, polling", a["args"], peers.moto.agent_env())
                perfkit.print_command("agent, paused", b["args"], peers.moto.agent_env())
            if a["polls"] == 0:
                print(f"  round {r + 1}: no polls seen at 1s: {a}")
                continue
            cost = (a["cpu"] - b["cpu"]) / a["polls"]
            peer_cost = (a["peers_cpu"] - b["peers_cpu"]) / a["polls"]
            per_tick.append(cost * 1000)
            per_tick_peers.append(peer_cost * 1000)
            rss.append(a["rss"])
            print(f"  round {r + 1}: 1s: cpu {a['cpu']:.3f} s, {a['polls']} polls, {a['hosts']} hosts, VmRSS "
                  f"{a['rss']} kB, VmHWM {a['hwm']} kB (load1 {a['load']:.2f}); 0s: cpu {b['cpu']:.3f} s, "
                  f"{b['polls']} polls, VmRSS {b['rss']} kB (load1 {b['load']:.2f}); per poll: agent "
                  f"{cost * 1000:.2f} ms CPU, stand-in + moto {peer_cost * 1000:.1f} ms CPU", flush=True)
    print(f"agent CPU per full poll, {instances} instances (ms): {perfkit.summary(per_tick, '%.2f')}")
    print(f"stand-in + moto CPU per poll (ms, the peers' side): {perfkit.summary(per_tick_peers, '%.1f')}")
    print(f"agent VmRSS while polling every second (kB): {perfkit.summary(rss, '%.0f')}")
    return per_tick, rss


# ---- side by side ---------------------------------------------------------------------------------

def time_v(args, env):
    """Runs the command under /usr/bin/time -v; its max RSS (kB), user+sys CPU (s), wall (s), output."""
    out = tempfile.mktemp(prefix="om-time-")
    try:
        p = subprocess.run(["/usr/bin/time", "-v", "-o", out] + args, env=env, capture_output=True, text=True,
                           timeout=600)
        if p.returncode != 0:
            raise RuntimeError(f"{args} failed ({p.returncode}): {p.stderr[-2000:]}")
        with open(out) as f:
            text = f.read()
    finally:
        if os.path.exists(out):
            os.remove(out)

    def field(name):
        return re.search(rf"{re.escape(name)}: (.+)", text).group(1).strip()

    wall = 0.0
    for part in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
        wall = wall * 60 + float(part)
    return {"rss": int(field("Maximum resident set size (kbytes)")),
            "cpu": float(field("User time (seconds)")) + float(field("System time (seconds)")),
            "wall": wall, "stdout": p.stdout}


def aws_cli():
    path = shutil.which("aws")
    if path and "/shims/" in path and shutil.which("pyenv"):
        # Skip pyenv's shell shim: measure the CLI itself.
        p = subprocess.run(["pyenv", "which", "aws"], capture_output=True, text=True)
        if p.returncode == 0 and p.stdout.strip():
            path = p.stdout.strip()
    return path


def compare(runs, instances, loop_polls):
    print(f"\n== the same poll done otherwise, {instances} instances, against the same moto ==", flush=True)
    with perfkit.Peers(instances) as peers:
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        show_env = dict(peers.moto.agent_env(), AWS_DEFAULT_REGION=harness.Moto.REGION)
        env.update(show_env)

        # boto3, one poll per process.
        cmd = [sys.executable, os.path.join(HERE, "boto3_poll.py"), "--cluster", "demo"]
        perfkit.print_command("boto3 one-shot", ["/usr/bin/time", "-v"] + cmd, show_env)
        res = [time_v(cmd, env) for _ in range(runs)]
        print(f"  first run said: {res[0]['stdout'].strip()} ({perfkit.load_text()})")
        print(f"boto3 one-shot poll: max RSS (kB) {perfkit.summary([r['rss'] for r in res], '%.0f')}; "
              f"CPU (ms) {perfkit.summary([r['cpu'] * 1000 for r in res], '%.0f')}; "
              f"wall (ms) {perfkit.summary([r['wall'] * 1000 for r in res], '%.0f')}", flush=True)

        # boto3 as a long-running poller, one poll a second.
        cmd = [sys.executable, os.path.join(HERE, "boto3_poll.py"), "--cluster", "demo", "--polls",
               str(loop_polls), "--interval", "1"]
        perfkit.print_command("boto3 poll loop", ["/usr/bin/time", "-v"] + cmd, show_env)
        r = time_v(cmd, env)
        print(f"boto3 poll loop, {loop_polls} polls 1 s apart: max RSS {r['rss']} kB; "
              f"{r['stdout'].strip().splitlines()[-1]} ({perfkit.load_text()})", flush=True)

        # The aws CLI: three commands per poll.
        cli = aws_cli()
        if not cli:
            print("aws CLI: not installed, not measured")
            return
        version = subprocess.run([cli, "--version"], capture_output=True, text=True)
        print(f"  aws CLI: {cli}: {(version.stdout or version.stderr).strip()}")
        arn = peers.arn
        commands = [
            [cli, "rds", "describe-db-clusters", "--db-cluster-identifier", "demo"],
            [cli, "rds", "describe-db-instances", "--filters", "Name=db-cluster-id,Values=demo"],
            [cli, "rds", "list-tags-for-resource", "--resource-name", arn],
        ]
        for c in commands:
            c += ["--endpoint-url", peers.moto.url, "--output", "json"]
            perfkit.print_command("aws CLI", ["/usr/bin/time", "-v"] + c, show_env)
        totals = []
        for _ in range(runs):
            parts = [time_v(c, env) for c in commands]
            totals.append({"rss": max(p["rss"] for p in parts), "cpu": sum(p["cpu"] for p in parts),
                           "wall": sum(p["wall"] for p in parts)})
        print(f"aws CLI poll (3 commands): max RSS (kB) {perfkit.summary([t['rss'] for t in totals], '%.0f')}; "
              f"CPU (ms) {perfkit.summary([t['cpu'] * 1000 for t in totals], '%.0f')}; "
              f"wall (ms) {perfkit.summary([t['wall'] * 1000 for t in totals], '%.0f')} ({perfkit.load_text()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--startup", action="store_true")
    ap.add_argument("--exit", action="store_true")
    ap.add_argument("--idle", action="store_true")
    ap.add_argument("--tick", action="store_true")
    ap.add_argument("--compare", action="store_true")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--binary", help="the agent binary (default: OM_BINARY or the build/ tree's)")
    ap.add_argument("--runs", type=int, default=7, help="runs of the start-up/exit and one-shot measurements")
    ap.add_argument("--instances", type=int, default=3, help="instances of the cluster for start-up, exit, idle")
    ap.add_argument("--idle-seconds", type=float, default=300)
    ap.add_argument("--tick-instances", type=int, default=16)
    ap.add_argument("--tick-seconds", type=float, default=60)
    ap.add_argument("--tick-rounds", type=int, default=3)
    ap.add_argument("--loop-polls", type=int, default=60, help="polls of the boto3 poll loop")
    args = ap.parse_args()
    if args.binary:
        os.environ["OM_BINARY"] = os.path.abspath(args.binary)
    if args.all:
        args.startup = args.exit = args.idle = args.tick = args.compare = True
    if not (args.startup or args.exit or args.idle or args.tick or args.compare):
        ap.error("choose at least one of --startup --exit --idle --tick --compare --all")

    binary = harness.binary()
    print(f"binary: {binary}")
    print(f"machine: {os.cpu_count()} CPUs, {perfkit.load_text()}; {sys.argv[0]} {' '.join(sys.argv[1:])}")
    if args.startup or args.exit:
        lifecycle(args.runs, args.startup, args.exit, args.instances)
    if args.tick:
        tick(args.tick_rounds, args.tick_seconds, args.tick_instances)
    if args.compare:
        compare(args.runs, args.tick_instances, args.loop_polls)
    if args.idle:
        idle(args.idle_seconds, args.instances)


if __name__ == "__main__":
    main()
