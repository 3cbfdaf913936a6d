"""Shared pieces of the whole-process measurements in this folder (footprint.py, soak.py): the local
peers (stand-in service, moto's server with a sample cluster, a UDP listener in the aggregator's
place, all on 127.0.0.1 from test/e2e/harness.py), readings of /proc for one process, and small
statistics. Nothing here asserts a time: the scripts print figures for the docs."""

import contextlib
import os
import shlex
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "e2e"))
import harness  # noqa: E402

TOKEN = "perf-token-7e1b"
CLUSTER_HOST = 5200
PARENT_HOST = 5100
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Values printed in place of the throw-away credentials of the local peers.
_MASKED = {harness.Moto.SECRET_KEY: "<moto-test-secret>", TOKEN: "<stand-in-token>"}


# ---- /proc ----------------------------------------------------------------------------------------

def cpu_seconds(pid):
    """utime + stime of the process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3 of stat(5)); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu(pid):
    """utime + stime of each thread of the process, in seconds, by thread ID."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[int(tid)] = cpu_seconds(f"{pid}/task/{tid}")
        except OSError:
            pass  # the thread ended meanwhile
    return out


def thread_switches(pid, kinds=("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
    """Context switches of each thread of the process (voluntary + involuntary, or the `kinds`
    given), by thread ID: a thread that sleeps and is woken counts one voluntary switch per
    wake-up; an involuntary one is a preemption by other work, which grows with the load."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        n = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(kinds):
                        n += int(line.split(":")[1])
        except OSError:
            continue  # the thread ended meanwhile
        out[int(tid)] = n
    return out


def status(pid):
    """VmRSS and VmHWM in KiB and Threads from /proc/PID/status."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
            elif key == "Threads":
                out[key] = int(value)
    return out


def rollup(pid):
    """Rss, Pss, Uss and Anonymous (heap, stacks) in KiB from /proc/PID/smaps_rollup, which walks the page
    tables: exact, where VmRSS in /proc/PID/status may lag by a few pages per CPU."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty"):
                out[key] = int(value.split()[0])
    # USS: the pages no other process maps. With one agent running, the program's own code counts
    # here too; agents running side by side share it.
    out["Uss"] = out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)
    return out


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def loadavg():
    with open("/proc/loadavg") as f:
        return tuple(float(x) for x in f.read().split()[:3])


def load_text():
    return "load %.2f %.2f %.2f" % loadavg()


# ---- statistics -----------------------------------------------------------------------------------

def summary(values, fmt="%.3f"):
    """'median M (min A, max B, n N)' of the values."""
    if not values:
        return "no values"
    return (f"median {fmt % statistics.median(values)} (min {fmt % min(values)}, "
            f"max {fmt % max(values)}, n {len(values)})")


def linear_slope(xs, ys):
    """Least-squares slope of ys over xs (0 for fewer than two distinct xs)."""
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return 0.0
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


# ---- command lines --------------------------------------------------------------------------------

def command_line(args, env=None):
    """The command as a shell line, with the throw-away credentials of the local peers masked."""
    words = [f"{k}={v}" for k, v in sorted((env or {}).items())] + list(args)
    text = " ".join(shlex.quote(w) for w in words)
    for secret, shown in _MASKED.items():
        text = text.replace(secret, shown)
    return text


def print_command(label, args, env=None):
    print(f"  $ [{label}] {command_line(args, env)}", flush=True)


# ---- peers and the agent --------------------------------------------------------------------------

class Peers:
    """moto with a cluster of `instances` instances named demo-0..., the stand-in service seeded with
    the cluster host whose credentials hold the cluster's ARN, and a UDP listener."""

    def __init__(self, instances=3, verbose=True):
        self._stack = contextlib.ExitStack()
        try:
            self.moto = self._stack.enter_context(harness.Moto())
            self.udp = self._stack.enter_context(harness.UdpListener())
            self.arn = self.moto.create_cluster("demo", instances=instances)
            self.seed = harness.standard_seed(CLUSTER_HOST, PARENT_HOST, self.arn)
            self.standin = self._stack.enter_context(harness.Standin(TOKEN, self.seed))
        except BaseException:
            self.close()
            raise
        if verbose:
            print(f"peers: moto {self.moto.url} (cluster demo, {instances} instances), "
                  f"stand-in {self.standin.url}, aggregator listener udp/127.0.0.1:{self.udp.port}")
            print_command("moto", self.moto.proc.args)
            print_command("stand-in", self.standin.proc.args)

    def agent_args(self, poll, extra=()):
        """The agent's options; poll None leaves the poll interval at its default."""
        args = [f"--api-uri={self.standin.url}/api", f"--api-token={TOKEN}", f"--host-id={CLUSTER_HOST}",
                f"--aggr-uri=127.0.0.1:{self.udp.port}"]
        if poll is not None:
            args.append(f"--poll-interval={poll}")
        return args + list(extra)

    def start_agent(self, poll, extra=(), show=True):
        """The release binary (OM_BINARY or build/...) with its files in a temporary directory."""
        agent = harness.Agent(self.agent_args(poll, extra), env_extra=self.moto.agent_env())
        if show:
            print_command("agent", agent.proc.args, self.moto.agent_env())
        return agent

    def reset_service(self):
        """The stand-in back to its seed: hosts, check-ins and received requests forgotten."""
        self.standin.control("POST", "/_control/reset")

    def close(self):
        self._stack.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop_agent(agent):
    agent.stop()
    agent.remove_files()


def count_requests(standin, method, resource_regex):
    return len(standin.requests(method, resource_regex))


def wait_for(pred, timeout, interval=0.025, what="condition"):
    return harness.wait_until(pred, timeout, interval=interval, what=what)


def now():
    return time.monotonic()
