"""SSO mode end to end: the built server against the OIDC issuer stand-in and a real
PostgreSQL tenancy database, with the in-memory identity-provider client.

Each test run works in databases of its own (created here, dropped afterwards), so that
parallel runs against the shared PostgreSQL server do not meet.
"""
import base64
import gzip
import json
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

from harness import SANITIZED, ServerProcess, free_port

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")
PG_URL = os.environ.get("NTA_TEST_PG_URL") or (
    "postgres://postgres@127.0.0.1:%s/nta_test" % os.environ["NTA_TEST_PG_PORT"]
    if os.environ.get("NTA_TEST_PG_PORT") else "")
PG_URL = PG_URL if shutil.which("psql") else ""


def request(url, body=None, headers=None, method=None):
    req = urllib.request.Request(url, data=body, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


class Postgres:
    """psql against the test server; `db` None means the database of NTA_TEST_PG_URL."""

    def __init__(self, url):
        self.url = urllib.parse.urlsplit(url)

    def uri(self, db=None):
        u = self.url
        return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + db if db else u.path, u.query, ""))

    def sql(self, statement, db=None):
        r = subprocess.run(["psql", self.uri(db), "-v", "ON_ERROR_STOP=1", "-X", "-q", "-At", "-c", statement],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"psql failed: {statement}\n{r.stderr}")
        return r.stdout.strip()

    def create_database(self, cleanup):
        name = "nta_sso_" + uuid.uuid4().hex[:12]
        self.sql(f'CREATE DATABASE "{name}"')
        cleanup(self.sql, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        return name

    def settings(self, db):
        u = self.url
        return {"host": u.hostname, "port": str(u.port or 5432), "user": urllib.parse.unquote(u.username or ""),
                "password": urllib.parse.unquote(u.password or ""), "database": db}


class Issuer:
    def __init__(self, cleanup):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins/oidc_issuer.py")],
                                     stdout=subprocess.PIPE, text=True)
        cleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError("issuer stand-in did not start: " + line)
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])
        self.issuer = self.base + "/"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def mint(self, claims, alg="RS256", flip=False, kid=None, omit=()):
        req = {"claims": claims, "alg": alg, "flip": flip, "omit": list(omit)}
        if kid:
            req["kid"] = kid
        status, _, body = request(self.base + "/_mint", json.dumps(req).encode(), method="POST")
        assert status == 200, body
        return json.loads(body)["token"]

    def fetches(self):
        c = json.loads(request(self.base + "/_counters")[2])
        return c["discovery"] + c["jwks"]


class Server(ServerProcess):
    def __init__(self, cleanup, workdir, yaml_text, name="server", env=None):
        super().__init__(workdir, yaml_text, name, env)
        cleanup(self.stop)

    def wait_port(self, port, timeout=60):
        return super().wait_port(port, timeout)


def server_yaml(workdir, db, issuer, ports, auth0="enabled: true, mock: true", admin="", database="true",
                query_auth=None, extra="", auth0_domain="tenant.example"):
    d = db
    query_auth = query_auth or f'sso: {{issuer: "{issuer}"}}'
    return f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}{admin}}}
database: {{enabled: {database}, host: "{d['host']}", port: {d['port']}, user: "{d['user']}",
           password: "{d['password']}", database: "{d['database']}"}}
