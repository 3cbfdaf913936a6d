"""What botocore makes of a set of AWS settings, as the reference for the agent's own reading.

usage: botocore_settings.py CASES.json
CASES.json holds a JSON list of cases, each {"env": {NAME: VALUE}, "config": TEXT}. Prints a
JSON list with, per case, for each of the services docdb, ssm and sts: the URL its first
request went to and the region it was signed for (or the error that stopped it), and the client's
retry mode, total attempts and CA bundle. Nothing leaves the machine: every request is stopped
before it is sent.
"""
import json
import os
import sys
import tempfile

import botocore.loaders
import botocore.session
from botocore.config import Config


# One loader for every session: the service models are read once.
LOADER = botocore.loaders.create_loader()


class Stop(Exception):
    pass


def first_request(client, service):
    seen = {}

    def before_send(request, **_):
        seen["url"] = request.url
        auth = request.headers.get("Authorization", b"")
        if isinstance(auth, bytes):
            auth = auth.decode()
        # Credential=AKID/DATE/REGION/SERVICE/aws4_request
        scope = auth.split("Credential=", 1)[1].split(",", 1)[0].split("/")
        seen["signing_region"] = scope[2]
        raise Stop()

    client.meta.events.register("before-send", before_send)
    try:
        if service == "docdb":
            client.describe_db_clusters()
        elif service == "ssm":
            client.get_parameters_by_path(Path="/")
        else:
            client.get_caller_identity()
    except Stop:
        pass
    return seen


def run(case, home):
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        del os.environ[name]
    config_path = os.path.join(home, "config")
    with open(config_path, "w") as f:
        f.write(case.get("config", ""))
    os.environ.update({
        "HOME": home,
        "AWS_CONFIG_FILE": config_path,
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "no-credentials"),
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
        "AWS_SECRET_ACCESS_KEY": "secret",
    })
    os.environ.update(case.get("env", {}))
    out = {}
    for service in ("docdb", "ssm", "sts"):
        try:
            session = botocore.session.get_session()
            session.register_component("data_loader", LOADER)
            client = session.create_client(service)
            retries = client.meta.config.retries or {}
            row = first_request(client, service)
            row["retry_mode"] = retries.get("mode")
            row["max_attempts"] = retries.get("total_max_attempts")
            # The bundle the client verifies with when one is configured; "" for the default.
            configured = session.get_config_variable("ca_bundle") or ""
            verify = client._endpoint.http_session._verify
            row["ca_bundle"] = verify if configured and verify == configured else ""
        except Exception as e:  # the reference's refusal is a result too
            row = {"error": type(e).__name__}
        out[service] = row
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    with tempfile.TemporaryDirectory() as home:
        json.dump([run(c, home) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
