"""Includes under src/ point down the layers only.

The layer table below is the one place that says which directory sits where. A file may
include headers of its own layer and of the layers below it; a directory the table does
not place fails the check, so that a new component is placed on purpose. The few arrows
that run up today are listed in ALLOWED, each with the reason it stays. FORBIDDEN names the
few arrows that point down and are wrong all the same.
"""
import os
import re
import unittest

SOURCE_DIR = os.environ.get("NTA_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SRC = os.path.join(SOURCE_DIR, "src")

# Lowest first. Entries are paths below src/; the longest entry that prefixes a file's
# path places it.
LAYERS = [
    # The stand-in launcher of the tests and benchmarks sits with the platform: it uses
    # nothing above it.
    ("platform", ["platform", "testing"]),
    # Values every layer shares: identifiers, records, error values, the configuration
    # records (not its manager), filters, document differences, small helpers.
    ("core", ["error_utils", "types", "utils", "filter", "diff", "config", "requestvalues"]),
    # Clients of outside services (search, object storage, identity provider, database).
    ("clients", ["clients"]),
    ("stores", ["kv", "database"]),
    # The configuration manager keeps its overlay in the key-value store; the backends
    # rebuild themselves on its change condition.
    ("configuration manager", ["configmanager"]),
    ("backends", ["backends"]),
    # The composition root: builds the shared clients, stores and backends once.
    ("composition root", ["services"]),
    # The components, in the order they use each other. First those that use no other
    # component: the identity checks, the request metrics, the CA client and the fleet
    # simulator's fact generator.
    ("components: identity, metrics, CA", ["auth", "metrics", "ca", "factprofiles"]),
    # What jobs notify and where they fetch from: the webhook sender and the fact
    # frontends (the orchestrator's trusts the CA files).
    ("components: webhooks, frontends", ["webhooks", "frontends"]),
    # The request handlers the listeners mount: GraphQL analytics, upload, the
    # organization API; each checks identities through auth.
    ("components: request handlers", ["graphql", "upload", "orgapi"]),
    # The jobs query the analytics engine, read the frontends and notify through webhooks.
    ("components: jobs", ["jobs"]),
    # The scheduler runs the jobs.
    ("components: scheduler", ["scheduler"]),
    # The admin routes trigger the scheduler's jobs and the analytics.
    ("components: admin", ["admin"]),
    ("cmd", ["cmd", "main.cpp"]),
]

# (including path prefix, included path prefix): why the arrow stays.
ALLOWED = {
    ("backends/nta/", "auth/proxy_token.h"):
        "the forwarder sends the proxy credential whose text form the identity component defines",
    ("jobs/objectstorage_sync/objectstorage_sync_test.cpp", "cmd/jobs/"):
        "its launcher cases drive the re-index through the server command's launcher",
    ("kv/objectstorage/objectstorage_test.cpp", "config/config.h"):
        "its cases build the combined store's settings in a configuration record, as the root does",
    ("clients/tessary/tessary_test.cpp", "webhooks/testing/"):
        "its test starts the workflow-service stand-in through the shared stand-in launcher",
    ("frontends/frontends_test.cpp", "jobs/"):
        "its cloud-fetch cases run the fetch job over the frontends against this file's stand-ins",
    ("frontends/frontends_test.cpp", "scheduler/"):
        "one case runs the orchestrator's scheduled job against this file's stand-in",
}

# (including path prefix, included path prefix): why the downward arrow must not be.
FORBIDDEN = {
    ("auth/", "database/"):
        "auth asks the tenancy store through TenancyAccess, which the composition root fills",
    ("kv/", "config/"):
        "stores take their settings; reading them off the configuration records is the root's work",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(path):
    """(layer index, table entry) of a path below src/, or None when no entry places it."""
    best = None
    for index, (_, entries) in enumerate(LAYERS):
        for entry in entries:
            if path == entry or path.startswith(entry + "/"):
                if best is None or len(entry) > len(best[1]):
                    best = (index, entry)
    return best


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != "embedded"]
        for name in filenames:
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                full = os.path.join(dirpath, name)
                yield os.path.relpath(full, root).replace(os.sep, "/"), full


def resolve(root, including, target):
    """The include as a path below src/, or None for headers outside the tree."""
    local = os.path.normpath(os.path.join(os.path.dirname(including), target)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, local)) and not local.startswith(".."):
        return local
    if os.path.isfile(os.path.join(root, target)):
        return target
    return None


def violations(root):
    """Texts of the up-arrows and unplaced files under root."""
    found = []
    for rel, full in sorted(source_files(root)):
        own = layer_of(rel)
        if own is None:
            found.append(f"{rel}: not placed in any layer (add its directory to LAYERS)")
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1))
                if target is None:
                    continue
                theirs = layer_of(target)
                if theirs is None:
                    found.append(f"{rel}:{number}: includes {target}, which no layer places")
                    continue
                if any(rel.startswith(a) and target.startswith(b) for a, b in ALLOWED):
                    continue
                why = next((w for (a, b), w in FORBIDDEN.items() if rel.startswith(a) and target.startswith(b)), None)
                if why is not None:
                    found.append(f"{rel}:{number}: includes {target}, which it must not: {why}")
                    continue
                if theirs[0] <= own[0]:
                    continue
                found.append(f"{rel}:{number}: {LAYERS[own[0]][0]} ({own[1]}) includes {target} "
                             f"of the higher layer {LAYERS[theirs[0]][0]} ({theirs[1]})")
    return found


