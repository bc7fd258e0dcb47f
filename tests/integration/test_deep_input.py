"""Inputs nested as deep as a client likes, sent to the built server's query listener: each
is answered (200, 400 or 422) and the server lives on to answer the next. The depths are
those around each limit (the JSON reader's 512, the document's 256) and the ones that
stopped the process once: a filter variable 265 deep, an event filter 291 deep, a chain
of 4,349 fragments."""
import http.client
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
from harness import SANITIZED, ServerProcess, free_port  # noqa: E402
import elasticsearch as es_standin  # noqa: E402


def yaml(root, port, es_port):
    return f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {root}/kv}}
backends:
  os: {{enabled: false}}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{es_port}"}}
  nta: {{enabled: false}}
  redis: {{enabled: false}}
  file: {{enabled: false}}
http:
  query: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
"""


def nested(depth, open_, leaf, close):
    return open_ * depth + leaf + close * depth


DEPTHS = [100, 200, 250, 264, 265, 300, 400, 511, 512, 513, 10_000, 300_000]
SHAPES = [('{"AND":', "}"), ('{"OR":', "}"), ('{"NOT":', "}"), ('{"AND":[', "]}")]


class DeepInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nta-deep-")
        cls.es = es_standin.start()
        cls.port = free_port()
        cls.server = ServerProcess(cls.dir, yaml(cls.dir, cls.port, cls.es.server_port))
        if not cls.server.wait_port(cls.port, 30):
            raise AssertionError("server did not start:\n" + cls.server.text())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.es.shutdown()
        cls.es.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def post(self, body, content_type="application/json"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("POST", "/", body=body.encode(), headers={"Content-Type": content_type})
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        finally:
            conn.close()

    def answered(self, what, body, content_type="application/json"):
        """Sends `body`; the answer must be one of the three and the server still alive."""
        try:
            status, text = self.post(body, content_type)
        except (ConnectionError, http.client.HTTPException) as e:
            self.fail(f"{what}: no answer ({e}); server exit code {self.server.proc.poll()}\n"
                      + self.server.text()[-12000:])
        self.assertIsNone(self.server.proc.poll(), f"{what}: the server ended")
        self.assertIn(status, (200, 400, 422), f"{what}: {status} {text[:300]}")
        return status, text

    def assertAlive(self):
        status, text = self.post(json.dumps({"query": "{ __typename }"}))
        self.assertEqual((status, json.loads(text)), (200, {"data": {"__typename": "Query"}}))

    def test_filter_variables_and_literals(self):
        roads = [("query($f: HostFilter){ hostCount(filter:$f) }", SHAPES),
                 ("query($f: EventFilter){ events(filter:$f){ name } }", SHAPES[:1] + SHAPES[3:]),
                 ("query($f: HostFilter){ changeHistograms(requests:[{binSize:\"1d\",target:\"t\",filter:$f}]){ name } }",
                  SHAPES[1:2]),
                 ("query($f: HostFilter){ histogramByGroup(groupKey:\"k\",histogram:{binSize:\"1d\",target:\"t\",filter:$f}){ name } }",
                  SHAPES[2:3])]
        for query, shapes in roads:
            for open_, close in shapes:
                for depth in DEPTHS + [290, 291]:
                    f = nested(depth, open_, "{}", close)
                    status, text = self.answered(f"{query[:40]} {open_} {depth}",
                                                 '{"query":%s,"variables":{"f":%s}}' % (json.dumps(query), f))
                    if depth > 512:
                        # The reader's limit, or, where frames are large (a sanitizer build),
                        # the stack's before it.
                        self.assertEqual(status, 400, text[:300])
                        self.assertRegex(text, "nesting deeper than 512 levels|nesting too deep")
        # Literal arguments: the document's own nesting limit.
        for open_, close in [("{AND:", "}"), ("{OR:[", "]}")]:
            for depth in DEPTHS:
                q = "{ hostCount(filter:%s) }" % nested(depth, open_, "{}", close)
                status, text = self.answered(f"literal {open_} {depth}", json.dumps({"query": q}))
                if depth >= 300:
                    self.assertEqual(status, 422, text[:300])
                    self.assertIn("Document is nested too deeply.", text)
        self.assertAlive()

    def test_multipart_operations(self):
        for depth in [264, 265, 300, 511, 513]:
            ops = '{"query":"query($f: HostFilter){ hostCount(filter:$f) }","variables":{"f":%s}}' % nested(
                depth, '{"AND":', "{}", "}")
            body = ("--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n" + ops +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n")
            self.answered(f"multipart {depth}", body, "multipart/form-data; boundary=XyZ")
        self.assertAlive()

    def test_fragment_chains_and_cycles(self):
        for n in [255, 256, 1_000, 4_344, 4_349, 10_000, 100_000]:
            for cycle in (False, True):
                for used in (True, False):
                    parts = ["{ ...F1 }" if used else "{ __typename }"]
                    parts += [f"fragment F{i} on Query {{ ...F{i + 1} }}" for i in range(1, n)]
                    parts.append(f"fragment F{n} on Query {{ {'...F1' if cycle else '__typename'} }}")
                    status, text = self.answered(f"{n} fragments cycle={cycle} used={used}",
                                                 json.dumps({"query": "\n".join(parts)}))
                    if n == 255 and not cycle and used:
                        # The sanitizers' frames leave the pool thread's stack too little
                        # room to collect the whole chain: refused as too deep, never a crash.
                        if not (SANITIZED and status == 422 and "Document is nested too deeply." in text):
                            self.assertEqual(status, 200, text[:300])
                    else:
                        self.assertEqual(status, 422, text[:300])
                    if n >= 256 and not cycle:
                        self.assertIn("Document is nested too deeply.", text)
        self.assertAlive()

    def test_clients_near_the_limits_are_served_a_thousand_times(self):
        """The client that nests just under the limits (a chain of 255 spreads, the deepest a
        document may nest) and honest ones (nested fragments, a filter a few levels deep)
        are answered every time, on one connection as a dashboard would send them."""
        chain = ["{ ...F1 }"] + [f"fragment F{i} on Query {{ ...F{i + 1} }}" for i in range(1, 255)]
        chain.append("fragment F255 on Query { __typename }")
        honest_doc = ("query { ...A } fragment A on Query { ...B __typename } "
                      "fragment B on Query { t: __typename }")
        honest_filter = {"AND": [{"OR": [{"certname": {"equalTo": "a"}}, {"NOT": [{"certname": {"equalTo": "b"}}]}]},
                                 {"facts": {"name": "os.family", "equalTo": "Debian"}}]}
        # Under the sanitizers the chain may be refused as too deep (their frames are far
        # larger on the same stack): then it must be refused every time, never crash.
        chain_answer = {"data": {"__typename": "Query"}}
        bodies = [(json.dumps({"query": "\n".join(chain)}), chain_answer),
                  (json.dumps({"query": honest_doc}), {"data": {"__typename": "Query", "t": "Query"}}),
                  (json.dumps({"query": "query($f: HostFilter){ hostCount(filter:$f) }", "variables": {"f": honest_filter}}),
                   None)]
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            for body, want in bodies:
                for i in range(1000):
                    conn.request("POST", "/", body=body.encode(), headers={"Content-Type": "application/json"})
                    r = conn.getresponse()
                    text = r.read().decode()
                    answer = json.loads(text)
                    if SANITIZED and want is chain_answer and r.status == 422:
                        self.assertEqual(answer["errors"][0]["message"], "Document is nested too deeply.")
                        continue
                    self.assertEqual(r.status, 200, f"{i}: {text[:300]}")
                    if want is not None:
                        self.assertEqual(answer, want)
                    else:
                        # Decoded and sent on; the search stand-in holds no index here.
                        self.assertNotIn("nested too deeply", text)
                        self.assertIn("hostCount", json.dumps(answer))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
