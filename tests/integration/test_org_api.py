"""The organization API end to end: the built server in SSO multi-tenant mode against a
real PostgreSQL tenancy database, with the in-memory identity-provider client (tokens
from the OIDC issuer stand-in) or, where named, the identity-provider stand-in
auth0_mgmt.py as management API and issuer.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import shutil
import threading
import unittest
import urllib.parse
import uuid

from harness import free_port
import test_sso as sso

BIN, SRC, PG_URL = sso.BIN, sso.SRC, sso.PG_URL
request = sso.request

KEY = base64.b64encode(bytes(range(32))).decode()
SLACK = 'slack: {api_endpoint: "https://chat.example/api/", client_id: "cid-1", client_secret: "slack-secret-x", ' \
        'signing_secret: "slack-signing-y", scope: "chat:write"}\n'
GCP_KEY = {"type": "service_account", "project_id": "p", "private_key_id": "k1",
           "private_key": "-----BEGIN PRIVATE KEY-----\nMIIsecret\n-----END PRIVATE KEY-----\n",
           "client_email": "sa@p.iam.example", "client_id": "1", "auth_uri": "https://a.example",
           "token_uri": "https://t.example", "auth_provider_x509_cert_url": "https://c.example",
           "client_x509_cert_url": "https://x.example"}
NOT_FOUND = {"msg": "Resource not found"}
UNAUTHORIZED = {"msg": "Unauthorized"}
MALFORMED = {"msg": "Not acceptable - JSON payload malformed."}


class API:
    """Calls one listener with a bearer token (and, optionally, an organization header)."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, token=None, body=None, org=None, raw=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        if org:
            headers["NTA-Organization"] = org
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        code, _, text = request(self.base + path, data, headers, method)
        try:
            return code, json.loads(text)
        except ValueError:
            return code, text

    def post_early_answer(self, path, token, body):
        return _early_answer(int(self.base.rsplit(":", 1)[1]), path, token, body)


def _early_answer(port, path, token, body):
    """POST whose answer may come before the body is sent whole: the send may fail once the
    server has answered and closed, and the answer is read all the same."""
    import http.client
    import socket
    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    try:
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        sock.sendall(head)
        try:
            sock.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        return resp.status, json.loads(resp.read())
    finally:
        sock.close()


