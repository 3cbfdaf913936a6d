"""Seeds a moto server, started with INITIAL_NO_AUTH_ACTION_COUNT=3, for the AWS client's tests.

The first three calls (unauthenticated) create an IAM user with an allow-all policy and an access
key; everything after them is signed with that key, as moto then checks every request's signature.
Prints one JSON object with the key, a role session's temporary credentials and what was created.

usage: moto_seed.py ENDPOINT_URL
"""
import json
import sys

import boto3

REGION = "us-east-1"


def main():
    endpoint = sys.argv[1]

    def client(name, **creds):
        return boto3.client(name, region_name=REGION, endpoint_url=endpoint, **creds)

    iam = client("iam", aws_access_key_id="AKIAUNSIGNEDSETUP000", aws_secret_access_key="unused")
    user = iam.create_user(UserName="om-agent")["User"]
    iam.put_user_policy(
        UserName="om-agent",
        PolicyName="all",
        PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
        ),
    )
    key = iam.create_access_key(UserName="om-agent")["AccessKey"]
    creds = {"aws_access_key_id": key["AccessKeyId"], "aws_secret_access_key": key["SecretAccessKey"]}

    rds = client("rds", **creds)
    cluster = rds.create_db_cluster(
        DBClusterIdentifier="om-cluster",
        Engine="aurora-postgresql",
        MasterUsername="admin",
        MasterUserPassword="password123",
        Tags=[{"Key": "Name", "Value": "prod-db"}, {"Key": "team", "Value": "data platform"}],
    )["DBCluster"]
    for name in ("om-cluster-1", "om-cluster-2"):
        rds.create_db_instance(
            DBInstanceIdentifier=name,
            DBClusterIdentifier="om-cluster",
            Engine="aurora-postgresql",
            DBInstanceClass="db.r5.large",
        )
    # An instance of another cluster, which the cluster filter must leave out.
    rds.create_db_cluster(
        DBClusterIdentifier="other", Engine="aurora-postgresql", MasterUsername="admin",
        MasterUserPassword="password123",
    )
    rds.create_db_instance(
        DBInstanceIdentifier="other-1", DBClusterIdentifier="other", Engine="aurora-postgresql",
        DBInstanceClass="db.r5.large",
    )

    ssm = client("ssm", **creds)
    for i in range(25):
        ssm.put_parameter(Name=f"/om/test/opt-{i:02d}", Value=f"value {i}", Type="String")
    ssm.put_parameter(Name="/om/test/api-token", Value="s3cret token", Type="SecureString")
    ssm.put_parameter(Name="/om/test/nested/deeper", Value="not direct", Type="String")

    iam2 = client("iam", **creds)
    role = iam2.create_role(
        RoleName="om-role",
        AssumeRolePolicyDocument=json.dumps(
            {
                "Version": "2012-10-17",
                "Statement": [{"Effect": "Allow", "Principal": {"AWS": user["Arn"]}, "Action": "sts:AssumeRole"}],
            }
        ),
    )["Role"]
    iam2.put_role_policy(
        RoleName="om-role",
        PolicyName="all",
        PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
        ),
    )
    session = client("sts", **creds).assume_role(RoleArn=role["Arn"], RoleSessionName="om-test")["Credentials"]

    json.dump(
        {
            "access_key_id": key["AccessKeyId"],
            "secret_access_key": key["SecretAccessKey"],
            "session": {
                "access_key_id": session["AccessKeyId"],
                "secret_access_key": session["SecretAccessKey"],
                "session_token": session["SessionToken"],
            },
            "cluster_arn": cluster["DBClusterArn"],
            "region": REGION,
        },
        sys.stdout,
    )


if __name__ == "__main__":
    main()
