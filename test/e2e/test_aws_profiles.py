"""The agent's AWS identity from a shared-config profile that assumes a role, through the whole
agent against moto's server with authentication on: the profile's only long-term keys belong to a
user that may do nothing but assume a role; that role may only assume a second one, which may
read the cluster. The agent must follow the two hops (AssumeRole signed with each hop's keys) and
register the cluster's instances; the host user's own keys, used as they are, must be refused. (moto checks
each role's trust policy: the principal and the external ID.)"""

import json
import os
import tempfile
import unittest
import urllib.request

from harness import AgentTestCase, standard_seed

ACCOUNT = "123456789012"  # moto's default account


def policy(actions):
    return json.dumps({"Version": "2012-10-17",
                       "Statement": [{"Effect": "Allow", "Action": actions, "Resource": "*"}]})


def trust(principal_arn, external_id=None):
    statement = {"Effect": "Allow", "Principal": {"AWS": principal_arn}, "Action": "sts:AssumeRole"}
    if external_id:
        statement["Condition"] = {"StringEquals": {"sts:ExternalId": external_id}}
    return json.dumps({"Version": "2012-10-17", "Statement": [statement]})


class AssumeRoleProfileTest(AgentTestCase):

    def setUp(self):
        self.moto = self.start_moto()
        self.arn = self.moto.create_cluster("demo", instances=2)
        iam = self.moto.client("iam")
        iam.create_user(UserName="agent-host")
        iam.put_user_policy(UserName="agent-host", PolicyName="hop", PolicyDocument=policy(["sts:AssumeRole"]))
        key = iam.create_access_key(UserName="agent-host")["AccessKey"]
        hop = iam.create_role(RoleName="hop", AssumeRolePolicyDocument=trust(
            f"arn:aws:iam::{ACCOUNT}:user/agent-host"))["Role"]["Arn"]
        iam.put_role_policy(RoleName="hop", PolicyName="hop", PolicyDocument=policy(["sts:AssumeRole"]))
        # Trusting the hop's session by name, and only with the external ID (moto checks both).
        reader = iam.create_role(RoleName="docdb-reader", AssumeRolePolicyDocument=trust(
            f"arn:aws:sts::{ACCOUNT}:assumed-role/hop/om-hop", "om-e2e-external"))["Role"]["Arn"]
        iam.put_role_policy(RoleName="docdb-reader", PolicyName="read", PolicyDocument=policy(
            ["rds:DescribeDBClusters", "rds:DescribeDBInstances", "rds:ListTagsForResource"]))
        # From here on every request must be signed with keys moto issued.
        req = urllib.request.Request(self.moto.url + "/moto-api/reset-auth", data=b"0", method="POST",
                                     headers={"Content-Type": "text/plain"})
        urllib.request.urlopen(req, timeout=5).read()

        self.dir = tempfile.mkdtemp(prefix="om-e2e-profiles-")
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))
        self.config = os.path.join(self.dir, "config")
        with open(self.config, "w") as f:
            f.write(f"""[profile host]
aws_access_key_id = {key["AccessKeyId"]}
aws_secret_access_key = {key["SecretAccessKey"]}

[profile hop]
role_arn = {hop}
source_profile = host
role_session_name = om-hop

[profile agent]
role_arn = {reader}
source_profile = hop
role_session_name = om-e2e
external_id = om-e2e-external
duration_seconds = 900
region = us-east-1
""")

    def env(self, profile):
        return {"AWS_PROFILE": profile, "AWS_CONFIG_FILE": self.config,
                "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.dir, "no-credentials"),
                "AWS_ENDPOINT_URL": self.moto.url, "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_ACCESS_KEY_ID": "", "AWS_SECRET_ACCESS_KEY": ""}

    def test_role_chain_registers_the_instances(self):
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, self.arn))
        agent = self.start_agent([], env=self.env("agent"), standin=standin)

        def names():
            return sorted(h["name"] for h in standin.state()["hosts"] if h["type"] == "docdb" and not h["deleted"])
        self.wait_for(lambda: names() == ["demo-0", "demo-1"], 40, "both instances registered")
        log = self.log(agent)
        self.assertNotIn("AccessDenied", log)
        self.assertNotIn("SecretAccessKey", log)

    def test_the_host_keys_alone_are_refused(self):
        # Authentication is really on: the user's own keys may not read the cluster.
        standin = self.start_standin(standard_seed(self.CLUSTER_HOST, self.PARENT_HOST, self.arn))
        agent = self.start_agent([], env=self.env("host"), standin=standin)
        self.wait_for(lambda: "AccessDenied" in self.log(agent), 40, "the describe refused")
        self.assertFalse([h for h in standin.state()["hosts"] if h["type"] == "docdb"])


if __name__ == "__main__":
    unittest.main()