def tokens(mint):
    """Token makers over a minting function: organization admins, region admins, users."""

    class T:
        @staticmethod
        def org_admin(org, sub=None):
            return mint({"aud": "api://default", "org_id": org, "permissions": ["admin:organization"],
                         "sub": sub or "user|" + org})

        @staticmethod
        def region(org, region, perms=("admin:region", "query:region"), sub=None):
            return mint({"aud": region, "org_id": org, "permissions": list(perms), "sub": sub or "user|" + org})

        @staticmethod
        def user(sub):
            return mint({"aud": "api://default", "sub": sub})

    return T


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class OrganizationAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = sso.Deployment(cls.addClassCleanup, "nta-org-")
        cls.pg, cls.db = d.pg, d.db
        cls.deployment = d
        cls.server, cls.ports = d.start(admin=f', encryption_key: "{KEY}"', extra=SLACK)
        if not cls.server.wait_port(cls.ports["query"]):
            raise AssertionError("server did not start:\n" + cls.server.text())
        cls.api = API(cls.ports["query"])
        cls.t = tokens(d.issuer.mint)

    def make_region(self, org, name):
        code, body = self.api.call("POST", f"/organization/{org}/region", self.t.org_admin(org), {"name": name})
        self.assertEqual(code, 200, body)
        return body["id"]

    def make_proxy(self, org, region, name):
        code, body = self.api.call("POST", f"/organization/{org}/region/{region}/proxy",
                                   self.t.region(org, region), {"name": name})
        self.assertEqual(code, 200, body)
        return body["id"]

    def metric(self, code, uri):
        text = request("http://127.0.0.1:%d/metrics" % self.ports["metrics"])[2]
        want = 'nta_http_response_codes{code="%s",type="%s"} ' % (code, uri)
        return sum(float(line.split()[-1]) for line in text.splitlines() if line.startswith(want))

    def test_created_in_the_local_zone(self):
        # A second server of the same deployment whose process runs in India's zone: the new
        # region's time is written in it, as it reads back.
        srv, ports = self.deployment.start(name="kolkata", env={"TZ": "Asia/Kolkata"},
                                           admin=f', encryption_key: "{KEY}"', extra=SLACK)
        self.addCleanup(srv.stop)
        if not srv.wait_port(ports["query"]):
            raise AssertionError("server did not start:\n" + srv.text())
        api = API(ports["query"])
        org = "org_zone"
        code, body = api.call("POST", f"/organization/{org}/region", self.t.org_admin(org), {"name": "india"})
        self.assertEqual(code, 200, body)
        self.assertTrue(body["created"].endswith("+05:30"), body)
        code, back = api.call("GET", f"/organization/{org}/region/{body['id']}", self.t.region(org, body["id"]))
        self.assertEqual(code, 200, back)
        self.assertTrue(back["created"].endswith("+05:30"), back)
        # Stored as whole seconds: the read-back is the created time without its fraction.
        self.assertEqual(back["created"], body["created"].split(".")[0].removesuffix("+05:30") + "+05:30")

    def test_create_and_list_regions(self):
        org = "org_list"
        admin = self.t.org_admin(org)
        code, body = self.api.call("POST", f"/organization/{org}/region", admin, {"name": "east", "id": "x"})
        self.assertEqual(code, 200, body)
        self.assertNotEqual(body["id"], "x")
        self.assertEqual(str(uuid.UUID(body["id"])), body["id"])
        self.assertIsNone(body["description"])
        self.assertEqual(body["name"], "east")
        self.assertEqual(self.api.call("POST", f"/organization/{org}/region", admin, {"NAME": "east"}),
                         (409, {"msg": "Resource already exists or field reused"}))
        for i in range(24):
            self.make_region(org, "r%02d" % i)
        code, body = self.api.call("GET", f"/organization/{org}/regions", admin)
        self.assertEqual(code, 200, body)
        self.assertEqual(body["page_info"], {"total_elements": 25})
        names = [r["name"] for r in body["regions"]]
        self.assertEqual(names, sorted(["east"] + ["r%02d" % i for i in range(24)])[:20])
        self.assertEqual(self.api.call("GET", f"/organization/{org}/regions", self.t.org_admin("org_other")),
                         (401, UNAUTHORIZED))

    def test_region_bodies_refused_before_the_provider(self):
        org = "org_bodies"
        admin = self.t.org_admin(org)
        url = f"/organization/{org}/region"
        cases = [
            ("no name", json.dumps({"description": "d"}).encode()),
            ("null", b"null"),
            ("list", b"[1]"),
            ("name not a text", json.dumps({"name": 5}).encode()),
            ("NUL in a text", b'{"name": "a\\u0000b"}'),
            ("not JSON", b"{"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                self.assertEqual(self.api.call("POST", url, admin, raw=raw), (400, MALFORMED))
        # Over 1 MiB: answered from the headers, before the body is read.
        big = json.dumps({"name": "n", "description": "d" * (1 << 20)}).encode()
        self.assertEqual(self.api.post_early_answer(url, admin, big), (400, MALFORMED))
        # Nothing was stored for any of them.
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM regions WHERE org = '{org}'", self.db), "0")
        # An unauthorised caller is refused before the body counts.
        self.assertEqual(self.api.call("POST", url, self.t.org_admin("org_x"), raw=b"{"), (401, UNAUTHORIZED))
        # Path identifiers that are not ours: 404 after the check.
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/region/not-a-uuid", admin), (404, NOT_FOUND))

    def test_region_read_patch_and_foreign_delete(self):
        ra = self.make_region("org_pa", "a")
        rb = self.make_region("org_pb", "b")
        ta = self.t.region("org_pa", ra)
        code, body = self.api.call("PATCH", f"/organization/org_pa/region/{ra}", ta, {"Description": "first"})
        self.assertEqual((code, body), (200, {"msg": "OK"}))
        code, body = self.api.call("GET", f"/organization/org_pa/region/{ra}", ta)
        self.assertEqual((code, body["name"], body["description"]), (200, "a", "first"))
        self.assertEqual(self.api.call("PATCH", f"/organization/org_pa/region/{ra}", ta, raw=b'"x"'),
                         (400, MALFORMED))
        # A patch naming neither member fails in the store.
        self.assertEqual(self.api.call("PATCH", f"/organization/org_pa/region/{ra}", ta, {"id": "other"}),
                         (500, {"msg": "Internal server error - please be patient"}))
        # Org A's admin naming org B's region under A's path: nothing is deleted anywhere.
        self.assertEqual(self.api.call("DELETE", f"/organization/org_pa/region/{rb}", self.t.org_admin("org_pa")),
                         (404, NOT_FOUND))
        self.assertEqual(self.pg.sql(f"SELECT org FROM regions WHERE id = '{rb}'", self.db), "org_pb")
        self.assertEqual(self.api.call("GET", f"/organization/org_pb/region/{rb}", self.t.region("org_pb", rb))[0],
                         200)
        # Org B's token on org A's route.
        self.assertEqual(self.api.call("GET", f"/organization/org_pa/region/{ra}", self.t.region("org_pb", ra)),
                         (401, UNAUTHORIZED))

    def test_listing_skips_deleted_permitted_regions(self):
        org = "org_perm"
        r1, r2 = self.make_region(org, "one"), self.make_region(org, "two")
        user = "user|viewer"
        for r in (r1, r2):
            code, body = self.api.call("POST", f"/organization/{org}/region/{r}/users/{urllib.parse.quote(user)}",
                                       self.t.region(org, r), ["query:region"])
            self.assertEqual((code, body), (200, ["query:region"]))
        code, body = self.api.call("GET", f"/organization/{org}/region/{r1}/users/{urllib.parse.quote(user)}",
                                   self.t.region(org, r1))
        self.assertEqual((code, body), (200, ["query:region"]))
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/region/{r1}", self.t.org_admin(org)),
                         (200, {"msg": "OK"}))
        code, body = self.api.call("GET", f"/organization/{org}/region", self.t.user(user))
        self.assertEqual(code, 200, body)
        self.assertEqual([r["id"] for r in body["regions"]], [r2])
        self.assertEqual(body["page_info"], {"total_elements": 1})
        # The permission body is refused as an internal error under 400, recorded as 500.
        path = f"/organization/{org}/region/{r2}/users/u1"
        self.assertEqual(self.api.call("POST", path, self.t.region(org, r2), {"a": 1}),
                         (400, {"msg": "Internal server error - please be patient"}))
        self.assertEqual(self.metric(500, path), 1)

    def test_region_configuration_and_tracked_paths(self):
        org = "org_cfg"
        r = self.make_region(org, "cfg")
        t = self.t.region(org, r)
        base = f"/organization/{org}/region/{r}"
        self.assertEqual(self.api.call("POST", base + "/paths/facts/track", t, ["os.family"], org=org),
                         (200, {"msg": "OK"}))
        code, cfg = self.api.call("GET", base + "/config", t)
        self.assertEqual(code, 200, cfg)
        self.assertIn("os.family", cfg["filters"]["facts"]["fields"])
        self.assertEqual(self.api.call("POST", base + "/paths/events/track", t, ["x"], org=org),
                         (404, {"msg": "Attribute not found: events"}))
        self.assertEqual(self.api.call("POST", base + "/paths/facts/track", t, raw=b'{"a":1}', org=org),
                         (400, {"msg": "Could not decode payload"}))
        # Decoded before the check: refused even for a caller without "admin:region".
        weak = self.t.region(org, r, perms=("query:region",))
        self.assertEqual(self.api.call("POST", base + "/config", weak, raw=b'"nope"', org=org),
                         (400, {"msg": "Not Acceptable"}))
        # Without an organization header the path's organization is checked: another
        # organization's admin token for this region's audience may not write it.
        foreign = self.t.region("org_evil", r)
        self.assertEqual(self.api.call("POST", base + "/config", foreign, {"setup_complete": True}),
                         (401, UNAUTHORIZED))
        self.assertEqual(self.api.call("POST", base + "/paths/facts/track", foreign, ["evil"]), (401, UNAUTHORIZED))
        # A merge keeps what the body leaves out.
        self.assertEqual(self.api.call("POST", base + "/config", t, {"setup_complete": True}),
                         (200, {"msg": "OK"}))
        cfg = self.api.call("GET", base + "/config", t)[1]
        self.assertTrue(cfg["setup_complete"])
        self.assertIn("os.family", cfg["filters"]["facts"]["fields"])
        self.assertNotIn("frontends", cfg)

        results = []

        def track(i):
            results.append(self.api.call("POST", base + "/paths/facts/track", t, ["p%02d" % i], org=org)[0])

        threads = [threading.Thread(target=track, args=(i,)) for i in range(20)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(results, [200] * 20)
        fields = self.api.call("GET", base + "/config", t)[1]["filters"]["facts"]["fields"]
        self.assertLessEqual({"p%02d" % i for i in range(20)} | {"os.family"}, set(fields))
        self.assertEqual(self.api.call("POST", base + "/paths/facts/untrack", t, ["p00"], org=org)[0], 200)
        self.assertNotIn("p00", self.api.call("GET", base + "/config", t)[1]["filters"]["facts"]["fields"])

    def test_proxies_and_cross_tenant_tokens(self):
        ra, rb = self.make_region("org_xa", "a"), self.make_region("org_xb", "b")
        pa = self.make_proxy("org_xa", ra, "pa")
        pb = self.make_proxy("org_xb", rb, "pb")
        ta, tb = self.t.region("org_xa", ra), self.t.region("org_xb", rb)
        b_token = f"/organization/org_xb/region/{rb}/proxy/{pb}/token"
        code, before = self.api.call("GET", b_token, tb)
        self.assertEqual(code, 200, before)
        self.assertTrue(before["token"].startswith("$"))
        # Org A's admin naming org B's proxy under A's path.
        foreign = f"/organization/org_xa/region/{ra}/proxy/{pb}"
        for method, path in (("GET", foreign + "/token"), ("DELETE", foreign + "/token"), ("DELETE", foreign),
                             ("GET", foreign)):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.api.call(method, path, ta), (404, NOT_FOUND))
        # B's credential is untouched: same secret, row still there.
        self.assertEqual(self.api.call("GET", b_token, tb), (200, before))
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM proxies WHERE id = '{pb}'", self.db), "1")

        own = f"/organization/org_xa/region/{ra}/proxy/{pa}"
        code, proxy = self.api.call("GET", own, ta)
        self.assertEqual(code, 200, proxy)
        self.assertEqual((proxy["active"], proxy["token_created_at"], proxy["name"]), (False, None, "pa"))
        self.assertEqual(self.api.call("PATCH", own, ta, {"ID": pa, "active": True}), (200, {"msg": "OK"}))
        proxy = self.api.call("GET", own, ta)[1]
        self.assertEqual((proxy["active"], proxy["name"]), (True, "pa"))
        self.assertEqual(self.api.call("PATCH", own, ta, {"active": False}),
                         (406, {"msg": "Request not acceptable or missing arguments"}))
        first = self.api.call("GET", own + "/token", ta)[1]["token"]
        self.assertEqual(self.api.call("DELETE", own + "/token", ta), (200, {"msg": "OK"}))
        self.assertNotEqual(self.api.call("GET", own + "/token", ta)[1]["token"], first)

        listing = f"/organization/org_xa/region/{ra}/proxy"
        self.assertEqual(self.api.call("POST", listing, ta, raw=b"[1]"), (400, MALFORMED))
        self.assertEqual(self.metric(406, listing), 1)
        self.assertEqual(self.api.call("POST", listing, ta, {"name": "pa"})[0], 500)  # duplicate name
        code, body = self.api.call("GET", listing, ta)
        self.assertEqual(code, 200, body)
        self.assertEqual([p["name"] for p in body["proxies"]], ["pa"])
        self.assertEqual(body["page_info"], {"total_elements": 1})
        self.assertEqual(self.api.call("DELETE", own, ta), (200, {"msg": "OK"}))
        self.assertEqual(self.api.call("GET", listing, ta)[1]["proxies"], [])
        # The provider forgot the deleted proxy's client.
        self.assertEqual(self.api.call("GET", own + "/token", ta), (404, NOT_FOUND))

    def test_created_proxy_reply_is_the_stored_row(self):
        org = "org_pxreply"
        region = self.make_region(org, "r")
        t = self.t.region(org, region)
        listing = f"/organization/{org}/region/{region}/proxy"
        for name, body in (("given", {"name": "p1", "active": True, "token_created_at": "2024-01-02T03:04:05Z",
                                      "id": "mine", "created": "2001-01-01T00:00:00Z"}),
                           ("absent", {"name": "p2", "description": "d"})):
            with self.subTest(name):
                code, made = self.api.call("POST", listing, t, body)
                self.assertEqual(code, 200, made)
                self.assertEqual((made["active"], made["token_created_at"]), (False, None))
                self.assertNotEqual(made["id"], "mine")
                self.assertEqual(self.api.call("GET", f"{listing}/{made['id']}", t), (200, made))

    def test_bodies_nested_past_any_stack_are_answered(self):
        """Every body route, with bodies nested as deep as the reader takes (512 levels, a
        text with U+0000 at the bottom), one level deeper, and 10,000 deep, as objects and
        as lists: each is answered, the deeper ones as malformed, and the server lives on."""
        org = "org_deep"
        admin = self.t.org_admin(org)
        self.pg.sql(f"INSERT INTO organizations (id, name, description, created) VALUES ('{org}', 'D', '', 1)",
                    self.db)
        region = self.make_region(org, "deep")
        t = self.t.region(org, region)
        code, proxy = self.api.call("POST", f"/organization/{org}/region/{region}/proxy", t, {"name": "p"})
        self.assertEqual(code, 200, proxy)
        base = f"/organization/{org}"
        reg = f"{base}/region/{region}"
        routes = [("POST", "/organization", admin, None), ("POST", f"{base}/users", admin, None),
                  ("DELETE", f"{base}/users", admin, None), ("POST", f"{base}/invite", admin, None),
                  ("POST", f"{base}/slack_enable", admin, None),
                  ("POST", f"{base}/credential/gcp-service-account", admin, None),
                  ("POST", f"{base}/region", admin, None), ("PATCH", reg, t, None),
                  ("POST", f"{reg}/users/user|x", t, None), ("POST", f"{reg}/config", t, org),
                  ("POST", f"{reg}/proxy", t, None), ("PATCH", f"{reg}/proxy/{proxy['id']}", t, None),
                  ("POST", f"{reg}/paths/facts/track", t, org), ("POST", f"{reg}/paths/facts/untrack", t, org)]
        shapes = [('{"name":', "}", '"\\u0000"'), ("[", "]", "1")]
        for method, path, token, org_header in routes:
            for open_, close, leaf in shapes:
                for depth in (512, 513, 10_000):
                    what = f"{method} {path} {open_} {depth}"
                    body = (open_ * depth + leaf + close * depth).encode()
                    code, answer = self.api.call(method, path, token, raw=body, org=org_header)
                    self.assertIsNone(self.server.proc.poll(), what)
                    if depth > 512:
                        self.assertIn(code, (400, 406), f"{what}: {code} {str(answer)[:200]}")
                    else:
                        self.assertLess(code, 600, what)
        self.assertEqual(self.api.call("GET", f"{reg}/proxy/{proxy['id']}", t)[0], 200)

    def test_invalid_utf8_bodies_are_refused_and_store_nothing(self):
        org = "org_utf8"
        admin = self.t.org_admin(org)
        bad = b'{"name": "\xc3\x28bad", "description": "\xff"}'
        self.assertEqual(self.api.call("POST", f"/organization/{org}/region", admin, raw=bad), (400, MALFORMED))
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM regions WHERE org = '{org}'", self.db), "0")
        region = self.make_region(org, "r")
        t = self.t.region(org, region)
        self.assertEqual(self.api.call("PATCH", f"/organization/{org}/region/{region}", t, raw=bad),
                         (400, MALFORMED))
        self.assertEqual(self.api.call("POST", f"/organization/{org}/region/{region}/proxy", t, raw=bad),
                         (400, MALFORMED))
        self.assertEqual(self.pg.sql(f"SELECT name FROM regions WHERE org = '{org}'", self.db), "r")
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM proxies WHERE org = '{org}'", self.db), "0")

    def test_credentials(self):
        org = "org_cred"
        admin = self.t.org_admin(org)
        # Credentials belong to a stored organization (made by the organization lifecycle).
        self.pg.sql(f"INSERT INTO organizations (id, name, description, created) VALUES ('{org}', 'C', '', 1)",
                    self.db)
        url = f"/organization/{org}/credential/gcp-service-account"
        self.assertEqual(self.api.call("POST", url, admin, {"Name": "gcp", "credentials": GCP_KEY}),
                         (200, {"msg": "OK"}))
        self.assertEqual(self.api.call("POST", url, admin, {"name": "gcp", "credentials": GCP_KEY}),
                         (409, {"msg": "Resource already exists or field reused"}))
        self.assertEqual(self.api.call("POST", f"/organization/{org}/credential/aws", admin,
                                       {"name": "aws", "credentials": GCP_KEY}),
                         (500, {"msg": "Internal server error - please be patient"}))
        self.assertEqual(self.api.call("POST", url, admin, {"name": "bad", "credentials": {"private_key": 5}}),
                         (400, MALFORMED))
        code, body = self.api.call("GET", f"/organization/{org}/credentials", admin)
        self.assertEqual((code, body), (200, {"credentials": [{"OrgID": org, "Type": "gcp-service-account",
                                                               "Name": "gcp"}],
                                              "page_info": {"total_elements": 1}}))
        stored = self.pg.sql(f"SELECT credentials FROM credentials WHERE org = '{org}'", self.db)
        self.assertNotIn("private_key", stored)
        self.assertNotIn("MIIsecret", stored)
        self.assertNotIn("MIIsecret", self.server.text())

    def test_members_slack_and_query_numbers(self):
        org = "org_mem"
        admin = self.t.org_admin(org)
        code, body = self.api.call("GET", "/slack_config", self.t.user("user|any"))
        self.assertEqual((code, body), (200, {"api_endpoint": "https://chat.example/api/", "client_id": "cid-1",
                                              "scope": "chat:write"}))
        cases = [("size=-1", "Size not a number"), ("size=", "Size not a number"), ("size=2147483648",
                 "Size not a number"), ("after=x", "After not a number"), ("size=2&after=-3", "After not a number")]
        for query, msg in cases:
            with self.subTest(query):
                self.assertEqual(self.api.call("GET", f"/organization/{org}/users?{query}", admin), (406, {"msg": msg}))
        self.assertEqual(self.api.call("POST", f"/organization/{org}/users", admin,
                                       [{"ID": "user|m1", "roles": [{"ID": "rol_view", "name": "viewer"}]}]),
                         (200, {"msg": "OK"}))
        self.assertEqual(self.api.call("POST", f"/organization/{org}/users", admin, {"id": "x"}),
                         (400, {"msg": "Not Acceptable"}))
        code, body = self.api.call("GET", "/organization", self.t.user("user|m1"))
        self.assertEqual(code, 200, body)
        self.assertEqual(body, [])  # the in-memory provider knows no such organization record
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/users", admin), (406, {"msg": "Not Acceptable"}))
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/users?users=user%7Cm1,,x", admin),
                         (200, {"msg": "OK"}))


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class DatabaseDisabledTest(unittest.TestCase):
    def test_no_organization_routes_and_graphql_still_answers(self):
        d = sso.Deployment(self.addCleanup, "nta-org-off-")
        srv, ports = d.start(database="false")
        self.assertTrue(srv.wait_port(ports["query"]), srv.text())
        api = API(ports["query"])
        admin = tokens(d.issuer.mint).org_admin("org_a")
        self.assertEqual(api.call("GET", "/organization/org_a/regions", admin)[0], 404)
        token = d.issuer.mint({"aud": "api://default", "org_id": "org_a", "permissions": ["query:region"]})
        code, body = api.call("POST", "/", token, {"query": "{ __typename }"}, org="org_a")
        self.assertEqual((code, body.get("data")), (200, {"__typename": "Query"}), body)


