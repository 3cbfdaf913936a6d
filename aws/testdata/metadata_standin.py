"""A loopback stand-in for the container-credentials endpoint and the EC2 instance metadata
service (IMDSv2), for the credential-chain tests. Prints its port on the first line of standard
output and serves until it is terminated.

  PUT  /latest/api/token                                   IMDSv2 session token
  GET  /latest/meta-data/iam/security-credentials/[ROLE]   role name / credentials (token needed)
  GET  /container/creds                                    credentials (Authorization needed)
  POST /                                                   STS AssumeRoleWithWebIdentity (unsigned,
                                                           WebIdentityToken "web-token"), or
                                                           AssumeRole (signed): the credentials are
                                                           "ASIA" + the role name upper-cased, their
                                                           session token "<role> by <signing key>"
  GET  /federation/credentials?account_id=&role_name=      SSO portal GetRoleCredentials (header
                                                           x-amz-sso_bearer_token "sso-token")
  /v1/...                                                  the same metadata paths as an IMDSv1-only
                                                           service: PUT answers 404, no token needed
  /v1-403/...                                              the same, the PUT answered 403 (a token
                                                           request refused on the way)
"""
import re
import json
import sys
from urllib.parse import parse_qs, urlsplit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IMDS_TOKEN = "imds-token-1"
CONTAINER_AUTH = "Bearer container-auth"
ROLE = "om-role"
CREDS_PATH = "/latest/meta-data/iam/security-credentials/"


def creds(prefix):
    return {
        "Code": "Success",
        "AccessKeyId": f"ASIA{prefix}",
        "SecretAccessKey": f"{prefix.lower()}-secret",
        "Token": f"{prefix.lower()}-session",
        "Expiration": "2099-01-01T00:00:00Z",
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        if form.get("Action") == ["AssumeRole"]:
            return self.assume_role(form)
        ok = (
            self.path == "/"
            and "Authorization" not in self.headers
            and form.get("Action") == ["AssumeRoleWithWebIdentity"]
            and form.get("WebIdentityToken") == ["web-token"]
            and form.get("RoleArn", [""])[0].startswith("arn:aws:iam::")
            and form.get("RoleSessionName", [""])[0] != ""
        )
        if not ok:
            return self.reply(
                400,
                "<ErrorResponse><Error><Code>InvalidIdentityToken</Code>"
                "<Message>bad web identity request</Message></Error></ErrorResponse>",
                "text/xml",
            )
        c = creds("WEBID")
        return self.reply(
            200,
            '<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
            "<AssumeRoleWithWebIdentityResult><Credentials>"
            f"<AccessKeyId>{c['AccessKeyId']}</AccessKeyId>"
            f"<SecretAccessKey>{c['SecretAccessKey']}</SecretAccessKey>"
            f"<SessionToken>{c['Token']}</SessionToken>"
            f"<Expiration>{c['Expiration']}</Expiration>"
            "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
            "text/xml",
        )

    def assume_role(self, form):
        signer = re.search(r"Credential=([A-Z0-9]+)/", self.headers.get("Authorization", ""))
        role_arn = form.get("RoleArn", [""])[0]
        if not signer or not role_arn.startswith("arn:aws:iam::") or not form.get("RoleSessionName", [""])[0]:
            return self.reply(
                403,
                "<ErrorResponse><Error><Code>AccessDenied</Code>"
                "<Message>bad assume role request</Message></Error></ErrorResponse>",
                "text/xml",
            )
        role = role_arn.rsplit("/", 1)[-1]
        extra = "".join(f" {k}={form[k][0]}" for k in ("ExternalId", "DurationSeconds") if k in form)
        return self.reply(
            200,
            '<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
            "<AssumeRoleResult><Credentials>"
            f"<AccessKeyId>ASIA{role.upper()}</AccessKeyId>"
            f"<SecretAccessKey>{role}-secret</SecretAccessKey>"
            f"<SessionToken>{role} by {signer.group(1)}{extra}</SessionToken>"
            "<Expiration>2099-01-01T00:00:00Z</Expiration>"
            "</Credentials></AssumeRoleResult></AssumeRoleResponse>",
            "text/xml",
        )

    def do_PUT(self):
        if self.path == "/v1/latest/api/token":
            return self.reply(404, "not found")
        if self.path == "/v1-403/latest/api/token":
            return self.reply(403, "forbidden")
        if self.path != "/latest/api/token":
            return self.reply(404, "not found")
        if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(400, "missing ttl")
        return self.reply(200, IMDS_TOKEN)

    def do_GET(self):
        path = self.path
        if path == "/container/creds":
            if self.headers.get("Authorization") != CONTAINER_AUTH:
                return self.reply(401, "unauthorized")
            return self.reply(200, json.dumps(creds("CONTAINER")), "application/json")
        if path.startswith("/federation/credentials?"):
            query = parse_qs(urlsplit(path).query)
            if self.headers.get("x-amz-sso_bearer_token") != "sso-token":
                return self.reply(401, '{"message":"Session token not found or invalid"}', "application/json")
            sso = {"accessKeyId": "ASIASSO" + query.get("account_id", [""])[0],
                   "secretAccessKey": "sso-secret",
                   "sessionToken": "sso-session " + query.get("role_name", [""])[0],
                   "expiration": 4070908800000}
            return self.reply(200, json.dumps({"roleCredentials": sso}), "application/json")
        v1 = path.startswith("/v1/") or path.startswith("/v1-403/")
        if v1:
            path = path[path.index("/", 1):]
        elif self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
            return self.reply(401, "unauthorized")
        if path == CREDS_PATH:
            return self.reply(200, ROLE)
        if path == CREDS_PATH + ROLE:
            return self.reply(200, json.dumps(creds("IMDSV1" if v1 else "IMDS")), "application/json")
        return self.reply(404, "not found")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
