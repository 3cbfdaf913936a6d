"""What the agent reports besides hosts: the cluster's settings as "docdb." host variables and its
AWS tags as host tags at the stand-in service, then the check-in of the following minute with the
health of every task (tags are synced and check-ins sent once a minute, so that test runs for one
to two minutes); and the agent's own metrics at a UDP listener in the aggregator's place, in the
binary and the plain protocol."""

import datetime
import time
import unittest

from harness import AgentTestCase, standard_seed

NAME = "om-docdb-control"
PREFIX = "agents.om_docdb_control."


def rfc3339(value):
    if value is None:
        return "0001-01-01T00:00:00Z"
    return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def expected_variables(cluster):
    """The variables for a DescribeDBClusters record as botocore reads it."""
    out = {}
    for key in ["DBClusterArn", "DBClusterIdentifier", "DBClusterParameterGroup", "DBSubnetGroup",
                "DbClusterResourceId", "Endpoint", "Engine", "EngineVersion", "HostedZoneId", "MasterUsername",
                "ReaderEndpoint", "Status"]:
        out["docdb." + key] = cluster.get(key, "")
    for key in ["BackupRetentionPeriod", "Port"]:
        out["docdb." + key] = str(cluster.get(key, 0))
    for key in ["DeletionProtection", "MultiAZ", "StorageEncrypted"]:
        out["docdb." + key] = "true" if cluster.get(key) else "false"
    for key in ["ClusterCreateTime", "LatestRestorableTime"]:
        out["docdb." + key] = rfc3339(cluster.get(key))
    members = cluster.get("DBClusterMembers", [])
    out["docdb.DBClusterMembers"] = ", ".join(m["DBInstanceIdentifier"] for m in members)
    writers = [m["DBInstanceIdentifier"] for m in members if m.get("IsClusterWriter")]
    if writers:
        out["docdb.DBClusterWriter"] = writers[-1]
    return out


class ReportsTest(AgentTestCase):

    maxDiff = None

    def test_cluster_variables_tags_and_task_health(self):
        moto = self.start_moto()
        tags = [{"Key": "team", "Value": "data"}, {"Key": "env", "Value": "prod"},
                {"Key": "Name", "Value": "prod-db"}, {"Key": "cost center", "Value": "42"}]
        arn = moto.create_cluster("demo", instances=2, tags=tags)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        agent = self.start_agent(["--enable-cloud-tags"], env=moto.agent_env(), standin=standin, poll="10s")

        # Variables go out about 5 seconds after the first poll.
        self.wait_for(lambda: standin.state()["variable_reports"], 40, "a variable report")
        cluster = moto.rds().describe_db_clusters(DBClusterIdentifier="demo")["DBClusters"][0]
        want = expected_variables(cluster)
        self.assertIn("docdb.DBClusterWriter", want, "moto names no writer")
        self.assertEqual(want["docdb.DBClusterMembers"].count(","), 1)
        first = standin.state()["variable_reports"][0]
        self.assertEqual(first["host"], self.CLUSTER_HOST)
        # moto gives the time of the request as the latest restorable time: earlier when the agent asked.
        got = dict(first["variables"])
        restorable = got.pop("docdb.LatestRestorableTime", "")
        self.assertRegex(restorable, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertLessEqual(restorable, want.pop("docdb.LatestRestorableTime"))
        self.assertEqual(got, want)
        self.assertEqual(want["docdb.DBClusterArn"], arn)

        # The first tag sync comes a minute after start; tags that don't fit the pattern are skipped.
        self.wait_for(lambda: standin.state()["tag_reports"], 90, "a tag report")
        reports = standin.state()["tag_reports"]
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0]["host"], self.CLUSTER_HOST)
        payload = reports[0]["payload"]
        self.assertEqual(sorted((t["key"], t["value"]) for t in payload["additions"]),
                         [("Name", "prod-db"), ("env", "prod"), ("team", "data")])
        self.assertIsNone(payload["removals"])
        self.assertEqual(standin.state()["tags"][str(self.CLUSTER_HOST)], {"Name": "prod-db", "env": "prod", "team": "data"})
        log = self.log(agent)
        self.assertRegex(log, r"\[WARN\] pid\[\d+\] tag cost center=42 skipped\n")
        self.assertIn("Total tag(s) skipped: 1\n", log)
        self.assertIn("updated tags to [", log)

        # The check-in of the minute after the loop's first one carries every task's health.
        def checkins():
            return [c["status"] for c in standin.state()["checkins"]]

        base = (checkins()[1]["ts"] // 60 + 1) * 60
        self.wait_for(lambda: len(checkins()) >= 3, max(base + 60 - time.time(), 0) + 20, "the next minute's check-in")
        third = checkins()[2]
        self.assertTrue(base <= third["ts"] < base + 60, (base, third["ts"]))
        self.assertEqual({t["name"]: t["status"] for t in third["tasks"]},
                         {"MonitorDocumentDBCluster": "OK", "SendVarsToAPI": "OK", "GetApiTraffic": "OK",
                          "SendEvents": "Started", "aggregator.SendToAggregator": "Started",
                          "sys.GetMissedMultiticks": "Started"})

    def test_self_metrics(self):
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, "arn:aws:rds:us-east-1:1:cluster:x"))
        for binary in ["true", "false"]:
            with self.subTest(aggr_bin_proto=binary):
                udp = self.start_udp()
                agent = self.start_agent([f"--aggr-bin-proto={binary}"], standin=standin, udp=udp, poll="0s")
                names = {PREFIX + "api.total.req_count": "d", PREFIX + "dropped_ticks": "c",
                         PREFIX + "metrics_sent.count": "c"}

                def seen():
                    got = {}
                    for name, value, typ in udp.metrics():
                        got.setdefault(name, []).append((float(value), typ))
                    return got if all(n in got for n in names) and len(got[PREFIX + "api.total.req_count"]) >= 3 else None

                got = self.wait_for(seen, 30, "the self-metrics")
                for name, typ in names.items():
                    self.assertEqual({t for _, t in got[name]}, {typ}, name)
                # The running request total: the configuration fetch and report, the check-in and
                # the start-up event at least, never going down.
                requests = [v for v, _ in got[PREFIX + "api.total.req_count"]]
                self.assertGreaterEqual(requests[-1], 4)
                self.assertEqual(requests, sorted(requests))
                self.assertTrue(all(v >= 1 and v == int(v) for v, _ in got[PREFIX + "metrics_sent.count"]))
                self.assertTrue(all(name.startswith("agents.") for name in got))
                agent.stop()


if __name__ == "__main__":
    unittest.main()
