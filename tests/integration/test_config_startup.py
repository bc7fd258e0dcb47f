"""Start-up of the server binary: configuration loading, environment, masking, failures."""
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

NTA_BIN = os.environ.get("NTA_BIN", "")


def clean_env(extra):
    # Nothing of the caller's environment may choose settings.
    env = {k: v for k, v in os.environ.items() if not k.startswith("NTA_")}
    for bare in ("ENABLED", "CLIENT_ID", "CLIENT_SECRET", "SECRET", "TOKEN", "EMAIL", "DOMAIN"):
        env.pop(bare, None)
    # These tests are about start-up, not serving: no listener, so no port or TLS files.
    for listener in ("QUERY", "ADMIN", "METRICS", "UPLOAD"):
        env[f"NTA_HTTP_{listener}_ENABLED"] = "false"
    env.update(extra)
    return env


class Run:
    """Runs the binary in a scratch directory.

    Without `settle` it waits up to `wait` seconds for the process to end and kills it if it
    lives. With `settle`, a start that is meant to keep serving: it waits (up to `wait`) for
    the logged configuration, then `settle` seconds more, and records whether the process was
    still alive then, so a slow machine delays the check instead of failing it.
    """

    CONFIG_LINE = "Starting NTA server with configuration:"

    def __init__(self, args, env, wait, cwd, settle=None):
        self.proc = subprocess.Popen([NTA_BIN] + args, cwd=cwd, env=clean_env(env),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if settle is None:
            try:
                self.out, _ = self.proc.communicate(timeout=wait)
                self.alive = False
            except subprocess.TimeoutExpired:
                self.alive = True
                self.proc.kill()
                self.out, _ = self.proc.communicate(timeout=10)
        else:
            lines = []
            logged = threading.Event()

            def read():
                for line in self.proc.stdout:
                    lines.append(line)
                    if len(lines) >= 2 and lines[-2].rstrip("\n").endswith(self.CONFIG_LINE):
                        logged.set()
                logged.set()  # ended: nothing more will be logged

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            logged.wait(timeout=wait)
            if self.proc.poll() is None:
                try:
                    self.proc.wait(timeout=settle)
                except subprocess.TimeoutExpired:
                    pass
            self.alive = self.proc.poll() is None
            if self.alive:
                self.proc.kill()
            self.proc.wait(timeout=10)
            reader.join(timeout=10)
            self.out = "".join(lines)
        self.rc = self.proc.returncode

    def logged_config(self):
        lines = self.out.splitlines()
        for i, line in enumerate(lines):
            if line.endswith("Starting NTA server with configuration:"):
                return json.loads(lines[i + 1], object_pairs_hook=lambda pairs: pairs)
        raise AssertionError("no configuration logged:\n" + self.out)


def as_dict(pairs):
    return {k: as_dict(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else v for k, v in pairs}


@unittest.skipUnless(NTA_BIN, "NTA_BIN is not set")
class StartupTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.base = os.path.join(self.dir.name, "base.yaml")
        with open(self.base, "w") as f:
            f.write("admin:\n  log_level: debug\n  encryption_key: c2VjcmV0LWtleQ==\n"
                    "kv_store:\n  enabled: false\n")

    def tearDown(self):
        self.dir.cleanup()

    def run_nta(self, args, env=None, wait=8.0, settle=None):
        return Run(args, env or {}, wait, self.dir.name, settle)

    def test_bad_environment_value_names_the_variable(self):
        r = self.run_nta(["--config", self.base], {"NTA_DATABASE_PORT": "abc"})
        self.assertEqual(r.rc, 1, r.out)
        self.assertIn("NTA_DATABASE_PORT", r.out)
        self.assertIn("Failed to load config on server startup: Failed to load environmental variables", r.out)

    def test_logged_configuration_is_masked_and_ordered(self):
        r = self.run_nta(["--config", self.base], {"NTA_DATABASE_PORT": "0x1F90", "NTA_DATABASE_PASSWORD": "pw",
                                                    "NTA_SLACK_CLIENT_SECRET": "slack-s3cret"}, wait=30.0, settle=1.0)
        self.assertTrue(r.alive, r.out)
        pairs = r.logged_config()
        self.assertEqual([k for k, _ in pairs],
                         ["unique_application_id", "admin", "database", "gcp", "slack", "tessary", "jobs"])
        cfg = as_dict(pairs)
        self.assertEqual(cfg["database"]["port"], 8080)
        self.assertEqual(cfg["database"]["password"], "*****")
        self.assertEqual(cfg["admin"]["encryption_key"], "****")
        self.assertEqual(cfg["admin"]["log_level"], "debug")
        for secret in ("pw\"", "slack-s3cret", "c2VjcmV0LWtleQ=="):
            self.assertNotIn(secret, r.out)
        # A 10-byte master key is said once at start, without the key itself.
        self.assertEqual(r.out.count("admin.encryption_key decodes to 10 bytes, fewer than the 32 advised"), 1, r.out)

    def test_identity_provider_domain_that_is_no_url_ends_the_start(self):
        cases = {"http://[::1": "missing ']' in host", "%zz": 'invalid URL escape "%zz"',
                 "https://a b.example": 'invalid character " " in host name'}
        for domain, why in cases.items():
            cfgfile = os.path.join(self.dir.name, "sso.yaml")
            with open(cfgfile, "w") as f:
                f.write("kv_store: {enabled: false}\ndatabase: {enabled: false}\n"
                        "auth0: {enabled: true, mock: false, domain: %s}\n"
                        "http: {query: {host: 127.0.0.1, port: \"0\", no_tls: true, "
                        "sso: {issuer: \"https://id.example/\"}}}\n" % json.dumps(domain))
            r = self.run_nta(["--config", cfgfile], {"NTA_HTTP_QUERY_ENABLED": "true"})
            self.assertEqual(r.rc, 1, r.out)
            self.assertIn("parse %s: %s" % (json.dumps(domain), why), r.out)

    def test_missing_file(self):
        r = self.run_nta(["--config", "/nope.yaml"])
        self.assertEqual(r.rc, 1, r.out)
        self.assertIn("Failed to load config on server startup: Failed to open config file:", r.out)

    def test_unreachable_store_ends_the_start(self):
        cfgfile = os.path.join(self.dir.name, "redis.yaml")
        with open(cfgfile, "w") as f:
            f.write('kv_store: {host: "127.0.0.1:1"}\n')
        r = self.run_nta(["--config", cfgfile])
        self.assertEqual(r.rc, 1, r.out)
        self.assertIn("Failed to load config on server startup: Failed to create config manager:", r.out)

    def test_default_path_missing_in_working_directory(self):
        r = self.run_nta([])
        self.assertEqual(r.rc, 1, r.out)
        self.assertIn("Failed to open config file: open config.yaml", r.out)

    def test_archive_without_application_id_ends_the_start_naming_the_setting(self):
        import socket
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        cfgfile = os.path.join(self.dir.name, "archive.yaml")
        with open(cfgfile, "w") as f:
            f.write("kv_store: {enabled: false}\ndatabase: {enabled: false}\njobs: {enabled: false}\n"
                    "auth0: {enabled: false, mock: true}\n"
                    "backends: {os: {enabled: true, type: s3, endpoint: \"127.0.0.1:1\", region: us-east-1, "
                    "disable_ssl: true, force_path_style: true, access_key_id: a, secret_access_key: b}, "
                    "elasticsearch: {enabled: false}, redis: {enabled: false}}\n"
                    "http: {query: {host: 127.0.0.1, port: \"%d\", no_tls: true}}\n" % port)
        r = self.run_nta(["--config", cfgfile], {"NTA_HTTP_QUERY_ENABLED": "true"})
        self.assertEqual(r.rc, 1, r.out)
        fatal = [line for line in r.out.splitlines() if "FATAL" in line]
        self.assertEqual(len(fatal), 1, r.out)
        self.assertIn("unique_application_id is empty or not a UUID: the archive's bucket names need it", fatal[0])

    def test_empty_file_fails_and_null_document_starts(self):
        empty = os.path.join(self.dir.name, "empty.yaml")
        open(empty, "w").close()
        r = self.run_nta(["--config", empty])
        self.assertEqual(r.rc, 1, r.out)

        tilde = os.path.join(self.dir.name, "tilde.yaml")
        with open(tilde, "w") as f:
            f.write("~\n")
        r = self.run_nta(["--config", tilde], {"NTA_KV_ENABLED": "false"}, wait=30.0, settle=1.0)
        self.assertTrue(r.alive, r.out)
        cfg = as_dict(r.logged_config())
        self.assertEqual(cfg["admin"]["log_level"], "trace")
        self.assertEqual(cfg["database"]["port"], 5432)

    def test_stored_overlay_in_local_store_is_merged(self):
        kv_dir = os.path.join(self.dir.name, "kv")
        os.makedirs(kv_dir)
        overlay = {"admin": {"timezone": "Europe/Paris", "encryption_key": "****"}, "slack": {"enabled": False}}
        with open(os.path.join(kv_dir, "kv.json"), "w") as f:
            json.dump({"nta-stored-config": json.dumps(overlay)}, f)
        cfgfile = os.path.join(self.dir.name, "local.yaml")
        with open(cfgfile, "w") as f:
            f.write("admin:\n  encryption_key: bGl2ZS1rZXk=\nkv_store:\n  use_local_kv: true\n"
                    "  local_kv_dir: %s\n" % kv_dir)
        r = self.run_nta(["--config", cfgfile], wait=30.0, settle=1.0)
        self.assertTrue(r.alive, r.out)
        cfg = as_dict(r.logged_config())
        self.assertEqual(cfg["admin"]["timezone"], "Europe/Paris")
        self.assertIs(cfg["slack"]["enabled"], False)


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(NTA_BIN, "NTA_BIN is not set")
class ConfigurationErrorTest(unittest.TestCase):
    """Each configuration fault ends the start (or warns) with one line that names the file,
    the key path and the line where the file has them."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_each_fault_is_one_line_naming_the_setting(self):
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        base = "kv_store: {enabled: false}\ndatabase: {enabled: false}\njobs: {enabled: false}\n"
        listener = ("backends: {os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}}\n"
                    "http:\n  query: {enabled: false}\n  metrics: {enabled: false}\n  admin: {enabled: false}\n"
                    "  upload:\n    host: 127.0.0.1\n    no_tls: true\n    enabled: true\n    port: %s\n")
        # (name, file text or None for no file, level, the line's text after "<file>")
        cases = [
            ("bad boolean", base + "http:\n  upload:\n    enabled: maybe\n", "FATAL",
             ":6: http.upload.enabled: cannot unmarshal !!str `maybe` into bool"),
            ("bad enumeration", base + "backends:\n  os:\n    type: azure\n", "FATAL",
             ':6: backends.os.type: "azure" is not one of s3, gcs'),
            ("misspelt key", base + "http:\n  upload:\n    prot: 9091\n", "WARN",
             ":6: unknown configuration key http.upload.prot is ignored"),
            ("syntax error", base + "http: {upload: {port: 1}\n", "FATAL", ":5:1: end of map flow not found"),
            ("second document", base + "---\nadmin: {log_level: debug}\n", "WARN",
             ": only the first YAML document is read; the documents after it are ignored"),
            ("missing file", None, "FATAL",
             ": No such file or directory (name the configuration file with --config; "
             "config/local.yaml is the bundled one)"),
            ("port that is no number", base + listener % '"abc"', "FATAL",
             "http.upload.port: listen tcp 127.0.0.1:abc: address abc: invalid port"),
            ("port in use", base + listener % busy, "FATAL",
             "http.upload.port: listen tcp 127.0.0.1:%d: bind: Address already in use" % busy),
        ]
        try:
            for name, text, level, want in cases:
                with self.subTest(name):
                    path = os.path.join(self.dir.name, name.replace(" ", "_") + ".yaml")
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                    # Listeners are the file's business here: no switch from the environment.
                    env = {k: v for k, v in os.environ.items() if not k.startswith("NTA_") and k != "ENABLED"}
                    proc = subprocess.run([NTA_BIN, "--config", path], cwd=self.dir.name, env=env, timeout=20,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                          input="") if level == "FATAL" else None
                    if proc is None:
                        r = Run(["--config", path], {"NTA_KV_ENABLED": "false"}, 30.0, self.dir.name, settle=0.5)
                        out = r.out
                    else:
                        out = proc.stdout
                        self.assertEqual(proc.returncode, 1, out)
                    lines = [line for line in out.splitlines() if f" {level} " in line and want in line]
                    self.assertEqual(len(lines), 1, out)
                    # The file is named right before the place (not for the listener: the bind
                    # knows the setting, the file is the one the start loaded).
                    if not want.startswith("http."):
                        self.assertIn(path + want, lines[0])
        finally:
            taken.close()
