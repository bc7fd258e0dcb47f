#!/usr/bin/env python3
# Writes bench/compare/graphql-js/queries.json (read by bench.js) and bench/micro/graphql_bench_data.inc
# (compiled into bench/micro/graphql_bench) from one place, so that both engines run the same
# queries, variables and fixture. The introspection query and the fixture's first part
# are kept from the existing queries.json; the rest is made here.
#   python3 bench/compare/graphql-js/make_data.py
import json
import os

here = os.path.dirname(os.path.abspath(__file__))
path = os.path.join(here, "queries.json")
old = json.load(open(path))
introspection = old["introspection"] if "introspection" in old else old["cases"][0]["query"]
fixture = old["fixture"]


def t(day, hour=0):
    return f"2024-03-{day:02d}T{hour:02d}:00:00Z"


def host(i, prefix="web"):
    return {"certname": f"{prefix}-{i:02d}", "latestFactTime": t(1 + i % 28, 10), "firstFactTime": "2023-01-01T00:00:00Z",
            "latestPatchTime": None if i % 3 else t(1 + i % 28, 2),
            "facts": {"os": {"family": "Debian", "release": "12"}, "memory": 4096 * (i + 1)}}


def page(n, prefix, after):
    return {"hosts": [host(i, prefix) for i in range(n)], "after": after}