class Provider:
    """tests/standins/auth0_mgmt.py as management API and issuer."""

    def __init__(self, cleanup):
        self.dir = tempfile.mkdtemp(prefix="nta-mgmt-")
        cleanup(shutil.rmtree, self.dir, True)
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins/auth0_mgmt.py"),
                                      "--cert-dir", self.dir, "--plain-issuer"], stdout=subprocess.PIPE, text=True)
        cleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError("identity-provider stand-in did not start: " + line)
        self.port = int(line.split()[1])
        self.base = "https://127.0.0.1:%d" % self.port
        # The issuer's routes over plain HTTP: the server's key fetch has no CA-file setting.
        self.issuer = self.proc.stdout.readline().split()[1]
        self.cert = os.path.join(self.dir, "cert.pem")
        import ssl
        self.ssl = ssl.create_default_context(cafile=self.cert)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def call(self, method, path, body=None):
        import urllib.request
        import urllib.error
        req = urllib.request.Request(self.base + path, data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method=method)
        try:
            with urllib.request.urlopen(req, timeout=15, context=self.ssl) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def mint(self, claims):
        return self.call("POST", "/_mint", {"claims": claims})[1]["token"]


def exchange(provider, credential):
    """The proxy credential's token request, as an upload client makes it."""
    fields = [base64.b64decode(f).decode() for f in credential.split("$")[2:]]
    client_id, secret, issuer, audience = fields
    assert issuer == provider.issuer, issuer
    return provider.call("POST", "/oauth/token", {"audience": audience, "client_id": client_id,
                                                  "client_secret": secret, "grant_type": "client_credentials"})


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class ProviderProxyTest(unittest.TestCase):
    def test_proxy_credential_uploads_until_revoked(self):
        p = Provider(self.addCleanup)
        d = sso.Deployment(self.addCleanup, "nta-org-prov-", issuer=False)
        srv, ports = d.start(issuer_url=p.issuer, env={"SSL_CERT_FILE": p.cert}, auth0_domain=p.base,
                             auth0='enabled: true, mock: false, client_id: "svc", secret: "svc-secret"')
        self.assertTrue(srv.wait_port(ports["query"]) and srv.wait_port(ports["upload"]), srv.text())
        api = API(ports["query"])
        t = tokens(p.mint)
        orgs = ("org_pa", "org_pb")
        # The provider knows both organizations and their admins, who make a region and a proxy each.
        p.call("POST", "/_set", {
            "organizations": {o: {"id": o, "name": o} for o in orgs},
            "members": {o: {"user|" + o: []} for o in orgs},
            "users": {"user|" + o: {"user_id": "user|" + o, "email": o + "@x.example", "name": o, "app_metadata": {}}
                      for o in orgs}})
        regions, proxies = {}, {}
        for org in orgs:
            code, body = api.call("POST", f"/organization/{org}/region", t.org_admin(org), {"name": "r"})
            self.assertEqual(code, 200, body)
            regions[org] = body["id"]
            code, body = api.call("POST", f"/organization/{org}/region/{regions[org]}/proxy",
                                  t.region(org, regions[org]), {"name": "px"})
            self.assertEqual(code, 200, body)
            proxies[org] = body["id"]
        ra, rb, pb = regions["org_pa"], regions["org_pb"], proxies["org_pb"]
        secret_of = lambda cid: p.call("GET", "/_state")[1]["clients"][cid]["client_secret"]
        b_secret = secret_of(pb)
        ta = t.region("org_pa", ra)
        for method, path in (("GET", f"/organization/org_pa/region/{ra}/proxy/{pb}/token"),
                             ("DELETE", f"/organization/org_pa/region/{ra}/proxy/{pb}/token"),
                             ("DELETE", f"/organization/org_pa/region/{ra}/proxy/{pb}")):
            self.assertEqual(api.call(method, path, ta), (404, NOT_FOUND))
        self.assertEqual(secret_of(pb), b_secret)
        # A's resource server stays when A's admin names B's region.
        self.assertEqual(api.call("DELETE", f"/organization/org_pa/region/{rb}", t.org_admin("org_pa")),
                         (404, NOT_FOUND))
        self.assertIn(rb, p.call("GET", "/_state")[1]["resource_servers"])

        # B's credential obtains an upload token, which the upload listener accepts.
        tb = t.region("org_pb", rb)
        own = f"/organization/org_pb/region/{rb}/proxy/{pb}"
        code, cred = api.call("GET", own + "/token", tb)
        self.assertEqual(code, 200, cred)
        code, answer = exchange(p, cred["token"])
        self.assertEqual(code, 200, answer)
        query = urllib.parse.urlencode({"command": "replace_facts", "version": "5", "certname": "node1",
                                        "producer-timestamp": "2024-05-01T10:00:00.000Z", "region": rb})
        code, _, text = request(f"http://127.0.0.1:{ports['upload']}/qmx/cmd/v1?{query}", sso.FACTS,
                                {"Authorization": "Bearer " + answer["access_token"], "NTA-Organization": "org_pb"},
                                "POST")
        self.assertEqual((code, json.loads(text)), (404, {"message": "ok"}))
        # The credential's audience is B's region only.
        self.assertEqual(exchange(p, cred["token"].rsplit("$", 1)[0] + "$" +
                                  base64.b64encode(ra.encode()).decode())[0], 403)
        # Revoked: the old credential no longer obtains tokens, a new one does.
        self.assertEqual(api.call("DELETE", own + "/token", tb), (200, {"msg": "OK"}))
        code, refused = exchange(p, cred["token"])
        self.assertEqual((code, refused["error"]), (401, "access_denied"))
        fresh = api.call("GET", own + "/token", tb)[1]["token"]
        self.assertEqual(exchange(p, fresh)[0], 200)
        # Deleted: neither the client nor its grants remain.
        self.assertEqual(api.call("DELETE", own, tb), (200, {"msg": "OK"}))
        state = p.call("GET", "/_state")[1]
        self.assertNotIn(pb, state["clients"])
        self.assertFalse([g for g in state["grants"] if g.get("client_id") == pb])
        self.assertEqual(exchange(p, fresh)[0], 401)



