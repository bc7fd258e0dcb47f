"""The workflow-service stand-in checks token and Accept, and answers in the envelope."""

import http.client
import json
import threading
import unittest

import tessary

JSON = tessary.JSON_TYPE
YAML = tessary.YAML_TYPE


class TessaryStandin(unittest.TestCase):
    def setUp(self):
        self.server = tessary.make_server(token="tok")
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def call(self, method, path, body=None, token="tok", accept=JSON, ctype=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.server_port, timeout=10)
        headers = {"Accept": accept}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = ctype or JSON
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw and raw[:1] in b"{[" else raw)
        finally:
            conn.close()

    def test_refusals_use_the_envelope(self):
        for kwargs, status in [({"token": "bad"}, 401), ({"token": None}, 401), ({"accept": "application/json"}, 406)]:
            got, body = self.call("GET", "/api/workflows/x", **kwargs)
            self.assertEqual(got, status, kwargs)
            self.assertEqual(sorted(body["error"]), ["code", "description", "domain", "section", "title"])
            self.assertEqual(sorted(body["error"]["description"]), ["friendly", "technical"])

    def test_workflow_revision_and_run(self):
        self.assertEqual(self.call("POST", "/api/workflows", {"name": "a/b"})[0], 201)
        self.assertEqual(self.call("POST", "/api/workflows", {"name": "a/b"})[0], 409)
        self.assertEqual(self.call("GET", "/api/workflows/a/b")[0], 404, "a raw '/' splits the name")
        self.assertEqual(self.call("POST", "/api/workflows/a%2Fb/runs", {"parameters": {}})[0], 422)
        self.assertEqual(self.call("POST", "/api/workflows/a%2Fb/revisions", b"x: 1\n")[0], 415)
        status, rev = self.call("POST", "/api/workflows/a%2Fb/revisions", b"x: 1\n", ctype=YAML)
        self.assertEqual(status, 201)
        self.assertEqual(rev["revision"]["raw"], "x: 1\n")
        _, wf = self.call("GET", "/api/workflows/a%2Fb")
        self.assertEqual(wf["workflow"]["latest_revision"]["id"], rev["revision"]["id"])
        status, run = self.call("POST", "/api/workflows/a%2Fb/runs", {"parameters": {"k": {"value": "v"}}})
        self.assertEqual((status, run["run"]["state"]["status"]), (201, "pending"))

    def test_secrets_and_failure_switch(self):
        self.call("POST", "/api/workflows", {"name": "w"})
        self.assertEqual(self.call("PUT", "/api/workflows/w/secrets/s", {"value": "1"})[0], 404)
        self.assertEqual(self.call("POST", "/api/workflows/w/secrets", {"name": "s", "value": "1"})[0], 201)
        self.assertEqual(self.call("POST", "/api/workflows/w/secrets", {"name": "s", "value": "1"})[0], 409)
        _, listed = self.call("GET", "/api/workflows/w/secrets")
        self.assertEqual(listed, {"secrets": [{"name": "s", "description": ""}]}, "names only, never values")
        self.assertEqual(self.call("DELETE", "/api/workflows/w/secrets/s"), (200, {"success": True, "resource_id": "s"}))
        self.call("POST", "/_standin/fail", {"status": 500, "body": "down"})
        self.assertEqual(self.call("GET", "/api/workflows/w"), (500, b"down"))
        self.assertEqual(self.call("GET", "/api/workflows/w")[0], 200, "the switch covers one request")


if __name__ == "__main__":
    unittest.main()
