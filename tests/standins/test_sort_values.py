"""The search stand-in answers each hit's sort values and pages with search_after."""

import http.client
import json
import unittest

import elasticsearch as es


class SortValues(unittest.TestCase):
    def setUp(self):
        self.server = es.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.server_port, timeout=10)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()

    def test_pages_with_a_tie_breaker(self):
        self.call("PUT", "/f", {"mappings": {"properties": {"producer_timestamp": {"type": "date"}}}})
        for name, ts in [("c", "2024-01-02T03:04:05.000Z"), ("a", "2024-01-02T03:04:05.000Z"),
                         ("b", "2024-01-02T03:04:06.500+01:00"), ("d", "2024-01-02T03:04:04Z")]:
            self.call("PUT", "/f/_doc/%s?refresh=true" % name, {"certname": name, "producer_timestamp": ts})
        body = {"size": 2, "sort": [{"producer_timestamp": {"order": "asc"}}, {"_id": {"order": "asc"}}]}
        seen = []
        sorts = []
        while True:
            status, out = self.call("POST", "/f/_search", body)
            self.assertEqual(status, 200, out)
            hits = out["hits"]["hits"]
            if not hits:
                break
            seen += [h["_id"] for h in hits]
            sorts += [h["sort"] for h in hits]
            body["search_after"] = hits[-1]["sort"]
        self.assertEqual(seen, ["b", "d", "a", "c"])
        self.assertEqual(sorts[0], [1704161046500, "b"])
        self.assertEqual(sorts[2], [1704164645000, "a"])


if __name__ == "__main__":
    unittest.main()
