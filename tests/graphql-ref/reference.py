"""Checks the service's GraphQL engine against graphql-core, the reference implementation.

Test tool only. Run by the C++ test src/graphql/schema/reference_test.cpp, which drives our
engine and hands its answers to this script:

  reference.py introspection-query            print the full introspection query
  reference.py roundtrip ANSWER.json          compare the client schema built from our answer
  reference.py validate CASES.json            compare validity over a corpus of documents
  reference.py execute CASES.json FIXTURE.json compare data and error paths
"""
import json
import os
import sys

from graphql import (build_client_schema, build_schema, get_introspection_query, graphql_sync, lexicographic_sort_schema,
                     parse, print_schema, validate, GraphQLError)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = [
    "schema.graphql", "type/event.graphql", "type/facts.graphql", "type/filter.graphql", "type/graphs.graphql",
    "type/host.graphql", "type/page.graphql"
]

# Documents whose validity differs on purpose, with the reason.
VALIDATION_DIVERGENCES = {
    "int64-literal": "Int is 64-bit here; the reference holds Int to 32 bits.",
    "deep-selection": "selection depth is capped (100) against hostile documents; the reference has no cap.",
}

# Execution cases whose answers differ on purpose (the response side's documented rules).
EXECUTION_DIVERGENCES = {
    "absent-nonnull-list": "an absent non-null list is written [] without an error here; the reference nulls it.",
    "scalar-list-null": "errors in scalar lists carry the list's path without the index here.",
}


def schema_text():
    root = os.path.join(os.environ.get("NTA_SOURCE_DIR", os.path.join(HERE, "..", "..")), "src", "graphql", "embedded")
    return "\n".join(open(os.path.join(root, s)).read() for s in SOURCES)


def reference_schema():
    return build_schema(schema_text())


def introspection_query():
    return get_introspection_query(descriptions=True, specified_by_url=True, directive_is_repeatable=True)


def roundtrip(answer_path):
    answer = json.load(open(answer_path))
    if answer.get("errors"):
        print("our introspection answer has errors:", answer["errors"])
        return 1
    ours = print_schema(lexicographic_sort_schema(build_client_schema(answer["data"])))
    ref = print_schema(lexicographic_sort_schema(reference_schema()))
    if ours != ref:
        import difflib
        sys.stdout.writelines(difflib.unified_diff(ref.splitlines(True), ours.splitlines(True), "reference", "ours"))
        return 1
    print("introspection round trip: %d lines equal" % len(ref.splitlines()))
    return 0


def check_validation(cases_path):
    schema = reference_schema()
    cases = json.load(open(cases_path))
    failures = 0
    for case in cases:
        try:
            ref_errors = validate(schema, parse(case["document"]))
        except GraphQLError as e:
            ref_errors = [e]
        ref_valid = not ref_errors
        if ref_valid == case["valid"]:
            if case["id"] in VALIDATION_DIVERGENCES:
                print("expected divergence did not occur:", case["id"])
                failures += 1
            continue
        if case["id"] in VALIDATION_DIVERGENCES:
            continue
        failures += 1
        print("validity differs for %s: ours %s, reference %s (%s)\n%s" %
              (case["id"], case["valid"], ref_valid, [e.message for e in ref_errors], case["document"]))
    print("validation differential: %d documents, %d unexpected differences" % (len(cases), failures))
    return 1 if failures else 0


def error_paths(errors):
    return sorted(json.dumps(e.get("path")) for e in errors or [])


def check_execution(cases_path, fixture_path):
    schema = reference_schema()
    fixture = json.load(open(fixture_path))
    cases = json.load(open(cases_path))
    failures = 0
    for case in cases:
        result = graphql_sync(schema, case["query"], root_value=fixture, variable_values=case.get("variables"))
        ref = result.formatted
        ours = case["response"]
        same = ref.get("data") == ours.get("data") and error_paths(ref.get("errors")) == error_paths(ours.get("errors"))
        if same and case["id"] in EXECUTION_DIVERGENCES:
            print("expected divergence did not occur:", case["id"])
            failures += 1
        if not same and case["id"] not in EXECUTION_DIVERGENCES:
            failures += 1
            print("answers differ for %s:\n ours      %s\n reference %s" % (case["id"], json.dumps(ours), json.dumps(ref)))
    print("execution differential: %d cases, %d unexpected differences" % (len(cases), failures))
    return 1 if failures else 0


def main(argv):
    if argv[1] == "introspection-query":
        sys.stdout.write(introspection_query())
        return 0
    if argv[1] == "roundtrip":
        return roundtrip(argv[2])
    if argv[1] == "validate":
        return check_validation(argv[2])
    if argv[1] == "execute":
        return check_execution(argv[2], argv[3])
    print("unknown command", argv[1])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
