#!/usr/bin/env python3
"""What one poll of a DocumentDB cluster costs when a user scripts it with boto3: describe the
cluster, describe its instances, list the cluster's tags. Run under /usr/bin/time -v by
footprint.py --compare. Credentials, region and endpoint come from the usual AWS_* variables.

With --polls N (and --interval S) it polls N times in one process, like a long-running poller, and
prints its own CPU and wall time per poll after the first one (client creation excluded)."""

import argparse
import resource
import time

import boto3


def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def poll(rds, cluster):
    c = rds.describe_db_clusters(DBClusterIdentifier=cluster)["DBClusters"][0]
    instances = rds.describe_db_instances(Filters=[{"Name": "db-cluster-id", "Values": [cluster]}])["DBInstances"]
    tags = rds.list_tags_for_resource(ResourceName=c["DBClusterArn"])["TagList"]
    return len(instances), len(tags)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cluster", default="demo")
    ap.add_argument("--polls", type=int, default=1)
    ap.add_argument("--interval", type=float, default=0)
    args = ap.parse_args()

    rds = boto3.client("rds")
    n, t = poll(rds, args.cluster)
    print(f"first poll: {n} instances, {t} tags")
    if args.polls > 1:
        c0, w0 = cpu(), time.monotonic()
        busy = 0.0
        for _ in range(args.polls - 1):
            if args.interval:
                time.sleep(args.interval)
            s = time.monotonic()
            poll(rds, args.cluster)
            busy += time.monotonic() - s
        polls = args.polls - 1
        print(f"steady polls: {polls}; cpu per poll {(cpu() - c0) / polls * 1000:.1f} ms; "
              f"wall per poll {busy / polls * 1000:.1f} ms; elapsed {time.monotonic() - w0:.1f} s")


if __name__ == "__main__":
    main()
