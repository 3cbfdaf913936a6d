"""The agent's log file rotated by size while the agent runs. The stand-in service answers every
host registration with refusals whose descriptions are about 260 KB long; the agent logs each one,
so with one poll a second and --log-max-size=1 the log rotates every second or two, and
--log-max-backups=2 keeps two backups. Three such lines fit in the 1,000,000 bytes of one "MB",
four would fit in 1,048,576."""

import os
import re
import signal
import unittest

from harness import AgentTestCase, standard_seed

NAME = "om-docdb-control"
LINE_HEAD = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[A-Z]+\] ")
MAX_SIZE = 1_000_000


class LogFileTest(AgentTestCase):

    def test_rotation_by_size_keeps_the_newest_backups(self):
        moto = self.start_moto()
        arn = moto.create_cluster("demo", instances=3)
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, arn))
        refusal = {"statusCode": 409, "description": "r" * 260_000}
        standin.control("POST", "/_control/fault", {"method": "PUT", "path_regex": r"^/hosts\?multi=true$",
                                                    "status": 200,
                                                    "body": {"data": [{}, {}, {}], "results": [refusal] * 3}})
        agent = self.start_agent(["--log-max-size=1", "--log-max-backups=2"], env=moto.agent_env(),
                                 standin=standin, poll="1s")
        live = f"{NAME}_{self.CLUSTER_HOST}.log"
        backup_name = re.compile(re.escape(live) + r"\.(\d{8})\.(\d{4})(?:\.(\d+))?$")
        seen = set()
        violations = []

        def look():
            files = {}
            for name in os.listdir(agent.dir):
                try:
                    files[name] = os.path.getsize(os.path.join(agent.dir, name))
                except FileNotFoundError:
                    pass  # removed between listing and looking
            backups = [n for n in files if n.startswith(live + ".")]
            seen.update(backups)
            if len(backups) > 2:
                violations.append(f"{len(backups)} backups: {sorted(backups)}")
            violations.extend(f"{n} has {size} bytes" for n, size in files.items()
                              if n.startswith(live) and size > MAX_SIZE)
            return len(seen) >= 4

        self.wait_for(look, 90, "four rotations")
        agent.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(agent), 0)
        look()
        self.assertEqual(violations, [])
        for name in seen:
            self.assertRegex(name, backup_name)

        # The two kept are the newest ones; any other was made earlier and is gone.
        def order(name):
            day, minute, index = backup_name.match(name).groups()
            return day, minute, int(index or 0)

        backups = sorted((n for n in os.listdir(agent.dir) if n.startswith(live + ".")), key=order)
        self.assertEqual(backups, sorted(seen, key=order)[-2:])
        for name in backups:
            with open(os.path.join(agent.dir, name), "rb") as f:
                text = f.read().decode("utf-8", "replace")
            # Whole lines only: rotation happens between two lines.
            self.assertRegex(text, LINE_HEAD)
            self.assertTrue(text.endswith("\n"))
            self.assertIn("Error registering host ", text)
        self.assertIn("exiting on interrupt [event:sent] [extra:clean]", agent.log_file(self.CLUSTER_HOST))
        # Each refused registration is also reported to the service as an event.
        refused = [e for e in standin.state()["events"] if e["type"] == "Host Registration"]
        self.assertTrue(refused)
        self.assertEqual({(e["host"], e["level"], e["message"]) for e in refused},
                         {(self.CLUSTER_HOST, "warn", "Registration failed for 3 out of 3 host(s)")})


if __name__ == "__main__":
    unittest.main()
