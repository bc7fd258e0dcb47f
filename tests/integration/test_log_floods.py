"""Conditions that recur many times a second are logged as conditions, not once per
occurrence: a server out of file descriptors writes a line when accepting starts failing,
counts while it lasts and a line when it ends, instead of one line per retry."""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BIN, ServerProcess, free_port, port_open  # noqa: E402

# Descriptors the server may open: its own start-up needs about 25, so a few dozen
# connections use up the rest.
NOFILE = 48


@unittest.skipUnless(BIN and os.path.exists(BIN) and shutil.which("prlimit"), "NTA_BIN unset or prlimit missing")
class AcceptFloodTest(unittest.TestCase):
    def test_running_out_of_descriptors_is_logged_in_a_few_lines(self):
        work = tempfile.mkdtemp(prefix="nta-floods-")
        port, metrics = free_port(), free_port()
        srv = ServerProcess(work, f"""
admin: {{log_level: warn}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {work}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: false}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: true, root_dir: {work}/f}}}}
http:
  query: {{enabled: false}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{metrics}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true}}
""", command_prefix=("prlimit", f"--nofile={NOFILE}"))
        held = []
        try:
            self.assertTrue(srv.wait_port(port), srv.text())
            # Connections the server cannot accept wait in its backlog: it retries every
            # 50 ms for as long as they are held, about 60 times in 3 s.
            for _ in range(NOFILE + 16):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            deadline = time.time() + 10
            while "accept failing" not in srv.text() and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(3)
            for s in held:
                s.close()
            held = []
            deadline = time.time() + 10
            while "over after" not in srv.text() and time.time() < deadline:
                # A new connection succeeds once descriptors are free again, and ends the run.
                if port_open(port):
                    pass
                time.sleep(0.2)
            text = srv.text()
            lines = [line for line in text.splitlines() if "accept failing" in line]
            self.assertGreaterEqual(len(lines), 2, text)  # it started, and it ended
            self.assertLessEqual(len(lines), 4, "\n".join(lines))
            self.assertIn("Too many open files", lines[0])
            self.assertIn("over after", lines[-1])
            self.assertNotIn("retrying in 50ms", text)
            self.assertIsNone(srv.proc.poll())
        finally:
            for s in held:
                s.close()
            srv.stop()
            shutil.rmtree(work, True)


if __name__ == "__main__":
    unittest.main()
