"""Hostile peers on the network side: replies no sound server sends, from the stand-in service
(hostile faults) and from the AWS endpoint (the fault proxy in front of moto). A header field longer
than an HTTP client may hold, a gzip bomb and an endless body each fail the one request with an
error that says why, the agent stays up and its next poll works; an API token too long to send ends
start-up with a clear fatal line, never a panic, and without the token in any output."""

import re
import signal
import time
import unittest

from awsfault import FaultProxy
from harness import AgentTestCase, instance_uuid, standard_seed

CLUSTER = 4200
PARENT = 4100
LIST = r"^/hosts\?host=%28%5E{h}\+".format(h=CLUSTER)  # the instance hosts under the cluster host
BODY_LIMIT = 8 << 20
FIELD_LIMIT = 65533


def warn(text):
    return r"\[WARN\] pid\[\d+\] " + text


class HostileServiceTest(AgentTestCase):

    def setUp(self):
        self.moto = self.start_moto()
        self.arn = self.moto.create_cluster("demo", instances=1)
        self.standin = self.start_standin(standard_seed(CLUSTER, PARENT, self.arn))

    def instance_hosts(self):
        return {h["uuid"] for h in self.standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]}

    def test_each_hostile_reply_fails_one_poll_and_the_next_works(self):
        agent = self.start_agent([], env=self.moto.agent_env(), standin=self.standin, poll="1s")
        self.wait_for(lambda: len(self.instance_hosts()) == 1, 30, "the first poll")
        # (mode, size, the error of the failed listing)
        cases = [
            ("big_header", 70000,
             rf"net/http: the reply has a header field longer than {FIELD_LIMIT} bytes"),
            ("big_header", FIELD_LIMIT + 1,
             rf"net/http: the reply has a header field longer than {FIELD_LIMIT} bytes"),
            ("gzip_bomb", 64 << 20, rf"gzip: body decompresses to more than {BODY_LIMIT} bytes"),
            ("endless_body", None, rf"reply body too large: more than {BODY_LIMIT} bytes"),
        ]
        for n, (mode, size, error) in enumerate(cases):
            with self.subTest(mode=mode, size=size):
                mark = len(agent.log_file(CLUSTER))
                fault = {"path_regex": LIST, "method": "GET", "count": 1, "hostile": mode}
                if size is not None:
                    fault["size"] = size
                self.standin.control("POST", "/_control/fault", fault)
                line = warn(rf"Failed to fetch hosts for cluster {CLUSTER}: Get \"[^\"]+\": " + error)
                self.wait_for(lambda: re.search(line, agent.log_file(CLUSTER)[mark:]), 60, f"the error of {mode}")
                # The next poll works: a new instance gets its host.
                name = f"demo-new-{n}"
                self.moto.add_instance("demo", name)
                arn = next(i["DBInstanceArn"] for i in self.moto.instances("demo")
                           if i["DBInstanceIdentifier"] == name)
                self.wait_for(lambda: instance_uuid(CLUSTER, arn) in self.instance_hosts(), 30,
                              f"the poll after {mode}")
                self.assertIsNone(agent.proc.poll(), "the agent ended")
        agent.signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(agent), 0)
        self.assertNotIn("PANIC", self.log(agent))


class HostileAwsEndpointTest(AgentTestCase):

    def test_a_big_header_from_aws_fails_the_poll_and_the_next_works(self):
        moto = self.start_moto()
        proxy = FaultProxy(moto.url)
        self.addCleanup(proxy.close)
        arn = moto.create_cluster("demo", instances=1)
        standin = self.start_standin(standard_seed(CLUSTER, PARENT, arn))
        agent = self.start_agent([], env=dict(moto.agent_env(), AWS_ENDPOINT_URL=proxy.url), standin=standin,
                                 poll="1s")

        def hosts():
            return {h["name"] for h in standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"]}

        self.wait_for(lambda: hosts() == {"demo-0"}, 30, "the first poll")
        proxy.fail("big_header", count=3, operation="DescribeDBInstances")  # every attempt of one poll
        self.wait_for(lambda: proxy.pending() == 0, 30, "the hostile replies")
        moto.add_instance("demo", "demo-1")
        self.wait_for(lambda: "demo-1" in hosts(), 30, "the poll after the hostile replies")
        self.assertRegex(self.log(agent), rf"header field longer than {FIELD_LIMIT} bytes")
        self.assertIsNone(agent.proc.poll())
        agent.signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(agent), 0)
        self.assertNotIn("PANIC", self.log(agent))


class TokenTooLongTest(AgentTestCase):

    def test_a_token_too_long_to_send_ends_start_up_with_a_clear_line(self):
        standin = self.start_standin(standard_seed(CLUSTER, PARENT, "arn:aws:rds:us-east-1:1:cluster:demo"))
        token = "t0k" * 33000  # 99,000 bytes: more than a header field may hold, less than an argument may
        agent = self.start_agent([f"--api-uri={standin.url}/api", "--log-type=stderr"],
                                 env={"OM_API_TOKEN": token}, poll=None)
        status = self.wait_exit(agent, timeout=60)
        out = self.log(agent)
        # The configuration fetch is the first step that sends, and its status (7) is the exit's.
        self.assertEqual(status, 7, out[-2000:])
        self.assertNotIn("PANIC", out)
        self.assertRegex(out, r"\[FATAL\] pid\[\d+\] failed to get config from the API: Get \"[^\"]+\": "
                              r"net/http: header field \"Authorization\" too long to send \(99007 bytes, at most 65533\)")
        self.assertNotIn("t0kt0kt0k", out)
        # Nothing carrying the token reached the service.
        self.assertEqual(standin.received(), [])


if __name__ == "__main__":
    unittest.main()
