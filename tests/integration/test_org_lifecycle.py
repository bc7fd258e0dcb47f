"""Organization creation, billing registration, the chat connection and the usage meter
end to end: the built server in basic mode against a real PostgreSQL tenancy database,
with the billing, chat, workflow-service and search stand-ins.
"""
import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from harness import ServerProcess, free_port
import test_sso as sso

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
import elasticsearch as es_standin  # noqa: E402

BIN, SRC, PG_URL = sso.BIN, sso.SRC, sso.PG_URL
S3 = os.environ.get("NTA_TEST_S3", "")
ORG = "org_ABCDEF0123456789"
KEY = base64.b64encode(bytes(range(32))).decode()
BASIC = {"Authorization": "Basic " + base64.b64encode(b"operator:op-pass").decode()}
STRIPE_KEY = "sk_test_lifecycle"
TESSARY_TOKEN = "tessary-lifecycle-token"
NOT_REGISTERED = ("Not accpetable - organization not registered with Stripe. "
                  "Please call /stripe/sync before proceeding again.")


def call(url, method="GET", body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            text = r.read().decode()
            return r.status, dict(r.headers), json.loads(text) if text else None
    except urllib.error.HTTPError as e:
        text = e.read().decode()
        try:
            return e.code, dict(e.headers), json.loads(text)
        except ValueError:
            return e.code, dict(e.headers), text


def start_standin(cleanup, script, *args):
    """A stand-in; it prints "PORT <n>" once listening."""
    argv = [sys.executable, os.path.join(SRC, "tests/standins", script), *args]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    cleanup(proc.wait, 10)
    cleanup(proc.kill)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        raise AssertionError(f"{script} did not start: {line!r}")
    return int(line.split()[1])


def slug(region_id):
    """The index prefix of a region: its UUID bytes in unpadded lower-case base32."""
    import uuid
    return base64.b32encode(uuid.UUID(region_id).bytes).decode().rstrip("=").lower()


def server_yaml(work, db, ports, es_port, stripe, slack, tessary, database="true"):
    return f"""
unique_application_id: 9f0c4f0e-9d8e-4c55-8f8e-5d2f7c3a1b21
admin: {{log_level: info, prometheus: {{namespace: nta}}, encryption_key: "{KEY}",
        nta: {{client_id: nta-machine, secret: machine-secret-zz}}}}
database: {{enabled: {database}, host: "{db['host']}", port: {db['port']}, user: "{db['user']}",
           password: "{db['password']}", database: "{db['database']}"}}
auth0: {{enabled: false, mock: true}}
stripe: {{secret_key: "{STRIPE_KEY}", url: "http://127.0.0.1:{stripe}", environment: test}}
slack: {{api_endpoint: "http://127.0.0.1:{slack}/", client_id: "123.456", client_secret: "app-secret"}}
tessary: {{api_endpoint: "http://127.0.0.1:{tessary}", token: "{TESSARY_TOKEN}"}}
ssl_dir: {work}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {work}/kv}}
backends:
  os: {{enabled: true, type: s3, endpoint: "{S3}", disable_ssl: true, force_path_style: true,
        access_key_id: test, secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{es_port}"}}
  nta: {{enabled: false}}
  redis: {{enabled: false}}
  file: {{enabled: false}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true, user: operator, password: op-pass}}
  admin: {{host: 127.0.0.1, port: "{ports['admin']}", no_tls: true, enabled: true, user: operator, password: op-pass}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
"""


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
@unittest.skipUnless(S3, "NTA_TEST_S3 unset")
class OrganizationLifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cleanup = cls.addClassCleanup
        cls.pg = sso.Postgres(PG_URL)
        cls.db = db = cls.pg.create_database(cleanup)
        cls.stripe = start_standin(cleanup, "stripe.py", "--key", STRIPE_KEY)
        cls.slack = start_standin(cleanup, "slack.py", "--client-id", "123.456", "--client-secret", "app-secret")
        cls.tessary = start_standin(cleanup, "tessary.py", "--token", TESSARY_TOKEN)
        cls.es = es_standin.start()
        cleanup(cls.es.server_close)
        cleanup(cls.es.shutdown)
        cls.es_url = f"http://127.0.0.1:{cls.es.server_port}"
        cls.work = tempfile.mkdtemp(prefix="nta-lifecycle-")
        cleanup(shutil.rmtree, cls.work, True)
        cls.ports = {k: free_port() for k in ("query", "admin")}
        cls.server = ServerProcess(cls.work, server_yaml(cls.work, cls.pg.settings(db), cls.ports, cls.es.server_port,
                                                         cls.stripe, cls.slack, cls.tessary))
        cleanup(cls.server.stop)
        if not cls.server.wait_port(cls.ports["query"], 60):
            raise AssertionError("server did not start:\n" + cls.server.text())
        cls.q = f"http://127.0.0.1:{cls.ports['query']}"
        # Everything below runs in order: the organization is made once and then used.
        cls.first = call(cls.q + "/organization", "POST", {"name": "acme", "description": "d", "Email": "a@b.c"},
                         BASIC)
        cls.customers_after_first = cls.customer_posts()
        cls.secrets_after_first = cls.tessary_requests()
        cls.second = call(cls.q + "/organization", "POST", {"name": "acme", "description": "d", "Email": "a@b.c"},
                          BASIC)
        cls.status_never_connected = call(cls.q + f"/organization/{ORG}/slack_status", headers=BASIC)

    @classmethod
    def customer_posts(cls):
        _, _, reqs = call(f"http://127.0.0.1:{cls.stripe}/_requests")
        return [r for r in reqs if r["method"] == "POST" and r["path"] == "/v1/customers"]

    @classmethod
    def tessary_requests(cls):
        _, _, body = call(f"http://127.0.0.1:{cls.tessary}/_standin/requests")
        return body["requests"]

    def log_tail(self):
        lines = [l for l in self.server.text().splitlines() if "scheduler.cpp" not in l and "build.cpp" not in l]
        return "\n".join(lines[-25:])

    def api(self, method, path, body=None, headers=BASIC):
        code, _, reply = call(self.q + path, method, body, headers)
        return code, reply

    def test_create_then_resume(self):
        code, _, body = self.first
        self.assertEqual(code, 200, body)
        self.assertEqual(list(body), ["ID", "Name", "Description", "Created"])
        # Basic credentials: the fixed identifier, the other fields empty.
        self.assertEqual((body["ID"], body["Name"], body["Description"]), (ORG, "", ""))
        # One customer, with the body's e-mail and the organization in its metadata.
        self.assertEqual(len(self.customers_after_first), 1)
        form = dict(map(tuple, self.customers_after_first[0]["form"]))
        self.assertEqual(form["email"], "a@b.c")
        self.assertEqual(form["metadata[nta/account.id]"], ORG)
        # The workflow with its four secrets (created the first time) and a revision.
        _, _, state = call(f"http://127.0.0.1:{self.tessary}/_standin/state")
        text = json.dumps(state)
        self.assertIn("nta-org-billing-" + ORG, text)
        firsts = [r for r in self.secrets_after_first if r["path"].endswith("/secrets")]
        self.assertEqual(sorted(json.loads(r["body"])["name"] for r in firsts),
                         ["nta_client_id", "nta_client_secret", "organization_id", "stripe_key"])
        self.assertTrue(any(r["path"].endswith("/revisions") for r in self.secrets_after_first))
        # The second run: 200, no second customer, the secrets updated by PUT.
        code, _, body = self.second
        self.assertEqual(code, 200, body)
        self.assertEqual(len(self.customer_posts()), 1)
        later = self.tessary_requests()[len(self.secrets_after_first):]
        self.assertEqual(sorted(r["path"].rsplit("/", 1)[1] for r in later if r["method"] == "PUT"),
                         ["nta_client_id", "nta_client_secret", "organization_id", "stripe_key"])
        # Region names are unique per organization: the repeated run keeps the one
        # default region.
        code, regions = self.api("GET", f"/organization/{ORG}/regions")
        self.assertEqual(code, 200, regions)
        defaults = [r for r in regions["regions"] if r["name"] == f"org {ORG} default region"]
        self.assertEqual(len(defaults), 1)
        self.assertEqual(defaults[0]["description"], "default region for organization ")
        # It is found before the identity provider is asked, so none is made there either.
        self.assertIn(f"Organization {ORG} already has its default region", self.server.text())
        # The log never shows the configured secrets.
        log = self.server.text()
        for secret in ("machine-secret-zz", STRIPE_KEY, TESSARY_TOKEN):
            self.assertNotIn(secret, log)

    def test_get_and_sync(self):
        customer = dict(map(tuple, self.customers_after_first[0]["form"]))
        code, body = self.api("GET", f"/organization/{ORG}")
        self.assertEqual(code, 200, body)
        self.assertEqual(list(body), ["id", "name", "description", "customer_id", "created",
                                      "slack_authorized_status"])
        self.assertTrue(body["customer_id"].startswith("cus_"), body)
        code, row = self.api("POST", f"/organization/{ORG}/stripe/sync")
        self.assertEqual(code, 200, row)
        self.assertEqual(row["CustomerID"], body["customer_id"])
        self.assertEqual(len(self.customer_posts()), 1)
        self.assertEqual(customer["email"], "a@b.c")

    def test_bad_create_bodies(self):
        for body in ({"name": ""}, {"description": "no name"}, {"name": "x" * 256}, {"name": 5}, [1]):
            with self.subTest(body=body):
                self.assertEqual(self.api("POST", "/organization", body),
                                 (400, {"msg": "Not acceptable - JSON payload malformed."}))

    def test_invoice_parameters(self):
        path = f"/organization/{ORG}/stripe/invoices"
        self.assertEqual(self.api("GET", path + "?from=2024-01-01T00:00:00Z"),
                         (406, {"msg": "'to' parameter required, and must be RFC3339 Timestamp."}))
        self.assertEqual(self.api("GET", path + "?to=2024-01-01T00:00:00Z"),
                         (406, {"msg": "'from' parameter required, and must be RFC3339 Timestamp."}))
        code, body = self.api("GET", path + "?from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z")
        self.assertEqual((code, body), (200, []))
        # Listed by creation, shown when their period ends within the range (both ends).
        _, customer = self.api("GET", f"/organization/{ORG}")
        jan, feb = 1704067200, 1706745600  # 2024-01-01 and 2024-02-01, 00:00:00 UTC
        call(f"http://127.0.0.1:{self.stripe}/_seed", "POST", {"invoices": [
            {"id": "in_start", "customer": customer["customer_id"], "created": jan + 10, "period_end": jan,
             "amount_due": 500, "amount_remaining": 200, "paid": False},
            {"id": "in_end", "customer": customer["customer_id"], "created": jan + 20, "period_end": feb},
            {"id": "in_later", "customer": customer["customer_id"], "created": jan + 30, "period_end": feb + 1}]})
        code, body = self.api("GET", path + "?from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z")
        self.assertEqual(code, 200, body)
        by_id = {i["hosted_invoice_url"].rsplit("/", 1)[1]: i for i in body}
        self.assertEqual(sorted(by_id), ["in_end", "in_start"])
        first = by_id["in_start"]
        self.assertEqual(list(first), ["hosted_invoice_url", "amount_due", "amount_remaining", "paid", "due_date"])
        self.assertEqual((first["amount_due"], first["amount_remaining"], first["paid"]), (500, 200, False))
        self.assertEqual(datetime.datetime.fromisoformat(first["due_date"].replace("Z", "+00:00")).timestamp(), jan)

    def test_upcoming_invoice_period_end_bounds(self):
        # A period end outside years 1-9999 is invalid data from the billing service: the
        # route's error, not a date made up from it.
        _, customer = self.api("GET", f"/organization/{ORG}")
        path = f"/organization/{ORG}/stripe/invoices/upcoming"
        internal = (500, {"msg": "Internal server error - please be patient"})
        for period_end, want in ((-2**63, internal), (-62135596801, internal), (253402300800, internal),
                                 (2**64 - 1, internal), (1e300, internal),
                                 (-62135596800, 200), (253402300799, 200), (1704067200, 200)):
            with self.subTest(period_end=period_end):
                call(f"http://127.0.0.1:{self.stripe}/_seed", "POST",
                     {"upcoming": {customer["customer_id"]: {"created": 1704067200, "period_end": period_end}}})
                code, body = self.api("GET", path)
                if want == 200:
                    self.assertEqual(code, 200, body)
                    self.assertTrue(body["due_date"].startswith(("0001-", "0000-", "9999-", "10000-", "2024-", "2023-")),
                                    body)
                else:
                    self.assertEqual((code, body), want)

    def test_slack_enable_and_status(self):
        code, _, body = self.status_never_connected
        self.assertEqual((code, body), (500, {"msg": "Failure to decrypt Slack token"}))
        redirect, code = "https://x/cb?a=1", "c&grant_type=x"
        call(f"http://127.0.0.1:{self.slack}/_seed", "POST", {"codes": {code: redirect}})
        status, row = self.api("POST", f"/organization/{ORG}/slack_enable", {"redirect_uri": redirect, "code": code})
        self.assertEqual(status, 200, (row, self.log_tail()))
        self.assertEqual(row["SlackAuthorizedStatus"], "authed")
        self.assertEqual(row["SlackRedirectUri"], redirect)
        _, _, reqs = call(f"http://127.0.0.1:{self.slack}/_requests")
        oauth = [r for r in reqs if r["path"] == "/api/oauth.v2.access"]
        self.assertEqual(len(oauth), 1)
        self.assertEqual(sorted(map(tuple, oauth[0]["query"])),
                         sorted([("redirect_uri", redirect), ("code", code), ("grant_type", "authorization_code")]))
        tests = [r for r in reqs if r["path"] == "/api/auth.test"]
        self.assertEqual(len(tests), 1)
        self.assertTrue(row["SlackOAuthToken"])
        self.assertNotIn("xoxb-", row["SlackOAuthToken"])
        self.assertNotIn("xoxb-", self.server.text())
        # Connected and tested: the status is answered without asking the chat service.
        before = len(reqs)
        self.assertEqual(self.api("GET", f"/organization/{ORG}/slack_status"), (200, {"status": "authed"}))
        _, _, reqs = call(f"http://127.0.0.1:{self.slack}/_requests")
        self.assertEqual(len(reqs), before)
        # The workflow service received the connection with the clear token.
        conns = [r for r in self.tessary_requests() if r["path"] == "/api/connections"]
        self.assertEqual(len(conns), 1)
        self.assertIn(ORG + "-slack-nta-notifications-bot", conns[0]["body"])

    def test_usage_meter(self):
        admin = f"http://127.0.0.1:{self.ports['admin']}"
        for i in range(44):
            code, body = self.api("POST", f"/organization/{ORG}/region", {"name": "meter-%02d" % i})
            self.assertIn(code, (200, 409), body)
        code, regions = self.api("GET", f"/organization/{ORG}/regions")
        ids = [r["id"] for r in regions["regions"]]
        now = datetime.datetime.now(datetime.timezone.utc)
        start = now.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
        nxt = (start + datetime.timedelta(days=32)).replace(day=1)
        inside, outside = ids[0], ids[1]
        for region, when, name in ((inside, start, "at-start"), (outside, nxt, "at-end")):
            index = slug(region) + "-fact"
            call(f"{self.es_url}/{index}/_doc/{name}", "PUT",
                 {"certname": name, "producer_timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                  "values": {"os": {"family": "Debian"}}})
            call(f"{self.es_url}/{index}/_refresh", "POST", {})
        code, _, body = call(f"{admin}/billing/org/{ORG}", headers=BASIC)
        self.assertEqual(code, 200, (body, self.log_tail()))
        self.assertEqual(list(body), ["CustomerID", "regions"])
        self.assertTrue(body["CustomerID"].startswith("cus_"))
        self.assertEqual(len(body["regions"]), 45)
        self.assertEqual(set(body["regions"]), set(self.all_region_ids()))
        self.assertEqual(body["regions"][inside], {"nodes": 1})
        self.assertEqual(body["regions"][outside], {"nodes": 0})
        # Most regions have no index (the engine says index_not_found_exception): 0 nodes.
        # A 404 that is not the engine's own (a proxy) must not bill the region as empty.
        index = slug(inside) + "-fact"
        call(f"{self.es_url}/_standin/fail", "POST",
             {"path_regex": "^/%s/_search$" % index, "status": 404, "body": {"error": "Not Found"}})
        try:
            code, _, body = call(f"{admin}/billing/org/{ORG}", headers=BASIC)
        finally:
            call(f"{self.es_url}/_standin/fail", "DELETE")
        self.assertEqual((code, body), (500, {"msg": "Internal server error - please be patient"}))
        self.assertIn(f"Failed to get node count for region {inside}: Resource not found - code 404",
                      self.server.text())
        code, headers, body = call(f"{admin}/billing/org/{ORG}",
                                   headers={"Authorization": "Basic " + base64.b64encode(b"operator:no").decode()})
        self.assertEqual(code, 401, body)
        self.assertIn("WWW-Authenticate", headers)
        code, _, body = call(f"{admin}/billing/org/org_unknown", headers=BASIC)
        self.assertEqual((code, body), (404, {"msg": "Resource not found"}))

    def all_region_ids(self):
        text = self.pg.sql("SELECT id FROM regions WHERE org = '%s'" % ORG, db=self.db)
        return text.split()


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class MeterWithoutDatabaseTest(unittest.TestCase):
    def test_meter_answers_503_and_the_server_runs(self):
        work = tempfile.mkdtemp(prefix="nta-meter-off-")
        self.addCleanup(shutil.rmtree, work, True)
        ports = {k: free_port() for k in ("query", "admin")}
        db = {"host": "127.0.0.1", "port": 9, "user": "x", "password": "x", "database": "x"}
        es = es_standin.start()
        self.addCleanup(es.server_close)
        self.addCleanup(es.shutdown)
        srv = ServerProcess(work, server_yaml(work, db, ports, es.server_port, 9, 9, 9, database="false"))
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_port(ports["admin"], 30), srv.text())
        url = f"http://127.0.0.1:{ports['admin']}/billing/org/{ORG}"
        code, _, body = call(url, headers=BASIC)
        self.assertEqual((code, body), (503, {"msg": "Usage meter needs the tenancy database - set database.enabled"}))
        code, headers, _ = call(url, headers={"Authorization": "Basic " + base64.b64encode(b"a:b").decode()})
        self.assertEqual(code, 401)
        self.assertIn("WWW-Authenticate", headers)


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class IdentityProviderRoadTest(unittest.TestCase):
    """The identity-provider stand-in as management API and issuer."""

    def test_delete_needs_the_permission_and_invitations_stop_at_the_first_failure(self):
        import test_org_api as org_api
        p = org_api.Provider(self.addCleanup)
        d = sso.Deployment(self.addCleanup, "nta-life-prov-", issuer=False)
        srv, ports = d.start(issuer_url=p.issuer, env={"SSL_CERT_FILE": p.cert}, auth0_domain=p.base,
                             auth0='enabled: true, mock: false, client_id: "svc", secret: "svc-secret"')
        self.assertTrue(srv.wait_port(ports["query"]), srv.text())
        api = org_api.API(ports["query"])
        org, admin_sub = "org_sso", "user|admin"
        p.call("POST", "/_set", {
            "organizations": {org: {"id": org, "name": org}},
            "members": {org: {admin_sub: [], "user|plain": []}},
            "users": {admin_sub: {"user_id": admin_sub, "email": "admin@x.example", "name": "Ada", "app_metadata": {}},
                      "user|plain": {"user_id": "user|plain", "email": "p@x.example", "name": "P",
                                     "app_metadata": {}}}})
        member = p.mint({"aud": "api://default", "org_id": org, "permissions": [], "sub": "user|plain"})
        admin = p.mint({"aud": "api://default", "org_id": org, "permissions": ["admin:organization"],
                        "sub": admin_sub})
        self.assertEqual(api.call("DELETE", f"/organization/{org}", member), (401, {"msg": "Unauthorized"}))
        self.assertIn(org, p.call("GET", "/_state")[1]["organizations"])
        self.assertEqual(api.call("GET", f"/organization/{org}/invite", admin), (200, []))
        self.assertEqual(api.call("POST", f"/organization/{org}/invite", admin, [{"email": "one@x.example"}]),
                         (200, {"msg": "OK"}))
        # The next invitation fails at the provider: its error is answered, the one after
        # it is never sent, the one before stays sent.
        p.call("POST", "/_fail", {"method": "POST", "path": f"organizations/{org}/invitations", "status": 409,
                                  "body": json.dumps({"statusCode": 409, "error": "Conflict", "message": "already invited"})})
        code, body = api.call("POST", f"/organization/{org}/invite", admin,
                              [{"email": "two@x.example", "role": []}, {"email": "three@x.example"}])
        self.assertNotEqual(code, 200, (body, p.call("GET", "/_requests")[1][-4:]))
        self.assertIn("msg", body)
        sent = [json.loads(r["body"]) if isinstance(r["body"], str) else r["body"]
                for r in p.call("GET", "/_requests")[1]
                if r["method"] == "POST" and r["path"].endswith("/invitations")]
        emails = [b["invitee"]["email"] for b in sent]
        self.assertEqual(emails, ["one@x.example", "two@x.example"])
        for b in sent:
            self.assertEqual(b["inviter"]["name"], "Ada")
        code, body = api.call("GET", f"/organization/{org}/invite", admin)
        self.assertEqual(code, 200, body)
        self.assertEqual([i["email"] for i in body], ["one@x.example"])
        self.assertEqual(api.call("POST", f"/organization/{org}/invite", admin, [{}] * 101),
                         (400, {"msg": "Not Acceptable"}))