def bins(n, seed):
    return [{"start": t(1 + k // 24, k % 24), "stop": t(1 + (k + 1) // 24, (k + 1) % 24), "count": (k * 7 + seed) % 13,
             "certnames": [f"web-{(k + j) % 40:02d}" for j in range(3)]} for k in range(n)]


# Data of the root fields the new queries read (graphql-js reads them as properties,
# ours as records; arguments do not change the answer on either side).
fixture.update({
    "hostCountAgainstThreshold": 42,
    "hostsAgainstThreshold": {"matchedHosts": page(6, "db", {"certname": "db-05"}), "unmatchedHosts": page(4, "app", None)},
    "changeHistograms": [{"name": f"os.family/{k}", "bins": bins(24, k)} for k in range(3)],
    "histogramsByGroup": [[{"name": f"role-{g}", "histograms": [{"name": f"series-{g}-{s}", "bins": bins(12, g + s)}
                                                               for s in range(2)]} for g in range(3)] for _ in range(2)],
    "unpatchedHosts": {"patchedHosts": page(5, "web", {"certname": "web-04"}), "unpatchedHosts": page(5, "app", None)},
    "gantt": {"items": [{"name": f"web-{i:02d}", "start": t(1 + i % 28), "stop": t(2 + i % 27)} for i in range(10)]},
    "hostAutogroups": [{"keywords": [f"role={r}", "os=debian"], "hosts": [host(i, f"r{r}") for i in range(4)]} for r in range(3)],
    "valueTimeseries": [{"name": f"web-{s:02d}", "values": [{"time": t(1 + p // 24, p % 24), "value": (s * 31 + p * 17) % 1000}
                                                            for p in range(50)]} for s in range(20)],
    "histogram": [{"name": f"kernel/{k}", "bins": bins(48, k)} for k in range(10)],
})

dashboard = """query Dashboard($f: HostFilter, $since: Time!, $limit: Int) {
  hostCount(filter: $f)
  lostHostCount(filter: $f, since: $since)
  unpatchedHostCount(filter: $f, since: $since)
  activeFacts { ...FactFields }
  hosts(filter: $f, limit: $limit) { ...Page }
  lostHosts(filter: $f, since: $since, limit: $limit) { ...Page }
  factPaths(limit: 10) { factPaths pageInfo { ...PageInfoFields } }
  events(filter: {name: {equalTo: "deploy"}}) { name timestamp values }
  lostHostAcknowledgements
  topChangedFacts(filter: $f, factPaths: ["os.family", "memory"]) { facts { name appeared changed } }
}
fragment FactFields on Fact { name type }
fragment Page on HostConnection { after hosts { certname latestFactTime firstFactTime latestPatchTime facts } }
fragment PageInfoFields on PageInfo { totalElements totalPages currentPage nextOffset }
"""

# Variables of every kind (nested input objects, lists of them, enums, a custom scalar, a
# boolean that a directive reads), fragments spread inside fragments and inline fragments.
threshold = """query Threshold($f: HostFilter, $since: Time!, $target: String!, $value: Any!, $cmp: Comparison,
                $type: IndexType!, $limit: Int, $withFacts: Boolean!, $requests: [HistogramRequest]!) {
  hostCountAgainstThreshold(filter: $f, since: $since, target: $target, value: $value, comparison: $cmp, type: $type)
  hostsAgainstThreshold(filter: $f, since: $since, target: $target, value: $value, comparison: $cmp, type: $type, limit: $limit) {
    matchedHosts { ...HostPage }
    unmatchedHosts { ...HostPage }
  }
  changeHistograms(requests: $requests) {
    ... on HistogramResponse { name bins { ...Bin } }
  }
}
fragment HostPage on HostConnection {
  after
  hosts { certname ...HostTimes facts @include(if: $withFacts) }
}
fragment HostTimes on Host { latestFactTime firstFactTime ... on Host { latestPatchTime } }
fragment Bin on HistogramBin { start stop count }
"""
threshold_variables = {
    "f": {"OR": [{"certname": {"regexpMatch": "db-.*"}}, {"facts": {"name": "role", "equalTo": "db"}}],
          "timestamp": {"greaterThanOrEqualTo": "2024-01-01T00:00:00Z"}},
    "since": "2024-02-01T00:00:00Z", "target": "memory", "value": 8192, "cmp": "GreaterThan", "type": "Facts",
    "limit": 25, "withFacts": True,
    "requests": [{"binSize": "1h", "target": "os.family", "changeType": "Facts",
                  "filter": {"certname": {"equalTo": "web-01"}}},
                 {"binSize": "1d", "target": "kernel", "changeType": "Packages", "indexType": "Reports"},
                 {"binSize": "6h", "target": "uptime", "additionalTargets": ["memory", "os.release"]}],
}

# Selections five levels deep, renamed at every level, with literal arguments only.
nested = """{
  byRole: histogramsByGroup(groupKey: "role", histograms: [{binSize: "1h", target: "os.family", indexType: Facts},
                                                          {binSize: "1d", target: "kernel", indexType: Reports}]) {
    group: name
    series: histograms { label: name points: bins { from: start to: stop n: count hosts: certnames } }
  }
  patching: unpatchedHosts(since: "2024-01-01T00:00:00Z", limit: 5) {
    done: patchedHosts { next: after list: hosts { id: certname seen: latestFactTime patched: latestPatchTime } }
    todo: unpatchedHosts { next: after list: hosts { id: certname seen: latestFactTime first: firstFactTime } }
  }
  timeline: gantt(target: "os.release", indexType: Facts) { bars: items { host: name from: start to: stop } }
  groups: hostAutogroups { tags: keywords members: hosts { id: certname seen: latestFactTime } }
  kind: __typename
}
"""

# Many small objects: 1,000 time-series points and 480 histogram bins with their names.
lists = """query Lists {
  valueTimeseries(target: "memory", type: Facts) { name values { time value } }
  histogram(binSize: "1h", target: "kernel", indexType: Reports) { name bins { start stop count certnames } }
}
"""

cases = [
    {"name": "Introspection", "query": introspection},
    {"name": "Dashboard", "query": dashboard, "variables": old.get("variables") or old["cases"][1]["variables"]},
    {"name": "Threshold", "query": threshold, "variables": threshold_variables},
    {"name": "Nested", "query": nested},
    {"name": "Lists", "query": lists},
]

with open(path, "w") as f:
    # The fixture on one line: it is data, the cases are what one reads.
    f.write('{"cases": ' + json.dumps(cases, indent=1) + ',\n "fixture": ' + json.dumps(fixture) + "}\n")


def raw(s):
    assert ")GQL\"" not in s
    return 'R"GQL(' + s + ')GQL"'


with open(os.path.join(here, "..", "..", "micro", "graphql_bench_data.inc"), "w") as f:
    f.write("// Generated by bench/compare/graphql-js/make_data.py: the same queries and data for both benchmarks.\n")
    f.write("struct BenchCase {\n  std::string_view name, query, variables;\n};\n")
    f.write("constexpr BenchCase kCases[] = {\n")
    for c in cases:
        v = json.dumps(c["variables"]) if "variables" in c else ""
        f.write(f'    {{"{c["name"]}", {raw(c["query"])},\n     {raw(v)}}},\n')
    f.write("};\n")
    f.write(f"constexpr std::string_view kFixture = {raw(json.dumps(fixture))};\n")
