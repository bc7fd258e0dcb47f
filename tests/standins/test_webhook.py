"""The webhook stand-in records requests and answers scripted statuses."""

import http.client
import json
import unittest
import threading

import webhook


class WebhookStandin(unittest.TestCase):
    def setUp(self):
        self.server = webhook.make_server()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def call(self, method, path, body=b""):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.server_port, timeout=10)
        try:
            conn.request(method, path, body=body, headers={"X-Test": "1"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def test_script_and_record(self):
        self.call("POST", "/_standin/script",
                  json.dumps({"path": "/hook", "statuses": [500, 202], "body": "busy"}).encode())
        self.assertEqual(self.call("POST", "/hook?x=1", b'{"a":1}'), (500, b"busy"))
        self.assertEqual(self.call("POST", "/hook", b"{}")[0], 202)
        self.assertEqual(self.call("POST", "/hook", b"{}")[0], 202, "the last status repeats")
        self.assertEqual(self.call("POST", "/other")[0], 202, "unscripted paths accept")
        _, raw = self.call("GET", "/_standin/requests")
        reqs = json.loads(raw)["requests"]
        self.assertEqual([r["path"] for r in reqs], ["/hook?x=1", "/hook", "/hook", "/other"])
        self.assertEqual(reqs[0]["body"], '{"a":1}')
        self.assertEqual(reqs[0]["headers"]["x-test"], "1")


if __name__ == "__main__":
    unittest.main()
