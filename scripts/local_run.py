#!/usr/bin/env python3
"""Runs the agent against local stand-ins for about a minute and prints what it did.

Starts the stand-in Ombrix service (seeded with a cluster host whose credentials hold the ARN of a
sample cluster), moto's AWS server with that cluster (three instances, two tags) and a UDP listener
in the aggregator's place; runs the agent with a 10-second poll; deletes one instance half-way and
changes the cluster's shared password; then stops the agent with an interrupt and summarises."""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "test", "e2e"))
import harness  # noqa: E402

TOKEN = "local-run-token"
CLUSTER_HOST = 1001
PARENT_HOST = 1000


def mask(value):
    return value[:1] + "*" * max(len(value) - 1, 3) if value else value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=75, help="how long the agent runs (tags are synced once a minute)")
    args = ap.parse_args()

    with harness.Moto() as moto, harness.UdpListener() as udp:
        arn = moto.create_cluster("demo", instances=3)
        seed = harness.standard_seed(CLUSTER_HOST, PARENT_HOST, arn)
        with harness.Standin(TOKEN, seed) as standin:
            agent_args = [f"--api-uri={standin.url}/api", f"--api-token={TOKEN}", f"--host-id={CLUSTER_HOST}",
                          f"--aggr-uri=127.0.0.1:{udp.port}", "--poll-interval=10s", "--enable-cloud-tags",
                          "--log-level=4"]
            print(f"stand-in service on {standin.url}, moto on {moto.url}, aggregator listener on udp/{udp.port}")
            print(f"cluster {arn} with instances demo-0, demo-1, demo-2")
            print(f"running om-docdb-control for {args.seconds:.0f} seconds ...", flush=True)
            agent = harness.Agent(agent_args, env_extra=moto.agent_env())
            half = args.seconds / 2
            time.sleep(half)
            print("... deleting instance demo-2 in AWS and changing the cluster's shared password", flush=True)
            moto.delete_instance("demo-2")
            creds = dict(seed["credentials"][str(CLUSTER_HOST)]["docdb"])
            creds["pass"] = "rotated-pass"
            standin.control("PUT", f"/_control/credentials/{CLUSTER_HOST}?type=docdb", creds)
            time.sleep(args.seconds - half)
            agent.signal(signal.SIGINT)
            try:
                status = agent.wait(15)
            except Exception:
                status = "did not exit"
            summarise(standin.state(), udp, agent, status)


def summarise(state, udp, agent, status):
    print("\n==== what the agent did ====")
    hosts = state.get("hosts", [])
    instance_hosts = [h for h in hosts if h.get("type") == "docdb"]
    print(f"\nInstance hosts at the service ({len(instance_hosts)}):")
    for h in instance_hosts:
        gone = " (deleted)" if h.get("deleted") else ""
        agents = ", ".join(a.get("agent", "?") for a in state.get("agents", {}).get(str(h.get("id")), []) or [])
        print(f"  id {h.get('id')} {h.get('name')}{gone}: {h.get('description')}; agents: {agents}")
        creds = state.get("credentials", {}).get(str(h.get("id")), {}).get("docdb", {})
        shown = {k: (mask(v) if k in ("pass", "sslKey") else v) for k, v in sorted(creds.items())}
        print(f"      credentials: {shown}")
    variables = state.get("variables", {})
    for host, vars_ in variables.items():
        print(f"\nVariables of host {host} ({len(vars_)}):")
        for k in sorted(vars_):
            print(f"  {k} = {vars_[k]}")
    for host, tags in state.get("tags", {}).items():
        print(f"\nTags of host {host}: {tags}")
    events = state.get("events", [])
    print(f"\nEvents ({len(events)}):")
    for e in events:
        print(f"  [{e.get('level')}] {e.get('type')}: {e.get('message')}")
    checkins = state.get("checkins", [])
    print(f"\nCheck-ins: {len(checkins)}")
    if checkins:
        last = checkins[-1].get("status", {})
        for t in sorted(last.get("tasks") or [], key=lambda t: t.get("name", "")):
            print(f"  {t.get('name'):32s} {t.get('status')} {t.get('event') or ''}")
    names = sorted({m[0] for m in udp.metrics()})
    print(f"\nMetric names received by the aggregator listener ({len(names)}):")
    for n in names:
        print(f"  {n}")
    print(f"\nAgent exit status: {status}")
    log = agent.log_file(CLUSTER_HOST).splitlines()
    print(f"\nLast lines of the agent's log ({agent.dir}):")
    for line in log[-15:]:
        print("  " + line)
    out = agent.output().strip()
    if out:
        print("\nAgent's standard error:")
        for line in out.splitlines()[-10:]:
            print("  " + line)


if __name__ == "__main__":
    main()
