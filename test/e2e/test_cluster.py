"""The cluster monitor through the whole agent: the instances of a cluster in moto's server become
"docdb" hosts at the stand-in service with their two agents, vanished ones are deleted and new ones
added at later polls, the cluster's shared login settings follow it to every instance host, and a
change of the cluster's status becomes an event. Polls every 3 seconds."""

import signal
import unittest

from harness import AgentTestCase, instance_uuid, standard_seed

NAME = "om-docdb-control"


class ClusterTest(AgentTestCase):

    def setUp(self):
        self.moto = self.start_moto()

    def start(self, instances, creds=None, extra_hosts=()):
        self.arn = self.moto.create_cluster("demo", instances=instances)
        seed = standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, self.arn, creds)
        # The instance hosts take the OS and architecture of the agent's host, not the cluster host's.
        seed["hosts"][0].update(os="windows", arch="arm64")
        seed["hosts"].extend(extra_hosts)
        self.standin = self.start_standin(seed)
        self.agent = self.start_agent([], env=self.moto.agent_env(), standin=self.standin)
        return self.standin

    def instance_hosts(self, live_only=True):
        hosts = [h for h in self.standin.state()["hosts"] if h["type"] == "docdb"]
        return {h["name"]: h for h in hosts if not (live_only and h["deleted"])}

    def wait_hosts(self, names, what):
        self.wait_for(lambda: set(self.instance_hosts()) == set(names), 40, what)
        return self.instance_hosts()

    def registrations(self):
        return [r["json"] for r in self.standin.requests("PUT", r"^/hosts\?multi=true$")]

    def deleted(self):
        return [d["resource"] for d in self.standin.requests("DELETE")]

    def test_instances_registered_removed_and_added(self):
        # Under the cluster host already: a host whose instance no longer exists, and a host of
        # another type, which the agent leaves alone.
        stale = {"id": 4290, "uuid": "stale-instance", "name": "gone-0", "type": "docdb",
                 "parent": self.PARENT_HOST, "cluster": self.CLUSTER_HOST}
        other = {"id": 4291, "uuid": "side-mongo", "name": "side", "type": "mongo",
                 "parent": self.PARENT_HOST, "cluster": self.CLUSTER_HOST}
        self.start(instances=3, extra_hosts=[stale, other])
        hosts = self.wait_hosts(["demo-0", "demo-1", "demo-2"], "three instance hosts, the stale one deleted")
        state = self.standin.state()
        for inst in self.moto.instances("demo"):
            name = inst["DBInstanceIdentifier"]
            binding = f'{inst["Endpoint"]["Address"]}:{inst["Endpoint"]["Port"]}'
            with self.subTest(instance=name):
                h = hosts[name]
                self.assertEqual(
                    (h["uuid"], h["type"], h["description"], h["parent"], h["cluster"], h["os"], h["arch"],
                     h.get("options")),
                    (instance_uuid(self.CLUSTER_HOST, inst["DBInstanceArn"]), "docdb",
                     f"DocumentDB instance listening on {binding}", self.PARENT_HOST, self.CLUSTER_HOST,
                     "windows", "arm64", {"query-capture": "sniff"}))
                agents = state["agents"][str(h["id"])]
                self.assertEqual([(a["agent"], a.get("config")) for a in agents],
                                 [("om-docdb-query", {"binding": binding}),
                                  ("om-docdb-metrics", {"binding": binding})])
                # The shared keys the cluster host holds, and where to connect; never the ARN.
                self.assertEqual(state["credentials"][str(h["id"])]["docdb"],
                                 {"host": inst["Endpoint"]["Address"], "port": str(inst["Endpoint"]["Port"]),
                                  "user": "monitor", "pass": "s3cret-pass", "sslEnabled": "true"})
        regs = self.registrations()
        self.assertEqual(len(regs), 1)
        self.assertEqual(regs[0]["parent"], self.PARENT_HOST)
        self.assertEqual(sorted(item["host"]["name"] for item in regs[0]["data"]), ["demo-0", "demo-1", "demo-2"])
        self.assertEqual(self.deleted(), ["/hosts/4290"])

        # An instance gone from AWS: its host is deleted at a later poll, the others stay.
        self.moto.delete_instance("demo-1")
        self.wait_for(lambda: self.instance_hosts(live_only=False)["demo-1"]["deleted"] != 0, 30,
                      "the host of demo-1 deleted")
        self.assertEqual(self.deleted(), ["/hosts/4290", f'/hosts/{hosts["demo-1"]["id"]}'])
        self.assertEqual(set(self.instance_hosts()), {"demo-0", "demo-2"})
        self.assertEqual(len(self.registrations()), 1, "polls without a new instance registered again")

        # The same instance made again, and a new one: both registered together with the known
        # hosts, which keep their IDs; the deleted host comes back under its old ID.
        self.moto.add_instance("demo", "demo-1")
        self.moto.add_instance("demo", "demo-3")
        after = self.wait_hosts(["demo-0", "demo-1", "demo-2", "demo-3"], "the hosts of demo-1 and demo-3")
        for name in ["demo-0", "demo-1", "demo-2"]:
            self.assertEqual(after[name]["id"], hosts[name]["id"])
        regs = self.registrations()
        self.assertEqual(len(regs), 2)
        sent = {item["host"]["name"]: item for item in regs[1]["data"]}
        self.assertEqual(set(sent), {"demo-0", "demo-1", "demo-2", "demo-3"})
        self.assertEqual(sent["demo-0"]["host"]["id"], hosts["demo-0"]["id"])
        self.assertFalse(sent["demo-0"]["agents"])
        for name in ["demo-1", "demo-3"]:
            self.assertEqual(sent[name]["host"]["id"], 0)
            self.assertEqual([a["agent"] for a in sent[name]["agents"]], ["om-docdb-query", "om-docdb-metrics"])
        self.assertEqual(len(self.deleted()), 2)
        log = self.log(self.agent)
        self.assertIn("Registration successful for 4 host(s)", log)
        self.assertIn(f'Host {hosts["demo-0"]["uuid"]} already known with id {hosts["demo-0"]["id"]}', log)
        self.assertIn("Unexpected host type mongo for host side(side-mongo)", log)
        self.assertEqual(next(h for h in self.standin.state()["hosts"] if h["id"] == 4291)["deleted"], 0)

    def test_shared_credentials_follow_the_cluster(self):
        self.start(instances=2, creds={"user": "monitor", "pass": "first-pass", "sslEnabled": "true"})
        hosts = self.wait_hosts(["demo-0", "demo-1"], "two instance hosts")
        self.standin.control("DELETE", "/_control/received")
        self.standin.control("POST", "/_control/fault", {"method": "PUT", "path_regex": r"/credentials\?type=docdb$",
                                                         "count": 1, "status": 500, "body": {"error": "busy"}})
        # Changed password, new key, one key dropped: every instance host follows, keeping its
        # own host and port, also when the service refuses the first write.
        new = {"arn": self.arn, "user": "monitor", "pass": "rotated-pass-7", "sslKey": "key-material-9"}
        self.standin.set_credentials(self.CLUSTER_HOST, new)
        want = {}
        for name, h in hosts.items():
            before = self.standin.credentials(h["id"])
            want[h["id"]] = {"host": before["host"], "port": before["port"], "user": "monitor",
                             "pass": "rotated-pass-7", "sslKey": "key-material-9"}
        self.wait_for(lambda: all(self.standin.credentials(i) == c for i, c in want.items()), 30,
                      "the shared credentials copied")
        writes = self.standin.requests("PUT", r"/credentials\?type=docdb$")
        # The first write was refused; the next poll wrote every host (the refused one included).
        self.assertEqual(len(writes), len(want) + 1)
        self.assertEqual(sorted(w["resource"] for w in writes[1:]),
                         sorted(f"/hosts/{i}/credentials" for i in want))
        self.assertEqual(self.standin.credentials(self.CLUSTER_HOST), new)
        log = self.log(self.agent)
        self.assertRegex(log, r"\[WARN\] pid\[\d+\] Failed setting credentials for host demo-\d\([0-9a-f]{32}\): ")
        self.assertIn("Successfully updated common credentials for host demo-0(", log)
        for secret in ["first-pass", "rotated-pass-7", "key-material-9"]:
            self.assertNotIn(secret, log)

        # Later polls with the same settings write nothing more (a poll's writes come before the
        # next poll's first read, so two more reads cover one whole poll).
        polls = len(self.standin.requests("GET", rf"^/hosts/{self.CLUSTER_HOST}/credentials"))
        self.wait_for(lambda: len(self.standin.requests("GET", rf"^/hosts/{self.CLUSTER_HOST}/credentials"))
                      >= polls + 2, 20, "two more polls")
        self.assertEqual(len(self.standin.requests("PUT", r"/credentials\?type=docdb$")), len(writes))

    def test_cluster_found_in_the_region_of_its_arn(self):
        # The agent's own region is us-east-1; the ARN decides where the cluster is looked for.
        west_arn = self.moto.create_cluster("west", instances=1, region="us-west-2")
        east_arn = self.moto.create_cluster("east", instances=1)
        seed = standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, west_arn)
        self.standin = self.start_standin(seed)
        self.agent = self.start_agent([], env=self.moto.agent_env(), standin=self.standin)
        west = self.wait_hosts(["west-0"], "the host of the us-west-2 instance")["west-0"]
        west_instance = self.moto.instances("west", region="us-west-2")[0]
        self.assertEqual(west["uuid"], instance_uuid(self.CLUSTER_HOST, west_instance["DBInstanceArn"]))
        self.assertIn(".us-west-2.", west["description"])

        # The cluster host now names a cluster in another region: its instance replaces the old one.
        creds = dict(seed["credentials"][str(self.CLUSTER_HOST)]["docdb"], arn=east_arn)
        self.standin.set_credentials(self.CLUSTER_HOST, creds)
        east = self.wait_hosts(["east-0"], "the host of the us-east-1 instance")["east-0"]
        self.assertIn(".us-east-1.", east["description"])
        self.assertEqual(self.deleted(), [f'/hosts/{west["id"]}'])
        self.assertIsNone(self.agent.proc.poll())

    def test_cluster_status_change_event(self):
        self.start(instances=1)
        self.wait_hosts(["demo-0"], "the instance host")

        def status_events():
            return [e for e in self.standin.state()["events"] if e["type"] == "DocumentDB cluster status changed"]

        self.assertEqual(status_events(), [], "an event for the first poll")
        rds = self.moto.rds()
        rds.stop_db_cluster(DBClusterIdentifier="demo")
        self.wait_for(lambda: len(status_events()) == 1, 30, "the event for the stop")
        rds.start_db_cluster(DBClusterIdentifier="demo")
        self.wait_for(lambda: len(status_events()) == 2, 30, "the event for the start")
        events = status_events()
        self.assertEqual([(e["host"], e["level"], e["group"], e["message"]) for e in events],
                         [(self.CLUSTER_HOST, "info", "system", "Cluster status changed from available to stopped"),
                          (self.CLUSTER_HOST, "info", "system", "Cluster status changed from stopped to available")])
        self.assertNotEqual(events[0]["uuid"], events[1]["uuid"])
        self.assertLessEqual(events[0]["start"], events[1]["start"])
        log = self.log(self.agent)
        self.assertRegex(log, r"\[INFO\] pid\[\d+\] Cluster status changed from available to stopped\n")
        self.assertRegex(log, r"created event [0-9a-f]{32}/\d+ \(DocumentDB cluster status changed\)")
        self.agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(self.agent), 0)


if __name__ == "__main__":
    unittest.main()