QUOTAS = ("quotas: {user_alerts_per_region: 3, tracked_paths_per_attribute: 4, users_per_request: 5,"
          " regions_per_organization: 3, user_alerts_per_organization: 5, host_filter_entries: 4,"
          " host_filter_bytes: 4000, fields_per_filter: 3}\n")


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class QuotaTest(unittest.TestCase):
    """What a tenant configures or asks for at once is bounded: past a quota the request is
    refused 406 naming the setting and nothing is stored; repeated ids cost one provider call."""

    @classmethod
    def setUpClass(cls):
        cls.p = Provider(cls.addClassCleanup)
        d = sso.Deployment(cls.addClassCleanup, "nta-org-quota-", issuer=False)
        cls.srv, ports = d.start(issuer_url=cls.p.issuer, env={"SSL_CERT_FILE": cls.p.cert}, auth0_domain=cls.p.base,
                                 auth0='enabled: true, mock: false, client_id: "svc", secret: "svc-secret"',
                                 extra=QUOTAS)
        if not cls.srv.wait_port(ports["query"]):
            raise AssertionError("server did not start:\n" + cls.srv.text())
        cls.api = API(ports["query"])
        cls.t = tokens(cls.p.mint)
        cls.org = "org_q"
        cls.p.call("POST", "/_set", {
            "organizations": {cls.org: {"id": cls.org, "name": cls.org}},
            "members": {cls.org: {"user|" + cls.org: [], "user|a": [], "user|b": []}},
            "users": {u: {"user_id": u, "email": u + "@x.example", "name": u, "app_metadata": {}}
                      for u in ("user|" + cls.org, "user|a", "user|b")}})
        code, body = cls.api.call("POST", f"/organization/{cls.org}/region", cls.t.org_admin(cls.org), {"name": "r"})
        if code != 200:
            raise AssertionError(body)
        cls.region = body["id"]

    def stored(self):
        code, cfg = self.api.call("GET", f"/organization/{self.org}/region/{self.region}/config",
                                  self.t.region(self.org, self.region))
        self.assertEqual(code, 200, cfg)
        return cfg

    def test_user_alerts_and_tracked_paths_past_the_quota(self):
        t = self.t.region(self.org, self.region)
        base = f"/organization/{self.org}/region/{self.region}"
        alerts = lambda n: {"jobs": {"user_alerts": [{"action": "a%d" % i, "run_time": "@every 1s"}
                                                     for i in range(n)]}}
        before = self.stored()
        self.assertEqual(self.api.call("POST", base + "/config", t, alerts(4), org=self.org),
                         (406, {"msg": "4 user alerts exceeds the quota quotas.user_alerts_per_region (3)"}))
        self.assertEqual(self.stored(), before, "nothing stored")
        self.assertEqual(self.api.call("POST", base + "/config", t, alerts(3), org=self.org), (200, {"msg": "OK"}))
        self.assertEqual(len(self.stored()["jobs"]["user_alerts"]), 3)
        # The tenant that stays at the quota is never refused; one alert more always is.
        answers = {}
        for i in range(1000):
            for n in (3, 4):
                code = self.api.call("POST", base + "/config", t, alerts(n), org=self.org)[0]
                answers[(n, code)] = answers.get((n, code), 0) + 1
        self.assertEqual(answers, {(3, 200): 1000, (4, 406): 1000})

        track = lambda paths: self.api.call("POST", base + "/paths/facts/track", t, paths, org=self.org)
        before = self.stored()
        self.assertEqual(track(["p%d" % i for i in range(5)]),
                         (406, {"msg": "5 tracked paths of facts exceeds the quota "
                                       "quotas.tracked_paths_per_attribute (4)"}))
        self.assertEqual(self.stored(), before, "nothing stored")
        self.assertEqual(track(["p0", "p1", "p2", "p3"]), (200, {"msg": "OK"}))
        self.assertEqual(track(["p0"]), (200, {"msg": "OK"}), "a path tracked already is no growth")
        self.assertEqual(track(["p4"])[0], 406)
        self.assertEqual(self.api.call("POST", base + "/paths/facts/untrack", t, ["p3"], org=self.org)[0], 200)
        self.assertEqual(track(["p4"]), (200, {"msg": "OK"}))

    def test_regions_alerts_of_an_organization_and_sizes_of_filters(self):
        org = self.org
        admin = self.t.org_admin(org)
        regions = [self.region]
        for i in range(2):
            code, body = self.api.call("POST", f"/organization/{org}/region", admin, {"name": "more%d" % i})
            self.assertEqual(code, 200, body)
            regions.append(body["id"])
        self.assertEqual(self.api.call("POST", f"/organization/{org}/region", admin, {"name": "one-more"}),
                         (406, {"msg": "4 regions exceeds the quota quotas.regions_per_organization (3)"}))
        code, listing = self.api.call("GET", f"/organization/{org}/regions", admin)
        self.assertEqual((code, len(listing["regions"])), (200, 3), "nothing stored")

        def post(region, body):
            return self.api.call("POST", f"/organization/{org}/region/{region}/config", self.t.region(org, region),
                                 body, org=org)

        def stored(region):
            code, cfg = self.api.call("GET", f"/organization/{org}/region/{region}/config", self.t.region(org, region))
            self.assertEqual(code, 200, cfg)
            return cfg

        alerts = lambda n: {"jobs": {"user_alerts": [{"action": "a%d" % i, "run_time": "@hourly"} for i in range(n)]}}
        self.addCleanup(lambda: [post(r, alerts(0)) for r in regions[1:]])
        self.assertEqual(post(regions[1], alerts(3)), (200, {"msg": "OK"}))
        self.assertEqual(post(regions[2], alerts(2)), (200, {"msg": "OK"}))
        before = stored(regions[2])
        self.assertEqual(post(regions[2], alerts(3)), (406, {
            "msg": "6 user alerts in the organization exceeds the quota quotas.user_alerts_per_organization (5)"}))
        self.assertEqual(stored(regions[2]), before, "nothing stored")

        # One past each size: refused naming the quota, nothing stored; at it: stored.
        certnames = lambda n: {"OR": [{"certname": {"equalTo": "host-%d" % i}} for i in range(n)]}
        paths = lambda n: ["p%d" % i for i in range(n)]
        cases = [
            ("host_filter entries", lambda n: {"jobs": {"lost_nodes": {"host_filter": certnames(n)}}}, 3,
             "5 entries of jobs.lost_nodes.host_filter exceeds the quota quotas.host_filter_entries (4)"),
            ("change_alerts.fields", lambda n: {"filters": {"change_alerts": {"fields": paths(n)}}}, 3,
             "4 paths of filters.change_alerts.fields exceeds the quota quotas.fields_per_filter (3)"),
            ("required_filters.facts.fields", lambda n: {"required_filters": {"facts": {"fields": paths(n)}}}, 3,
             "4 paths of required_filters.facts.fields exceeds the quota quotas.fields_per_filter (3)"),
        ]
        region = regions[2]
        for what, body, at, refusal in cases:
            with self.subTest(what):
                before = stored(region)
                self.assertEqual(post(region, body(at + 1)), (406, {"msg": refusal}))
                self.assertEqual(stored(region), before, "nothing stored")
                self.assertEqual(post(region, body(at)), (200, {"msg": "OK"}))
        long_name = {"jobs": {"lost_nodes": {"host_filter": {"certname": {"equalTo": "h" * 4000}}}}}
        code, answer = post(region, long_name)
        self.assertEqual(code, 406, answer)
        self.assertIn("bytes of jobs.lost_nodes.host_filter exceeds the quota quotas.host_filter_bytes (4000)",
                      answer["msg"])
        # A member given as {} empties what is stored.
        self.assertIn("OR", stored(region)["jobs"]["lost_nodes"]["host_filter"])
        self.assertEqual(post(region, {"jobs": {"lost_nodes": {"host_filter": {}}}}), (200, {"msg": "OK"}))
        self.assertNotIn("OR", stored(region)["jobs"]["lost_nodes"]["host_filter"])
        self.assertEqual(stored(region)["filters"]["change_alerts"]["fields"], paths(3), "other members are kept")

    def test_repeated_ids_cost_one_provider_call_each(self):
        admin = self.t.org_admin(self.org)
        self.p.call("POST", "/_reset")
        ids = ",".join(["user%7Ca", "user%7Cb"] * 2000)
        self.assertEqual(self.api.call("DELETE", f"/organization/{self.org}/users?users={ids}", admin),
                         (200, {"msg": "OK"}))
        calls = [r for r in self.p.call("GET", "/_requests")[1] if "/members" in r["path"]]
        self.assertEqual(len(calls), 2, calls)
        self.p.call("POST", "/_reset")
        many = ",".join("user%%7Cu%d" % i for i in range(6))
        self.assertEqual(self.api.call("DELETE", f"/organization/{self.org}/users?users={many}", admin),
                         (406, {"msg": "More than 5 users exceeds the quota quotas.users_per_request (5)"}))
        self.assertEqual([r for r in self.p.call("GET", "/_requests")[1] if "/members" in r["path"]], [])

    def add_members(self, org, n):
        """An organization of n members (email m<i>@<org>.example) in the provider's state."""
        state = self.p.call("GET", "/_state")[1]
        ids = ["user|%s-m%04d" % (org, i) for i in range(n)]
        state["organizations"][org] = {"id": org, "name": org}
        state["members"][org] = {u: [] for u in ids}
        state["users"].update({u: {"user_id": u, "email": "m%04d@%s.example" % (i, org), "name": "m%04d" % i,
                                   "app_metadata": {}} for i, u in enumerate(ids)})
        self.p.call("POST", "/_set", {k: state[k] for k in ("organizations", "members", "users")})
        return ids

    def test_a_page_larger_than_the_quota_answers_the_quota_s_members(self):
        # A size is how many members the caller takes at most: past the quota (5 here) the
        # page holds the quota's number, and the provider is asked for no more roles.
        for n in (3, 12, 1200):
            org = "org_p%d" % n
            ids = self.add_members(org, n)
            admin = self.t.org_admin(org)
            for size in (5, 6, 1001, 5000, 2147483647):
                self.p.call("POST", "/_reset")
                code, users = self.api.call("GET", f"/organization/{org}/users?size={size}", admin)
                self.assertEqual(code, 200, (n, size, users))
                self.assertEqual([u["id"] for u in users], ids[:5], (n, size))
                roles = [r for r in self.p.call("GET", "/_requests")[1] if "/members/" in r["path"]]
                self.assertLessEqual(len(roles), 5, (n, size))
            # The page after the first five, and a query, are clamped the same way.
            code, users = self.api.call("GET", f"/organization/{org}/users?size=1001&after=5&query=m00", admin)
            self.assertEqual(code, 200, users)
            self.assertEqual([u["id"] for u in users], ids[:100][5:10])
        # What is still refused: a size that is not a number.
        self.assertEqual(self.api.call("GET", f"/organization/org_p12/users?size=x", self.t.org_admin("org_p12")),
                         (406, {"msg": "Size not a number"}))

    def test_a_change_of_as_many_users_as_the_quota_is_made(self):
        org = "org_c5"
        ids = self.add_members(org, 6)
        admin = self.t.org_admin(org)
        quoted = [u.replace("|", "%7C") for u in ids]
        # Five distinct ids, the quota, each given twice: answered, one provider call each.
        self.p.call("POST", "/_reset")
        self.assertEqual(self.api.call("POST", f"/organization/{org}/users", admin,
                                       [{"ID": u, "roles": []} for u in ids[:5] * 2]), (200, {"msg": "OK"}))
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/users?users={','.join(quoted[:5] * 2)}", admin),
                         (200, {"msg": "OK"}))
        self.assertEqual(sorted(self.p.call("GET", "/_state")[1]["members"][org]), [ids[5]])
        # Six are refused, before any provider call.
        self.p.call("POST", "/_reset")
        self.assertEqual(self.api.call("DELETE", f"/organization/{org}/users?users={','.join(quoted)}", admin),
                         (406, {"msg": "More than 5 users exceeds the quota quotas.users_per_request (5)"}))
        self.assertEqual([r for r in self.p.call("GET", "/_requests")[1] if "/members" in r["path"]], [])

    def test_a_user_named_twice_in_an_update_is_updated_once(self):
        admin = self.t.org_admin(self.org)
        self.p.call("POST", "/_reset")
        viewer = [{"ID": "rol_view", "name": "viewer"}]
        body = [{"ID": "user|a", "roles": []}, {"ID": "user|b", "roles": viewer}, {"ID": "user|a", "roles": viewer}]
        self.assertEqual(self.api.call("POST", f"/organization/{self.org}/users", admin, body), (200, {"msg": "OK"}))
        reads = [r["path"] for r in self.p.call("GET", "/_requests")[1]
                 if "/members/" in r["path"] and r["method"] == "GET"]
        self.assertEqual(sorted(p.split("/members/")[1].split("/")[0] for p in reads), ["user%7Ca", "user%7Cb"])
        # The later entry wins, as when each was applied in turn.
        adds = [r for r in self.p.call("GET", "/_requests")[1] if r["method"] == "POST" and "user%7Ca" in r["path"]]
        self.assertEqual([a["body"] for a in adds], [{"roles": ["rol_view"]}])
        many = [{"ID": "user|u%d" % i, "roles": []} for i in range(6)]
        self.assertEqual(self.api.call("POST", f"/organization/{self.org}/users", admin, many),
                         (406, {"msg": "More than 5 users exceeds the quota quotas.users_per_request (5)"}))

if __name__ == "__main__":
    unittest.main()
