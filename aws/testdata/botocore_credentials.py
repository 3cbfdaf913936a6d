"""The credentials botocore's default chain resolves: the reference for the credential chain tests.

usage: botocore_credentials.py CASES.json
CASES.json holds a list of environments (objects of variable names and values). For each, botocore
resolves credentials in exactly that environment (nothing of the caller's); prints a JSON list with,
for each case, {"access_key": ..., "token": ...} or {"error": "<botocore's exception class>"}.
"""
import json
import os
import sys

import botocore.credentials
import botocore.session


def resolve(env):
    os.environ.clear()
    os.environ.update(env)
    # botocore fixes the SSO token cache's folder when it is imported: under this case's home.
    botocore.credentials.SSOProvider._SSO_TOKEN_CACHE_DIR = os.path.expanduser(
        os.path.join("~", ".aws", "sso", "cache"))
    try:
        creds = botocore.session.Session().get_credentials()
        if creds is None:
            return {"error": "NoCredentials"}
        frozen = creds.get_frozen_credentials()
        return {"access_key": frozen.access_key, "token": frozen.token or ""}
    except Exception as e:  # the class only: messages may carry what the case configured
        return {"error": type(e).__name__}


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    path = os.environ.get("PATH", "")
    print(json.dumps([resolve(dict(case, PATH=path)) for case in cases]))


if __name__ == "__main__":
    sys.exit(main())