class LayeringTest(unittest.TestCase):
    def test_includes_point_down(self):
        self.assertTrue(os.path.isdir(SRC), SRC)
        found = violations(SRC)
        self.assertEqual(found, [], "includes that run up the layers:\n" + "\n".join(found))

    def test_every_allowance_is_still_needed(self):
        # An allowance whose arrow is gone would silently permit its return.
        for including, included in ALLOWED:
            used = False
            for rel, full in source_files(SRC):
                if not rel.startswith(including):
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and (resolve(SRC, rel, m.group(1)) or "").startswith(included):
                            used = True
            self.assertTrue(used, f"allowance {including} -> {included} no longer matches any include")


class CheckerTest(unittest.TestCase):
    """The checker itself, on a small tree with the arrows the layers forbid."""

    def tree(self, files):
        import tempfile
        root = tempfile.mkdtemp(prefix="layering-")
        self.addCleanup(__import__("shutil").rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def test_up_arrows_are_found(self):
        headers = {
            "platform/log/log.h": "",
            "utils/duration.h": "",
            "kv/kv.h": "",
            "backends/objectstorage/objectstorage.h": "",
            "upload/upload.h": "",
            "cmd/server/server.h": "",
            "configmanager/manager.h": "",
            "clients/objectstorage/store.h": "",
            "auth/lib.h": "",
            "frontends/frontend.h": "",
            "webhooks/webhooks.h": "",
            "graphql/endpoint.h": "",
            "jobs/cusum/cusum.h": "",
            "scheduler/scheduler.h": "",
            "admin/admin.h": "",
            "database/model/regions.h": "",
            "config/config.h": "",
            "orgapi/handler.h": "",
        }
        cases = [
            ("kv/objectstorage/kv.cpp", "backends/objectstorage/objectstorage.h", True),
            ("platform/cron/cron.cpp", "utils/duration.h", True),
            ("clients/es/client.cpp", "kv/kv.h", True),
            ("clients/es/client.cpp", "upload/upload.h", True),
            ("clients/es/client.cpp", "cmd/server/server.h", True),
            ("kv/kv.cpp", "configmanager/manager.h", True),
            ("kv/objectstorage/kv.cpp", "clients/objectstorage/store.h", False),
            ("backends/file/file.cpp", "configmanager/manager.h", False),
            ("upload/upload.cpp", "backends/objectstorage/objectstorage.h", False),
            ("cmd/wiring.cpp", "upload/upload.h", False),
            ("platform/cron/cron.cpp", "platform/log/log.h", False),
            # Clients take copied settings, never the configuration manager.
            ("clients/stripe/stripe.cpp", "configmanager/manager.h", True),
            ("clients/slack/slack.h", "configmanager/manager.h", True),
            # The components layer is ordered too.
            ("auth/lib.cpp", "frontends/frontend.h", True),
            ("webhooks/webhooks.cpp", "graphql/endpoint.h", True),
            ("frontends/kube/kube.cpp", "upload/upload.h", True),
            ("graphql/endpoint.cpp", "jobs/cusum/cusum.h", True),
            ("jobs/cusum/cusum.cpp", "scheduler/scheduler.h", True),
            ("scheduler/scheduler.cpp", "admin/admin.h", True),
            ("upload/upload.cpp", "auth/lib.h", False),
            ("frontends/kube/kube.cpp", "webhooks/webhooks.h", False),
            ("jobs/cusum/cusum.cpp", "graphql/endpoint.h", False),
            ("admin/admin.cpp", "scheduler/scheduler.h", False),
            ("cmd/wiring.cpp", "admin/admin.h", False),
            # Downward, and still refused: auth reaches the tenancy store through the
            # root, and stores take their settings.
            ("auth/auth0_controller.cpp", "database/model/regions.h", True),
            ("auth/auth0_controller.h", "config/config.h", False),
            ("kv/kv.cpp", "config/config.h", True),
            ("kv/objectstorage/objectstorage.cpp", "config/config.h", True),
            ("configmanager/manager.cpp", "kv/kv.h", False),
            ("cmd/wiring.cpp", "database/model/regions.h", False),
            # The organization API sits above auth and the tenancy store.
            ("orgapi/regions.cpp", "database/model/regions.h", False),
            ("orgapi/internal.h", "auth/lib.h", False),
            ("auth/lib.cpp", "orgapi/handler.h", True),
            ("database/model/regions.cpp", "orgapi/handler.h", True),
            ("config/config.cpp", "configmanager/manager.h", True),
            ("configmanager/manager.cpp", "backends/objectstorage/objectstorage.h", True),
        ]
        for including, included, bad in cases:
            with self.subTest(including=including, included=included):
                root = self.tree(dict(headers, **{including: f'#include "{included}"\n'}))
                found = violations(root)
                self.assertEqual(bool(found), bad, found)
                if bad:
                    self.assertIn(f"{including}:1:", found[0])

    def test_same_directory_includes_and_unplaced_directories(self):
        root = self.tree({"kv/a.h": "", "kv/b.cpp": '#include "a.h"\n#include <vector>\n'})
        self.assertEqual(violations(root), [])
        root = self.tree({"newthing/x.cpp": ""})
        self.assertEqual(violations(root), ["newthing/x.cpp: not placed in any layer (add its directory to LAYERS)"])


if __name__ == "__main__":
    unittest.main()
