"""Runs a test program of the Windows tree (under wine) with the Python peers it needs, started
here on Linux: a Windows process under wine cannot start a Linux program and wait for it.

usage: wine_peers.py PEERS COMMAND [ARGS...]
PEERS is a comma-separated list of:
  metadata  the metadata stand-in (aws/testdata/metadata_standin.py), in OM_PEER_METADATA_URL
  signer    aws/testdata/botocore_sign.py as an HTTP service: POST / with the cases, the reply is
            its output; in OM_PEER_SIGNER_URL
  moto      moto's server (with INITIAL_NO_AUTH_ACTION_COUNT=3) seeded by
            aws/testdata/moto_seed.py, in OM_PEER_MOTO_URL, and the seed script's output in the
            file OM_PEER_MOTO_SEED
  standin:TOKEN:SEED
            the stand-in service (test/standin/standin.py) accepting TOKEN and seeded from the
            file SEED; its port in OM_PEER_STANDIN_PORT, TOKEN and SEED in OM_PEER_STANDIN_TOKEN
            and OM_PEER_STANDIN_SEED
The peers listen on 127.0.0.1 only and stop when the command ends; the exit status is the
command's.
"""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AWS_TESTDATA = os.path.join(ROOT, "aws", "testdata")
STANDIN = os.path.join(ROOT, "test", "standin", "standin.py")
sys.path.insert(0, AWS_TESTDATA)


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


class SignerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        import json
        import botocore_sign  # botocore takes a second to load: only when asked

        cases = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        data = (json.dumps([botocore_sign.sign(c) for c in cases]) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # A peer must not outlive this runner, even when CTest kills it at a time limit.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_moto(env, children, scratch):
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    children.append(subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        env=dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3"), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent))
    deadline = time.monotonic() + 120
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or children[-1].poll() is not None:
                sys.exit("wine_peers.py: moto's server did not start")
            time.sleep(0.05)
    seed = subprocess.run([sys.executable, os.path.join(AWS_TESTDATA, "moto_seed.py"), url], check=True,
                          stdout=subprocess.PIPE, timeout=180).stdout
    seed_path = os.path.join(scratch, "moto-seed.json")
    with open(seed_path, "wb") as f:
        f.write(seed)
    env["OM_PEER_MOTO_URL"] = url
    env["OM_PEER_MOTO_SEED"] = seed_path


def start_standin(peer, env, children):
    _, token, seed = peer.split(":", 2)
    child = subprocess.Popen(
        [sys.executable, STANDIN, "--port", "0", "--host", "127.0.0.1", "--token", token, "--seed", seed],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    children.append(child)
    line = child.stdout.readline().decode()  # "listening on PORT" once it accepts connections
    if not line.startswith("listening on "):
        sys.exit(f"wine_peers.py: the stand-in said {line!r}")
    env["OM_PEER_STANDIN_PORT"] = line.split()[-1]
    env["OM_PEER_STANDIN_TOKEN"] = token
    env["OM_PEER_STANDIN_SEED"] = seed


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    peers = [p for p in sys.argv[1].split(",") if p]
    command = sys.argv[2:]
    # CTest ends a test at its time limit with SIGTERM first: leave through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    env = dict(os.environ)
    children = []
    with tempfile.TemporaryDirectory(prefix="om-wine-peers-") as scratch:
        try:
            for peer in peers:
                if peer == "metadata":
                    import metadata_standin
                    env["OM_PEER_METADATA_URL"] = serve(metadata_standin.Handler)
                elif peer == "signer":
                    env["OM_PEER_SIGNER_URL"] = serve(SignerHandler)
                elif peer == "moto":
                    start_moto(env, children, scratch)
                elif peer.startswith("standin:"):
                    start_standin(peer, env, children)
                else:
                    sys.exit(f"wine_peers.py: unknown peer {peer!r}")
            return subprocess.run(command, env=env).returncode
        finally:
            for child in children:
                child.terminate()
            for child in children:
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


if __name__ == "__main__":
    sys.exit(main())
