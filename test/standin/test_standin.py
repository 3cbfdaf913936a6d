"""Checks of the stand-in service itself: host selection, registration, faults and TLS."""

import gzip
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class Standin:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "standin.py"), "--port", "0", "--token", "t",
             "--seed", os.path.join(HERE, "seed-example.json"), *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"stand-in said {line!r}")
        self.port = int(line.split()[2])

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.standin = Standin()
        self.addCleanup(self.standin.stop)

    def call(self, method, path, body=None, token="t", scheme="http", context=None):
        data = None
        headers = {"Authorization": f"Bearer {token}"}
        if body is not None:
            data = gzip.compress(json.dumps(body).encode())
            headers["Content-Encoding"] = "gzip"
        req = urllib.request.Request(f"{scheme}://127.0.0.1:{self.standin.port}{path}",
                                     data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10, context=context) as r:
                text = r.read()
                return r.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def register(self, *hosts, parent=100):
        return self.call("PUT", "/api/v2/hosts?multi=true",
                         {"parent": parent, "data": [{"host": h, "agents": None} for h in hosts]})

    def test_host_selection_and_registration(self):
        status, reply = self.register({"uuid": "a", "type": "docdb", "cluster": 200},
                                      {"type": "docdb"})
        self.assertEqual(status, 200)
        self.assertEqual([r["statusCode"] for r in reply["results"]], [200, 400])
        new_id = reply["data"][0]["host"]["id"]
        self.assertEqual(reply["data"][0]["host"]["parent"], 100)
        # A host under the new one is under the cluster too; the cluster itself is not.
        self.register({"uuid": "b", "type": "docdb", "parent": new_id})
        _, under = self.call("GET", "/api/v2/hosts?host=%28%5E200+and+not+200%29&noCache=true")
        self.assertEqual(sorted(h["uuid"] for h in under["data"]), ["a", "b"])
        _, one = self.call("GET", "/api/v2/hosts?host=200")
        self.assertEqual([h["id"] for h in one["data"]], [200])
        # Deleted hosts stay listed with their mark; registering the UUID again revives them.
        self.assertEqual(self.call("DELETE", f"/api/v2/hosts/{new_id}")[0], 200)
        _, one = self.call("GET", f"/api/v2/hosts?host={new_id}")
        self.assertNotEqual(one["data"][0]["deleted"], 0)
        _, reply = self.register({"uuid": "a", "type": "docdb"})
        self.assertEqual(reply["data"][0]["host"]["id"], new_id)
        self.assertEqual(reply["data"][0]["host"]["deleted"], 0)
        self.assertEqual(self.call("DELETE", "/api/v2/hosts/999999")[0], 404)

    def test_token_faults_and_reset(self):
        self.assertEqual(self.call("GET", "/api/v2/hosts", token="wrong")[0], 401)
        self.call("POST", "/_control/fault",
                  {"path_regex": "^/hosts/200/credentials", "status": 409, "body": {"x": 1},
                   "count": 1})
        self.assertEqual(self.call("GET", "/api/v2/hosts/200/credentials?type=docdb"),
                         (409, {"x": 1}))
        status, creds = self.call("GET", "/api/v2/hosts/200/credentials?type=docdb")
        self.assertEqual(status, 200)
        self.assertIn("arn", creds)
        self.call("PUT", "/_control/credentials/200?type=docdb", {"arn": "other"})
        self.assertEqual(self.call("GET", "/api/v2/hosts/200/credentials?type=docdb")[1],
                         {"arn": "other"})
        self.call("POST", "/_control/reset", {})
        self.assertIn("user", self.call("GET", "/api/v2/hosts/200/credentials?type=docdb")[1])
        _, received = self.call("GET", "/_control/received")
        self.assertEqual(len(received), 1)  # forgotten by the reset
        self.assertEqual(received[0]["headers"]["Authorization"], "<redacted>")

    def hostile_head_and_body(self, mode, size, keep):
        """The raw reply of a hostile fault: its head and up to `keep` bytes of its body."""
        self.call("POST", "/_control/fault", {"path_regex": "^/hosts", "count": 1, "hostile": mode, "size": size})
        with socket.create_connection(("127.0.0.1", self.standin.port), timeout=10) as conn:
            conn.sendall(b"GET /api/v2/hosts HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or len(data) - data.index(b"\r\n\r\n") - 4 < keep:
                more = conn.recv(65536)
                if not more:
                    break
                data += more
        head, _, body = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def test_hostile_replies(self):
        if isinstance(self, StandinTLSTest):
            self.skipTest("read over plain HTTP")
        head, body = self.hostile_head_and_body("big_header", 70000, 2)
        self.assertIn("\r\nX-Padding: " + "p" * 70000 + "\r\n", head)
        self.assertEqual(body, b"{}")
        head, body = self.hostile_head_and_body("gzip_bomb", 8 << 20, 1)
        length = int(re.search(r"Content-Length: (\d+)", head).group(1))
        self.assertIn("Content-Encoding: gzip", head)
        self.assertLess(length, 64 << 10)
        self.assertEqual(gzip.decompress(body[:length]), bytes(8 << 20))
        head, body = self.hostile_head_and_body("endless_body", 1 << 20, 1 << 20)
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertGreaterEqual(len(body), 1 << 20)
        self.assertEqual(self.call("POST", "/_control/fault", {"hostile": "nonsense"})[0], 400)


@unittest.skipUnless(shutil.which("openssl"), "needs the openssl program")
class StandinTLSTest(StandinTest):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cert, key = os.path.join(tmp.name, "c.pem"), os.path.join(tmp.name, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.standin = Standin("--tls", cert, key)
        self.addCleanup(self.standin.stop)
        self.context = ssl.create_default_context(cafile=cert)
        self.context.check_hostname = False

    def call(self, method, path, body=None, token="t", scheme="https", context=None):
        return super().call(method, path, body, token, "https", self.context)


if __name__ == "__main__":
    unittest.main()
