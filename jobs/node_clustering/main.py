#!/usr/bin/env python3
"""Groups hosts by the fact values they share.

Reads every "<certname>.json" of --factdir (one host's facts object each) and prints
{"groups": {name: {"keywords": [...], "certnames": [...]}}} on standard output.

Method (deterministic: files, paths and values are always taken in sorted order):
1. Each host's facts are flattened into dotted paths of scalar values ("os.family" ->
   "Debian"), down to MAX_DEPTH levels; lists are left out.
2. A path can split the fleet when at least half of the hosts have it and it takes
   between 2 and max(2, sqrt(hosts)) distinct values. Of those, the path with the fewest
   distinct values wins; ties go to the preferred paths below, then to the most hosts
   covered, then to the path name.
3. Hosts are grouped by their value of that path; the group is named and keyworded
   "path=value". Every other candidate path whose value is the same across a group and
   differs between groups adds its "path=value" keyword too (at most MAX_KEYWORDS).
   Hosts without the path form the group "ungrouped".
4. Without any such path (one host, or a uniform fleet) all hosts form the group "all".

An empty directory gives {"groups": {}}. Files that are not JSON objects are skipped with
a line on standard error.
"""
import argparse
import json
import math
import os
import sys

MAX_DEPTH = 4
MAX_KEYWORDS = 8
PREFERRED = ["os.family", "os.name", "os.release.major", "kernel", "virtual", "osfamily", "operatingsystem"]


def flatten(value, prefix="", depth=0, out=None):
    if out is None:
        out = {}
    if isinstance(value, dict):
        if depth >= MAX_DEPTH:
            return out
        for key in sorted(value):
            flatten(value[key], prefix + "." + key if prefix else key, depth + 1, out)
    elif isinstance(value, list):
        pass
    elif isinstance(value, bool):
        out[prefix] = "true" if value else "false"
    elif value is None:
        pass
    elif isinstance(value, (int, float)):
        out[prefix] = json.dumps(value)
    else:
        out[prefix] = str(value)
    return out


def load(factdir):
    hosts = {}
    for name in sorted(os.listdir(factdir)):
        if not name.endswith(".json"):
            continue
        path = os.path.join(factdir, name)
        try:
            with open(path, encoding="utf-8") as f:
                facts = json.load(f)
        except (OSError, ValueError) as e:
            print("skipping %s: %s" % (name, e), file=sys.stderr)
            continue
        if not isinstance(facts, dict):
            print("skipping %s: not a JSON object" % name, file=sys.stderr)
            continue
        hosts[name[: -len(".json")]] = flatten(facts)
    return hosts


def candidates(hosts):
    n = len(hosts)
    limit = max(2, int(math.sqrt(n)))
    values = {}
    for flat in hosts.values():
        for path, value in flat.items():
            values.setdefault(path, {}).setdefault(value, 0)
            values[path][value] += 1
    out = []
    for path, counts in values.items():
        covered = sum(counts.values())
        if covered * 2 < n or not 2 <= len(counts) <= limit:
            continue
        rank = PREFERRED.index(path) if path in PREFERRED else len(PREFERRED)
        out.append((len(counts), rank, -covered, path))
    out.sort()
    return [c[3] for c in out]


def group(hosts):
    if not hosts:
        return {}
    paths = candidates(hosts)
    if not paths:
        return {"all": {"keywords": [], "certnames": sorted(hosts)}}
    split = paths[0]
    members = {}
    for certname in sorted(hosts):
        value = hosts[certname].get(split)
        members.setdefault(value, []).append(certname)
    # Other candidate paths that are constant within every group and differ between them.
    extra = []
    for path in paths[1:]:
        per_group = {}
        ok = True
        for value, certs in members.items():
            if value is None:
                continue
            seen = {hosts[c].get(path) for c in certs}
            if len(seen) != 1 or None in seen:
                ok = False
                break
            per_group[value] = seen.pop()
        if ok and len(set(per_group.values())) == len(per_group):
            extra.append((path, per_group))
    groups = {}
    for value in sorted(members, key=lambda v: (v is None, v or "")):
        certs = members[value]
        if value is None:
            groups["ungrouped"] = {"keywords": [], "certnames": certs}
            continue
        name = "%s=%s" % (split, value)
        keywords = [name] + ["%s=%s" % (p, pg[value]) for p, pg in extra][: MAX_KEYWORDS - 1]
        groups[name] = {"keywords": keywords, "certnames": certs}
    return groups


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--factdir", required=True)
    args = parser.parse_args(argv)
    hosts = load(args.factdir)
    json.dump({"groups": group(hosts)}, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
