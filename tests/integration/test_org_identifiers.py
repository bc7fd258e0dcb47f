"""Identifiers of odd form in the organization API's paths, one table per kind of route:
the permission check is asked about the identifier as written (a caller it refuses gets
401 whatever the form), and an identifier that passed it but cannot name data is
answered 404 {"msg": "Resource not found"}. Nothing is stored for any of them.

The built server in SSO multi-tenant mode against a real PostgreSQL tenancy database,
tokens from the OIDC issuer stand-in.
"""
import os
import unittest
import urllib.parse

import test_org_api as org_api
import test_sso as sso

BIN, SRC, PG_URL = sso.BIN, sso.SRC, sso.PG_URL
NOT_FOUND = org_api.NOT_FOUND
UNAUTHORIZED = org_api.UNAUTHORIZED

# Organization identifiers as the caller writes them in the path, and as the server
# reads them (the path parameter is decoded).
ODD_ORGS = [
    ("org.dot", "org.dot"),
    ("org%20space", "org space"),
    ("org%3Bsemi", "org;semi"),
    ("org%27quote", "org'quote"),
    ("a" * 65, "a" * 65),
]
ODD_REGIONS = ["not-a-uuid", "r%20x", "123e4567-e89b-12d3-a456-42661417400"]


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class OddIdentifiersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = sso.Deployment(cls.addClassCleanup, "nta-org-ids-")
        cls.pg, cls.db = d.pg, d.db
        cls.server, cls.ports = d.start()
        if not cls.server.wait_port(cls.ports["query"]):
            raise AssertionError("server did not start:\n" + cls.server.text())
        cls.api = org_api.API(cls.ports["query"])
        cls.t = org_api.tokens(d.issuer.mint)
        code, body = cls.api.call("POST", "/organization/org_ids/region", cls.t.org_admin("org_ids"), {"name": "r"})
        if code != 200:
            raise AssertionError(f"region not made: {code} {body}")
        cls.region = body["id"]

    def rows(self):
        return self.pg.sql("SELECT count(*) FROM regions", self.db) + "/" + \
            self.pg.sql("SELECT count(*) FROM credentials", self.db)

    def check(self, cases):
        before = self.rows()
        for name, method, path, token, body, org, want in cases:
            with self.subTest(name, path=path):
                self.assertEqual(self.api.call(method, path, token, body, org=org), want)
        self.assertEqual(self.rows(), before)

    def test_organization_scope_routes(self):
        # "admin:organization" on the path's organization: a token of that very
        # organization passes the check, so the form alone decides; another
        # organization's token is refused first.
        cases = []
        for written, read in ODD_ORGS:
            own, other = self.t.org_admin(read), self.t.org_admin("org_ids")
            for method, route, body in (("GET", "/regions", None), ("GET", "/users", None),
                                        ("GET", "/credentials", None), ("GET", "/invite", None),
                                        ("POST", "/invite", []), ("POST", "/region", {"name": "n"}),
                                        ("POST", "/credential/gcp", {"name": "n"}), ("DELETE", "", None),
                                        ("GET", "/stripe/products", None)):
                path = f"/organization/{written}{route}"
                cases.append(("own token", method, path, own, body, None, (404, NOT_FOUND)))
                cases.append(("other token", method, path, other, body, None, (401, UNAUTHORIZED)))
        self.check(cases)

    def test_user_then_organization_routes(self):
        # The caller's user id first, then the check on the path's organization.
        cases = []
        for written, read in ODD_ORGS:
            own = self.t.org_admin(read)
            cases.append(("slack enable", "POST", f"/organization/{written}/slack_enable", own,
                          {"code": "c", "redirect_uri": "r"}, None, (404, NOT_FOUND)))
            cases.append(("slack enable, other", "POST", f"/organization/{written}/slack_enable",
                          self.t.org_admin("org_ids"), {"code": "c"}, None, (401, UNAUTHORIZED)))
        self.check(cases)

    def test_region_scope_routes(self):
        # "query:region"/"admin:region" on the path's organization and region: the region
        # check asks whether the region belongs to the organization, which an odd one
        # never does, so the caller is refused.
        r = self.region
        cases = []
        for written, read in ODD_ORGS:
            token = self.t.region(read, r)
            for method, route in (("GET", ""), ("GET", "/config"), ("GET", "/proxy"), ("PATCH", "")):
                cases.append(("odd organization", method, f"/organization/{written}/region/{r}{route}", token,
                              {"name": "n"} if method == "PATCH" else None, None, (401, UNAUTHORIZED)))
        for odd in ODD_REGIONS:
            token = self.t.region("org_ids", urllib.parse.unquote(odd))
            for method, route in (("GET", ""), ("GET", "/config"), ("GET", "/proxy")):
                cases.append(("odd region", method, f"/organization/org_ids/region/{odd}{route}", token, None, None,
                              (401, UNAUTHORIZED)))
            # The organization of the header decides these two.
            cases.append(("odd region, header org", "POST", f"/organization/org_ids/region/{odd}/paths/facts/track",
                          token, ["a"], "org_ids", (401, UNAUTHORIZED)))
        self.check(cases)

    def test_organization_checked_region_routes(self):
        # Deleting a region checks "admin:organization" only: the region's form decides.
        admin = self.t.org_admin("org_ids")
        cases = [("odd region", "DELETE", f"/organization/org_ids/region/{odd}", admin, None, None, (404, NOT_FOUND))
                 for odd in ODD_REGIONS]
        for written, read in ODD_ORGS:
            cases.append(("odd organization", "DELETE", f"/organization/{written}/region/{self.region}",
                          self.t.org_admin(read), None, None, (404, NOT_FOUND)))
        self.check(cases)
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM regions WHERE id = '{self.region}'", self.db), "1")


if __name__ == "__main__":
    unittest.main()
