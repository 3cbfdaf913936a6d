"""Signs requests with botocore's SigV4Auth at a fixed time: the reference for the signing tests.

usage: botocore_sign.py CASES.json
CASES.json holds a list of objects with method, url, headers ([name, value] pairs), body, time
("20240115T103000Z"), region, service, access_key, secret_key and token (may be empty). Prints a
JSON list with, for each case, the headers botocore adds (Authorization, X-Amz-Date and
X-Amz-Security-Token when a token is given) and its canonical request.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda: when
    creds = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
    request = AWSRequest(
        method=case["method"],
        url=case["url"],
        headers=dict(case["headers"]),
        data=case["body"].encode("utf-8"),
    )
    auth = botocore.auth.SigV4Auth(creds, case["service"], case["region"])
    auth.add_auth(request)
    authorization = request.headers["Authorization"]
    del request.headers["Authorization"]  # the canonical request is formed without it
    return {
        "authorization": authorization,
        "x-amz-date": request.headers["X-Amz-Date"],
        "x-amz-security-token": request.headers.get("X-Amz-Security-Token", ""),
        "canonical_request": auth.canonical_request(request),
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([sign(c) for c in cases], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