auth0: {{{auth0}, domain: "{auth0_domain}"}}
ssl_dir: {workdir}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {workdir}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: false}}}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true, {query_auth}}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  admin: {{host: 127.0.0.1, port: "{ports['admin']}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, enabled: true, sso: {{issuer: "{issuer}"}}}}
{extra}"""


FACTS = gzip.compress(json.dumps({"name": "node1", "values": {"os": {"family": "Debian"}}}).encode())


class Deployment:
    """A database of its own, the issuer stand-in and a work directory, from which server
    instances are started, each on fresh ports. `cleanup` is addCleanup or addClassCleanup."""

    def __init__(self, cleanup, prefix, issuer=True):
        self.cleanup = cleanup
        self.pg = Postgres(PG_URL)
        self.db = self.pg.create_database(cleanup)
        self.issuer = Issuer(cleanup) if issuer else None
        self.work = tempfile.mkdtemp(prefix=prefix)
        cleanup(shutil.rmtree, self.work, True)

    def start(self, name="server", issuer_url=None, env=None, **yaml_options):
        ports = {k: free_port() for k in ("query", "metrics", "admin", "upload")}
        issuer_url = issuer_url or self.issuer.issuer
        srv = Server(self.cleanup, self.work,
                     server_yaml(self.work, self.pg.settings(self.db), issuer_url, ports, **yaml_options),
                     name, env)
        return srv, ports


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class SSOTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = Deployment(cls.addClassCleanup, "nta-sso-")
        cls.pg, cls.db, cls.issuer = d.pg, d.db, d.issuer
        cls.server, cls.ports = d.start()
        for name in ("upload", "query"):
            if not cls.server.wait_port(cls.ports[name]):
                raise AssertionError("server did not start:\n" + cls.server.text())
        cls.region = str(uuid.uuid4())
        cls.pg.sql(f"INSERT INTO regions (id, name, created, org) VALUES ('{cls.region}', 'r1', 0, 'org_a')", cls.db)

    def upload(self, token=None, org="org_a", region=None, header="Authorization"):
        headers = {"Content-Type": "application/octet-stream"}
        if token is not None:
            headers[header] = "Bearer " + token
        if org is not None:
            headers["NTA-Organization"] = org
        query = urllib.parse.urlencode({"command": "replace_facts", "version": "5", "certname": "node1",
                                        "producer-timestamp": "2024-05-01T10:00:00.000Z",
                                        "region": self.region if region is None else region})
        return request(f"http://127.0.0.1:{self.ports['upload']}/qmx/cmd/v1?{query}", FACTS, headers, "POST")

    def graphql(self, token=None, org="org_a", region=None):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if org is not None:
            headers["NTA-Organization"] = org
        path = urllib.parse.quote(self.region if region is None else region, safe="")
        return request(f"http://127.0.0.1:{self.ports['query']}/{path}",
                       json.dumps({"query": "{ __typename }"}).encode(), headers, "POST")

    def test_schema_of_an_empty_database(self):
        tables = self.pg.sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                             "WHERE table_schema = 'public'", self.db)
        self.assertEqual(tables, "credentials,migrations,organizations,proxies,regions")
        self.assertEqual(self.pg.sql("SELECT version FROM public.migrations", self.db), "7")
        constraints = set(self.pg.sql("SELECT conname FROM pg_constraint c JOIN pg_namespace n "
                                      "ON n.oid = c.connamespace WHERE n.nspname = 'public'", self.db).split("\n"))
        for name in ("region_prevent_collisions", "org_name_reuse", "proxy_prevent_collisions", "region_name_reuse"):
            self.assertIn(name, constraints)
        indexes = set(self.pg.sql("SELECT indexname FROM pg_indexes WHERE schemaname = 'public'", self.db).split("\n"))
        self.assertLessEqual({"region_org_index", "proxy_region_org_index"}, indexes)

    def test_upload_acceptance_table(self):
        R = self.region
        now = int(time.time())
        up = ["upload:region"]
        mint = self.issuer.mint
        cases = [
            ("minted", mint({"aud": R, "permissions": up}), "org_a", 404),
            ("other organization", mint({"aud": R, "permissions": up}), "org_b", 401),
            ("no organization header", mint({"aud": R, "permissions": up}), None, 404),
            ("wrong audience", mint({"aud": str(uuid.uuid4()), "permissions": up}), "org_a", 401),
            ("audience array holding the region", mint({"aud": ["x", R], "permissions": up}), "org_a", 404),
            ("expired beyond leeway", mint({"aud": R, "permissions": up, "exp": now - 200}), "org_a", 401),
            ("expired 60 s ago", mint({"aud": R, "permissions": up, "exp": now - 60}), "org_a", 404),
            ("issued in the future beyond leeway", mint({"aud": R, "permissions": up, "iat": now + 200}), "org_a", 401),
            ("issued 60 s in the future", mint({"aud": R, "permissions": up, "iat": now + 60}), "org_a", 404),
            ("wrong permission", mint({"aud": R, "permissions": ["query:region"]}), "org_a", 401),
            ("without exp", mint({"aud": R, "permissions": up}, omit=["exp"]), "org_a", 401),
            ("without iat", mint({"aud": R, "permissions": up}, omit=["iat"]), "org_a", 401),
            ("scope as a JSON array", mint({"aud": R, "scope": up}), "org_a", 401),
            ("scope text", mint({"aud": R, "scope": "query:region upload:region"}), "org_a", 404),
            ("scope with a longer word", mint({"aud": R, "scope": "upload:regions"}), "org_a", 401),
            ("HS256 signed with the public key", mint({"aud": R, "permissions": up}, alg="HS256-pubkey"), "org_a", 401),
            ("alg none", mint({"aud": R, "permissions": up}, alg="none"), "org_a", 401),
            ("flipped signature byte", mint({"aud": R, "permissions": up}, flip=True), "org_a", 401),
            ("unknown kid", mint({"aud": R, "permissions": up}, kid="nope"), "org_a", 401),
            ("other issuer", mint({"aud": R, "permissions": up, "iss": "http://evil.example/"}), "org_a", 401),
        ]
        for name, token, org, status in cases:
            with self.subTest(name):
                code, _, body = self.upload(token, org)
                self.assertEqual(code, status, body)
                if status == 404:
                    self.assertEqual(json.loads(body), {"message": "ok"})
                else:
                    self.assertEqual(json.loads(body), {"message": "Region access not authorized."})
        # A region that the database does not hold for anyone: the organization check refuses.
        other = str(uuid.uuid4())
        self.assertEqual(self.upload(mint({"aud": other, "permissions": up}), "org_a", region=other)[0], 401)
        # The "Token" header is cut like "Authorization".
        self.assertEqual(self.upload(mint({"aud": R, "permissions": up}), header="Token")[0], 404)

    def test_missing_or_short_credential_gets_the_challenge(self):
        for token in (None, "", "x"):
            with self.subTest(token=token):
                headers = {} if token is None else {"Authorization": token}
                code, headers, body = request(f"http://127.0.0.1:{self.ports['upload']}/qmx/cmd/v1", FACTS,
                                              headers, "POST")
                self.assertEqual(code, 401)
                self.assertEqual(json.loads(body), {"message": "Unauthorized"})
                self.assertEqual(headers.get("WWW-Authenticate"), f'OIDC="{self.issuer.issuer}"')
        # Health stays open.
        self.assertEqual(request(f"http://127.0.0.1:{self.ports['upload']}/health")[0], 200)

    def test_query_listener(self):
        R = self.region
        mint = self.issuer.mint
        q = ["query:region"]
        cases = [
            ("granted", mint({"aud": R, "org_id": "org_a", "permissions": q}), "org_a", R, 200),
            ("core-audience claim", mint({"aud": R, "org_id": "org_a", "api://default/" + R: q}), "org_a", R, 200),
            ("org_id of another organization", mint({"aud": R, "org_id": "org_b", "permissions": q}), "org_a", R, 401),
            ("org_id without the region", mint({"aud": R, "org_id": "org_b", "permissions": q}), "org_b", R, 401),
            ("no org_id claim", mint({"aud": R, "permissions": q}), "org_a", R, 401),
            ("upload permission only", mint({"aud": R, "org_id": "org_a", "permissions": ["upload:region"]}),
             "org_a", R, 401),
            ("expired", mint({"aud": R, "org_id": "org_a", "permissions": q, "exp": int(time.time()) - 300}),
             "org_a", R, 401),
            # Without an organization neither the org_id claim nor the database is consulted.
            ("no organization", mint({"aud": R, "permissions": q}), None, R, 200),
            ("region owned by nobody, no organization", mint({"aud": "u-1", "permissions": q}), None, "u-1", 200),
            ("region owned by nobody", mint({"aud": "u-1", "org_id": "org_a", "permissions": q}), "org_a", "u-1", 401),
            # POST /: the core audience, and the organization claim without the database.
            ("root path", mint({"aud": "api://default", "org_id": "org_a", "permissions": q}), "org_a", "", 200),
            ("root path, region audience", mint({"aud": R, "org_id": "org_a", "permissions": q}), "org_a", "", 401),
        ]
        for name, token, org, region, status in cases:
            with self.subTest(name):
                code, headers, body = self.graphql(token, org, region)
                self.assertEqual(code, status, body)
                if status == 401:
                    self.assertEqual(json.loads(body), {"msg": "Unauthorized"})
                    self.assertEqual(headers.get("WWW-Authenticate"), f'OIDC="{self.issuer.issuer}"')
                else:
                    self.assertEqual(json.loads(body)["data"], {"__typename": "Query"})
        code, headers, body = self.graphql(None)
        self.assertEqual((code, json.loads(body)), (401, {"message": "Unauthorized"}))

    def garbage_round(self, rng, n):
        alphabet = string.ascii_letters + string.digits + "-_./%\u00fc "

        def b64(data):
            return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

        for i in range(n):
            # Region identifiers that pass the upload's region check half of the time.
            region = str(uuid.UUID(int=rng.getrandbits(128), version=4)) if i % 8 < 4 else \
                "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
            kind = i % 4
            if kind == 0:
                bearer = "".join(rng.choice(string.printable[:94]) for _ in range(rng.randint(0, 200)))
            elif kind == 1:
                # Well-formed enough to reach the key lookup, with a kid the issuer never had.
                header = json.dumps({"alg": "RS256", "kid": "z%d" % rng.randint(0, 1 << 30)}).encode()
                bearer = b64(header) + "." + b64(json.dumps({"aud": region}).encode()) + "." + b64(os.urandom(256))
            elif kind == 2:
                # Genuinely signed, but naming an unknown kid.
                bearer = self.issuer.mint({"aud": region}, kid="kid%d" % rng.randint(0, 1 << 30)) \
                    if i % 40 < 4 else "a.b.c"
            else:
                bearer = "Bearer " + "x" * rng.randint(0, 10)
            if (i // 4) % 2:
                self.upload(bearer, "org_a", region=region)
            else:
                self.graphql(bearer, "org_a", region=region)

    def test_garbage_bearers_keep_the_issuer_and_memory_quiet(self):
        # Warm both listeners' key sets with one good request each.
        R = self.region
        self.assertEqual(self.upload(self.issuer.mint({"aud": R, "permissions": ["upload:region"]}))[0], 404)
        before_fetches = self.issuer.fetches()
        rng = random.Random(8)
        self.garbage_round(rng, 500)
        rss_a = self.server.rss_kib()
        after_first = self.issuer.fetches()
        self.garbage_round(rng, 500)
        rss_b = self.server.rss_kib()
        after_second = self.issuer.fetches()
        self.assertIsNone(self.server.proc.poll(), self.server.text()[-2000:])
        # Unknown kids refresh the key set at most once per interval and listener
        # (discovery + key set = 2 fetches each).
        self.assertLessEqual(after_first - before_fetches, 4)
        self.assertLessEqual(after_second - after_first, 4)
        # The sanitizers' allocator holds freed blocks back (up to 256 MiB) before reusing
        # them: what a round frees stays resident for now. Measured over the second round:
        # under 0.1 MB in the ordinary build, 9.4 and 12.1 MB sanitized (2.3 MB with that
        # quarantine off); eight times the bound there.
        bound = 4096 * (8 if SANITIZED else 1)
        self.assertLess(rss_b - rss_a, bound, f"RSS grew from {rss_a} kB to {rss_b} kB")
        # Still serving good tokens.
        self.assertEqual(self.upload(self.issuer.mint({"aud": R, "permissions": ["upload:region"]}))[0], 404)


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class MigrationStartsTest(unittest.TestCase):
    def test_concurrent_starts_then_restart_keep_the_data(self):
        d = Deployment(self.addCleanup, "nta-sso-mig-")
        pg, db, issuer, start = d.pg, d.db, d.issuer, d.start

        # Two instances against the same empty database at once.
        a, pa = start("a")
        b, pb = start("b")
        for srv, ports in ((a, pa), (b, pb)):
            self.assertTrue(srv.wait_port(ports["upload"]), srv.text())
        self.assertEqual(pg.sql("SELECT version FROM public.migrations", db), "7")
        self.assertEqual(pg.sql("SELECT count(*) FROM public.migrations", db), "1")
        # Each migration was applied once, by one of the two.
        applied = a.text().count("Applied forward migration") + b.text().count("Applied forward migration")
        self.assertEqual(applied, 7, a.text() + b.text())
        region = str(uuid.uuid4())
        pg.sql(f"INSERT INTO regions (id, name, created, org) VALUES ('{region}', 'r', 5, 'org_a')", db)
        pg.sql("INSERT INTO organizations (id, name, description, created) VALUES ('org_a', 'A', '', 1)", db)
        pg.sql("INSERT INTO credentials (org, name, type, credentials) VALUES ('org_a', 'c', 'aws', 'x')", db)
        snapshot = "SELECT (SELECT string_agg(id || org || created, ',') FROM regions) || '|' || " \
                   "(SELECT string_agg(id || name, ',') FROM organizations) || '|' || " \
                   "(SELECT string_agg(org || name, ',') FROM credentials)"
        before = pg.sql(snapshot, db)
        a.stop()
        b.stop()

        c, pc = start("c")
        self.assertTrue(c.wait_port(pc["upload"]), c.text())
        self.assertEqual(pg.sql(snapshot, db), before)
        self.assertNotIn("Applied forward migration", c.text())
        self.assertEqual(pg.sql("SELECT version FROM public.migrations", db), "7")
        token = issuer.mint({"aud": region, "permissions": ["upload:region"]})
        query = urllib.parse.urlencode({"command": "replace_facts", "version": "5", "certname": "n",
                                        "producer-timestamp": "2024-05-01T10:00:00.000Z", "region": region})
        code, _, body = request(f"http://127.0.0.1:{pc['upload']}/qmx/cmd/v1?{query}", FACTS,
                                {"Authorization": "Bearer " + token, "NTA-Organization": "org_a"}, "POST")
        self.assertEqual((code, body), (404, '{"message":"ok"}'))


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class IdentityProviderDisabledTest(unittest.TestCase):
    def test_single_tenant_checker_without_the_provider(self):
        d = Deployment(self.addCleanup, "nta-sso-st-")
        pg, db, issuer = d.pg, d.db, d.issuer
        # The organization API (which migrates the schema itself) stays off, so that the
        # schema shows what the authentication set-up did.
        srv, ports = d.start(auth0="enabled: false, mock: false", database="false")
        self.assertTrue(srv.wait_port(ports["upload"]), srv.text())
        url = f"http://127.0.0.1:{ports['upload']}/qmx/cmd/v1?" + urllib.parse.urlencode(
            {"command": "replace_facts", "version": "5", "certname": "n",
             "producer-timestamp": "2024-05-01T10:00:00.000Z", "region": str(uuid.uuid4())})

        def upload(token):
            return request(url, FACTS, {"Authorization": "Bearer " + token, "NTA-Organization": "org_z"}, "POST")[0]

        # Any verified token of the core audience may do everything; no region row is needed.
        self.assertEqual(upload(issuer.mint({"aud": "api://default"})), 404)
        self.assertEqual(upload(issuer.mint({"aud": "api://default"}, flip=True)), 401)
        self.assertEqual(upload(issuer.mint({"aud": "other", "permissions": ["upload:region"]})), 401)
        # Without the provider, no schema is prepared.
        self.assertEqual(pg.sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'", db),
                         "0")


if __name__ == "__main__":
    unittest.main()
