"""The agent's command line: version and usage output, option errors and the exit statuses of the
option set-up. Runs the binary named by OM_BINARY; every run gets its own configuration file and an
environment without OM_ variables, and none of them gets past the option set-up."""

import json
import os
import re
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("OM_BINARY", "")

SYNOPSIS = (
    "the Ombrix control agent for one Amazon DocumentDB cluster: at every poll it describes the "
    "cluster and its instances through the AWS DocumentDB API, registers each instance as a host "
    "with its query and metrics agents and deletes hosts whose instance is gone, copies the "
    "cluster's shared login settings to every instance host, and reports the cluster's settings, "
    "tags and status changes to the Ombrix service.")

# The public listing of --help; {cfg} is the configuration file given on the command line. Every
# description starts in column 31, on the next line when the head is longer than 30 bytes.
HELP = """om-docdb-control is {synopsis}

  -aggr-bin-proto="true"       Use the binary protocol when sending to om-aggregator
  -aggr-uri="{{RUNDIR}}/om-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Ombrix om-aggregator agent
  -api-token=""                The token to use for API communications
  -api-uri="https://api.ombrix.com/api"
                               The URI of the Ombrix API
  -config-file="/etc/ombrix/om-docdb-control.conf,/etc/ombrix/global.conf"
                               Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -enable-cloud-tags="false"   Enable fetching tags from AWS automatically
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -host-id="0"                 Perform work related to this host ID
  -lock-dir="/var/lock/ombrix" Directory where this program will write its lock file
  -log-dir="/var/log/ombrix/"  Directory where this program will write its log (for --log-type=file)
  -log-level="4"               Logging level (DISABLED, FATAL, ... DEBUG)
  -log-max-backups="5"         Max. number of logs to keep (0=infinite)
  -log-max-size="50"           Max. size (in MB) for the log; zero to disable rotation
  -log-type="file"             Output type for logging (file|syslog|stderr)
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -poll-interval="1m0s"        Synchronization time interval before triggering another DBCluster state fetching
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -run-dir="/var/run/ombrix"   Base run directory for Ombrix's agents
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aggr-bin-proto              "true"
  -aggr-uri                    "{{RUNDIR}}/om-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -api-uri                     "https://api.ombrix.com/api"
  -config-file                 "{cfg}"
  -config-file-strict          "true"
  -enable-cloud-tags           "false"
  -help                        "true"
  -help-json                   "false"
  -host-id                     "0"
  -lock-dir                    "/var/lock/ombrix"
  -log-dir                     "/var/log/ombrix/"
  -log-level                   "4"
  -log-max-backups             "5"
  -log-max-size                "50"
  -log-type                    "file"
  -parameter-store-prefix      ""
  -poll-interval               "1m0s"
  -proxy-uri                   ""
  -run-dir                     "/var/run/ombrix"
  -version                     "false"
"""

# The options of --help-json, in name order: (name, description, default).
PUBLIC_OPTIONS = [
    ("aggr-bin-proto", "Use the binary protocol when sending to om-aggregator", "true"),
    ("aggr-uri", "The URI of the Ombrix om-aggregator agent",
     "{RUNDIR}/om-aggregator/ipc.gob,127.0.0.1:8034"),
    ("api-token", "The token to use for API communications", ""),
    ("api-uri", "The URI of the Ombrix API", "https://api.ombrix.com/api"),
    ("config-file", "Read configuration from this array of files",
     "/etc/ombrix/om-docdb-control.conf,/etc/ombrix/global.conf"),
    ("config-file-strict",
     "Return an error if any of config-file files don't exist or can't be read from", "true"),
    ("enable-cloud-tags", "Enable fetching tags from AWS automatically", "false"),
    ("help", "Show this usage message", "false"),
    ("help-json", "Show this usage message as JSON", "false"),
    ("host-id", "Perform work related to this host ID", "0"),
    ("lock-dir", "Directory where this program will write its lock file", "/var/lock/ombrix"),
    ("log-dir", "Directory where this program will write its log (for --log-type=file)",
     "/var/log/ombrix/"),
    ("log-level", "Logging level (DISABLED, FATAL, ... DEBUG)", "4"),
    ("log-max-backups", "Max. number of logs to keep (0=infinite)", "5"),
    ("log-max-size", "Max. size (in MB) for the log; zero to disable rotation", "50"),
    ("log-type", "Output type for logging (file|syslog|stderr)", "file"),
    ("parameter-store-prefix", "Parameter store prefixes comma separated", ""),
    ("poll-interval",
     "Synchronization time interval before triggering another DBCluster state fetching", "1m0s"),
    ("proxy-uri", "The URI for a http, https or socks5 proxy", ""),
    ("run-dir", "Base run directory for Ombrix's agents", "/var/run/ombrix"),
    ("version", "Show version and exit", "false"),
]

HIDDEN = ["build-version", "dry-run", "fetch-config", "h", "help-secret", "license",
          "override-os-certs", "pid-dir", "profiling", "skip-certs"]

# Runs that get past validation point the API client here: port 9 on loopback, nothing listens.
CLOSED_API = "http://127.0.0.1:9/api"

BUILD_LINE = re.compile(
    r"# Built (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4} "
    r"with .+ at [0-9a-f]{40}")


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BINARY and os.access(BINARY, os.X_OK)):
            raise RuntimeError("OM_BINARY must name the agent's executable, not %r" % BINARY)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="om-e2e-cli-")
        self.addCleanup(self.dir.cleanup)
        self.cfg = self.write_config("empty.conf", "{}")

    def write_config(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_agent(self, *args, env=None, config=None):
        """Runs the agent to its end; returns (status, stdout, stderr)."""
        clean = {k: v for k, v in os.environ.items() if not k.startswith("OM_")}
        clean.update(env or {})
        argv = [BINARY, "--config-file=" + (config or self.cfg), *args]
        done = subprocess.run(argv, env=clean, capture_output=True, timeout=30, cwd=self.dir.name)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def assert_fatal(self, args, status, message, config=None):
        rc, out, err = self.run_agent(*args, config=config)
        self.assertEqual(rc, status, f"{args}: {err}")
        self.assertEqual(out, "")
        # One fatal line: date, time, level, process ID, message.
        self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] "
                         + re.escape(message) + r"\n$")

    def test_version(self):
        for args, env in [(["--version"], {}), ([], {"OM_VERSION": "true"}),
                          (["-version", "--api-token=x"], {"OM_LOG_TYPE": "bogus"})]:
            with self.subTest(args=args, env=env):
                self.assertEqual(self.run_agent(*args, env=env),
                                 (0, "om-docdb-control version 1.9.155\n", ""))
        rc, out, _ = self.run_agent("--build-version")
        self.assertEqual(rc, 0)
        self.assertRegex(out, "^" + BUILD_LINE.pattern + "\n$")

    def test_help_text(self):
        want = HELP.format(synopsis=SYNOPSIS, cfg=self.cfg)
        for flag in ["--help", "-h"]:
            with self.subTest(flag=flag):
                self.assertEqual(self.run_agent(flag), (0, want, ""))

    def test_help_json(self):
        _, build, _ = self.run_agent("--build-version")
        build = build.rstrip("\n")
        options = ",".join(
            '{"name":"%s","description":"%s","default":"%s"}' % o for o in PUBLIC_OPTIONS)
        want = ('{"name":"om-docdb-control","version":"1.9.155","synopsis":"%s",'
                '"buildVersion":"%s","options":[%s]}\n') % (SYNOPSIS, build, options)
        rc, out, err = self.run_agent("--help-json")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, want)
        self.assertEqual([o["name"] for o in json.loads(out)["options"]],
                         [o[0] for o in PUBLIC_OPTIONS])

    def test_help_secret_lists_hidden_options(self):
        rc, out, err = self.run_agent("--help-secret", "--api-token=s3cr3t-token")
        self.assertEqual((rc, err), (0, ""))
        self.assertNotIn("s3cr3t-token", out)
        self.assertIn('\n  -api-token                   "<sensitive>"\n', out)
        self.assertIn('\n  -profiling=""                C++ runtime profiling: <type>/<interval>, '
                      'e.g. cpu/30s\n', out)
        self.assertIn('\n  -help-secret                 "true"\n', out)
        listed = re.findall(r"^  -([a-z-]+)=", out, re.M)
        self.assertEqual(listed, sorted([o[0] for o in PUBLIC_OPTIONS] + HIDDEN))
        _, public, _ = self.run_agent("--help")
        for name in HIDDEN:
            self.assertNotIn("\n  -%s=" % name, public)

    def test_license_needs_no_token(self):
        rc, out, err = self.run_agent("--license")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("om-docdb-control 1.9.155\n"), out)

    def test_required_options(self):
        cases = [
            ([], 3, "api-token flag required."),
            (["--host-id=7", "--log-type=stderr"], 3, "api-token flag required."),
            (["--api-token="], 3, "api-token flag required."),
            (["--api-token=t"], 1, "host-id flag required."),
            (["--api-token=t", "--host-id=0"], 1, "host-id flag required."),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assert_fatal(args, status, message)

    def test_log_type(self):
        # Past validation: nothing may be fetched, and the API is a closed loopback port anyway.
        base = ["--api-token=t", "--host-id=7", "--fetch-config=false", "--api-uri=" + CLOSED_API]
        self.assert_fatal(base + ["--log-type=STDERR"], 1, "illegal value for --log-type:STDERR")
        self.assert_fatal(base + ["--log-type=syslog"], 1, "syslog unsupported")

    def test_option_errors(self):
        cases = [
            (["--nope"], "flag provided but not defined: -nope"),
            (["---log-type=stderr"], "bad flag syntax: ---log-type=stderr"),
            (["-=x"], "bad flag syntax: -=x"),
            (["--host-id"], "flag needs an argument: -host-id"),
            (["--dry-run=maybe"], 'invalid boolean value "maybe" for -dry-run: parse error'),
            (["--log-level", "high"], 'invalid value "high" for flag -log-level: parse error'),
            (["--host-id=-1"], 'invalid value "-1" for flag -host-id: parse error'),
            (["--log-level=0x80000000"],
             'invalid value "0x80000000" for flag -log-level: value out of range'),
            (["--aggr-uri=,"], 'invalid value "," for flag -aggr-uri: empty list'),
            # The scan stops at the first overflow; quoting escapes code points Unicode 13 leaves
            # unassigned.
            (["--log-max-backups=99999999999999999999x"],
             'invalid value "99999999999999999999x" for flag -log-max-backups: value out of range'),
            (["--log-level=7\u0378"], 'invalid value "7\\u0378" for flag -log-level: parse error'),
            (["--poll-interval=1\u00b5x"],
             'invalid value "1\u00b5x" for flag -poll-interval: parse error'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fatal(args, 1, message)
        missing = os.path.join(self.dir.name, "missing.conf")
        self.assert_fatal([], 1, "open %s: no such file or directory" % missing, config=missing)
        self.assert_fatal(["--config-file-strict=false"], 3, "api-token flag required.",
                          config=missing)

    def test_configuration_file_values(self):
        # A numeric host ID in a file is taken as the integer it is.
        good = self.write_config("good.conf", json.dumps(
            {"api-token": "t", "host-id": 1234567, "log-type": "STDERR", "no-such": 1,
             "fetch-config": False, "api-uri": CLOSED_API}))
        self.assert_fatal([], 1, "illegal value for --log-type:STDERR", config=good)
        bad = self.write_config("bad.conf", '{"api-token": "t", "host-id": 12.5}')
        self.assert_fatal([], 1, "parse error", config=bad)
        broken = self.write_config("broken.conf", "")
        rc, _, err = self.run_agent(config=broken)
        self.assertEqual(rc, 1)
        self.assertIn("[FATAL]", err)
        self.assertIn("parse error", err)


if __name__ == "__main__":
    unittest.main()
