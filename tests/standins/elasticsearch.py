"""A small in-memory Elasticsearch 7 for tests, over loopback HTTP.

It is a real (if tiny) engine rather than a recorder: indices keep settings and
mappings, documents are mapped dynamically the way ES 7 does it, writes to a closed
index fail, and queries are evaluated against the stored documents with the index's
analyzer.  Errors come back in ES's body shape and with its statuses.

Test hooks live under /_standin/:
  GET    /_standin/requests            the request log {"requests": [...]}
  DELETE /_standin/requests            clears the log
  POST   /_standin/fail                {"path_regex": "...", "status": 500,
                                        "method": "POST" (optional),
                                        "times": N (optional, default unlimited),
                                        "body": {...} (optional),
                                        "delay_ms": N (optional: answer that much
                                        later; without "status" the answer is
                                        the normal one)}
  DELETE /_standin/fail                removes every failure rule
  GET    /_standin/stats               {"open_scrolls": N, "indices": N}

Indices have number_of_shards shards (2 unless the index or --shards says otherwise);
documents go to a shard by a stable hash of their id, and searches, aggregations and
scripts run per shard as in ES, so a script that fails on some shards answers 200 with
the failures listed.  Scripts are painless, run by painless.py beside this file.

Run: python3 elasticsearch.py [--port N] [--shards N]; it prints
"PORT <n>" once it accepts connections.  Tests may also import it and call
start() to run it on a thread of their own.

Search, counting and delete-by-query share one query evaluator (QUERIES); aggregations
plug into AGGREGATIONS in the same way: each type validates its body, collects a partial
result per shard and reduces the partials (pipelines such as bucket_selector select
buckets in their parent's reduce).
"""

import argparse
import base64
import copy
import datetime
import fnmatch
import functools
import http.server
import json
import math
import os
import re
import sys
import threading
import time
import urllib.parse
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import painless  # noqa: E402  (the script interpreter beside this file)

VERSION = "7.17.0"

# ---------------------------------------------------------------------------
# Errors


class ESError(Exception):
    def __init__(self, status, etype, reason, **extra):
        super().__init__(reason)
        self.status = status
        self.etype = etype
        self.reason = reason
        self.extra = extra

    def body(self):
        cause = {"type": self.etype, "reason": self.reason}
        cause.update(self.extra)
        err = dict(cause)
        roots = getattr(self, "roots", None)
        err["root_cause"] = roots if roots is not None else [dict(cause)]
        # ES puts root_cause first.
        ordered = {"root_cause": err.pop("root_cause")}
        ordered.update(err)
        return {"error": ordered, "status": self.status}


def index_not_found(name):
    return ESError(404, "index_not_found_exception", "no such index [%s]" % name,
                   **{"resource.type": "index_or_alias", "resource.id": name,
                      "index_uuid": "_na_", "index": name})


def index_closed(idx):
    return ESError(400, "index_closed_exception", "closed",
                   index_uuid=idx.uuid, index=idx.name)


# ---------------------------------------------------------------------------
# Settings: stored flat ("index.analysis.analyzer.default.type": "keyword"), shown nested.


def flatten_settings(settings, prefix=""):
    out = {}
    for key, value in (settings or {}).items():
        full = prefix + key
        if isinstance(value, dict):
            out.update(flatten_settings(value, full + "."))
        else:
            if isinstance(value, bool):
                value = "true" if value else "false"
            elif isinstance(value, list):
                value = [str(v) for v in value]
            else:
                value = str(value)
            out[full] = value
    return out


def normalise_settings(settings):
    flat = flatten_settings(settings)
    out = {}
    for key, value in flat.items():
        if not key.startswith("index."):
            key = "index." + key
        out[key] = value
    return out


def nest_settings(flat):
    out = {}
    for key, value in sorted(flat.items()):
        node = out
        parts = key.split(".")
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = value
    return out


# Settings that may change on an open index; everything else (analysis above all) needs
# the index closed, as in ES.
DYNAMIC_SETTINGS = (
    "index.number_of_replicas", "index.refresh_interval", "index.max_result_window",
    "index.mapping.total_fields.limit", "index.mapping.depth.limit",
    "index.mapping.nested_fields.limit", "index.blocks.", "index.max_inner_result_window",
    "index.auto_expand_replicas",
)
FINAL_SETTINGS = ("index.number_of_shards", "index.uuid", "index.creation_date",
                  "index.provided_name", "index.version.created")


def is_dynamic(key):
    return any(key == d or (d.endswith(".") and key.startswith(d)) for d in DYNAMIC_SETTINGS)


# ---------------------------------------------------------------------------
# Analysis


def analyze(analyzer, text):
    if analyzer == "keyword":
        return [text]
    if analyzer == "whitespace":
        return text.split()
    if analyzer == "simple":
        return [t.lower() for t in re.findall(r"[^\W\d_]+", text)]
    # standard
    return [t.lower() for t in re.findall(r"\w+", text, re.UNICODE)]


# ---------------------------------------------------------------------------
# Dates (ES 7's default dynamic date formats: strict_date_optional_time, yyyy/MM/dd ...)

DATE_RE = re.compile(
    r"^(\d{4})-(\d{2})(?:-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?"
    r"(Z|[+-]\d{2}(?::?\d{2})?)?)?)?$")
SLASH_DATE_RE = re.compile(r"^(\d{4})/(\d{2})/(\d{2})(?: (\d{2}):(\d{2}):(\d{2}))?$")


def parse_date(value):
    """Epoch milliseconds of an ES date, or None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return int(value)
    if not isinstance(value, str):
        return None
    m = DATE_RE.match(value)
    if m:
        y, mo, d, h, mi, s, frac, zone = m.groups()
        try:
            dt = datetime.datetime(int(y), int(mo), int(d or 1), int(h or 0), int(mi or 0),
                                   int(s or 0), tzinfo=datetime.timezone.utc)
        except ValueError:
            return None
        millis = int(dt.timestamp() * 1000)
        if frac:
            millis += int((frac + "000")[:3])
        if zone and zone != "Z":
            sign = 1 if zone[0] == "+" else -1
            digits = zone[1:].replace(":", "")
            off = int(digits[:2]) * 60 + (int(digits[2:4]) if len(digits) >= 4 else 0)
            millis -= sign * off * 60000
        return millis
    m = SLASH_DATE_RE.match(value)
    if m:
        y, mo, d, h, mi, s = m.groups()
        try:
            dt = datetime.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0),
                                   int(s or 0), tzinfo=datetime.timezone.utc)
        except ValueError:
            return None
        return int(dt.timestamp() * 1000)
    return None


def looks_like_date(text):
    # Dynamic detection needs at least a full date, as ES's formats do.
    return (DATE_RE.match(text) is not None and len(text) >= 10
            and parse_date(text) is not None) or SLASH_DATE_RE.match(text) is not None


# ---------------------------------------------------------------------------
# Mapping


def dynamic_type(value):
    """The mapping ES 7 gives a new field holding `value` (None: not mapped yet)."""
    if value is None:
        return None
    if isinstance(value, bool):
        return {"type": "boolean"}
    if isinstance(value, int):
        return {"type": "long"}
    if isinstance(value, float):
        return {"type": "float"}
    if isinstance(value, str):
        if looks_like_date(value):
            return {"type": "date"}
        return {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}}
    if isinstance(value, dict):
        return {"properties": {}}
    if isinstance(value, list):
        for item in value:
            t = dynamic_type(item)
            if t is not None:
                return t
        return None
    return None


def check_value(field, mapping, value):
    """Refuses a value the field's type cannot hold (mapper_parsing_exception)."""
    t = mapping.get("type", "object" if "properties" in mapping else None)
    values = value if isinstance(value, list) else [value]
    for v in values:
        if v is None:
            continue
        bad = False
        if t == "object":
            bad = not isinstance(v, dict)
        elif isinstance(v, dict):
            bad = True
        elif t in ("long", "integer", "short", "byte"):
            if isinstance(v, bool):
                bad = True
            elif isinstance(v, (int, float)):
                bad = False
            else:
                try:
                    float(str(v))
                except ValueError:
                    bad = True
        elif t in ("float", "double", "half_float", "scaled_float"):
            if isinstance(v, bool):
                bad = True
            elif not isinstance(v, (int, float)):
                try:
                    float(str(v))
                except ValueError:
                    bad = True
        elif t == "date":
            bad = parse_date(v) is None
        elif t == "boolean":
            bad = not (isinstance(v, bool) or v in ("true", "false", ""))
        if bad:
            if t == "object":
                raise ESError(400, "mapper_parsing_exception",
                              "object mapping for [%s] tried to parse field [%s] as object, but "
                              "found a concrete value" % (field, field))
            raise ESError(400, "mapper_parsing_exception",
                          "failed to parse field [%s] of type [%s] in document" % (field, t))


def count_fields(properties):
    n = 0
    for m in properties.values():
        n += 1
        n += len(m.get("fields", {}))
        if "properties" in m:
            n += count_fields(m["properties"])
    return n


def map_document(properties, doc, dynamic, prefix=""):
    """Adds mappings for the new fields of doc to properties (in place)."""
    for key, value in doc.items():
        field = prefix + key
        if key not in properties:
            t = dynamic_type(value)
            if t is None:
                continue
            if dynamic == "strict":
                raise ESError(400, "strict_dynamic_mapping_exception",
                              "mapping set to strict, dynamic introduction of [%s] within [_doc] "
                              "is not allowed" % key)
            if dynamic in (False, "false"):
                continue
            properties[key] = t
        mapping = properties[key]
        check_value(field, mapping, value)
        if "properties" in mapping:
            sub_dyn = mapping.get("dynamic", dynamic)
            items = value if isinstance(value, list) else [value]
            for item in items:
                if isinstance(item, dict):
                    map_document(mapping["properties"], item, sub_dyn, field + ".")


def field_mapping(properties, path):
    """The mapping of a dotted field, sub-fields (x.keyword) included, or None."""
    parts = path.split(".")
    node = {"properties": properties}
    i = 0
    while i < len(parts):
        props = node.get("properties")
        if props is not None and parts[i] in props:
            node = props[parts[i]]
            i += 1
            continue
        fields = node.get("fields")
        if fields is not None and parts[i] in fields and i == len(parts) - 1:
            return fields[parts[i]]
        return None
    return node


def source_values(doc, path):
    """Every value at a dotted path of a source document, lists flattened."""
    current = [doc]
    for part in path.split("."):
        nxt = []
        for c in current:
            if isinstance(c, dict) and part in c:
                v = c[part]
                if isinstance(v, list):
                    nxt.extend(v)
                else:
                    nxt.append(v)
            elif isinstance(c, list):
                for item in c:
                    if isinstance(item, dict) and part in item:
                        nxt.append(item[part])
        current = nxt
    out = []
    for v in current:
        if isinstance(v, list):
            out.extend(v)
        else:
            out.append(v)
    return [v for v in out if v is not None]


# ---------------------------------------------------------------------------
# Indices


class Index:
    def __init__(self, name, settings, mappings, shards=2):
        self.name = name
        self.uuid = uuid.uuid4().hex[:22]
        flat = {
            "index.number_of_shards": str(shards),
            "index.number_of_replicas": "1",
        }
        flat.update(normalise_settings(settings))
        flat["index.uuid"] = self.uuid
        flat["index.provided_name"] = name
        flat["index.creation_date"] = str(int(time.time() * 1000))
        flat["index.version.created"] = "7170099"
        self.settings = flat
        mappings = copy.deepcopy(mappings or {})
        mappings.pop("_doc", None)
        self.dynamic = mappings.get("dynamic", True)
        self.mappings = {"properties": mappings.get("properties", {})}
        if "dynamic" in mappings:
            self.mappings["dynamic"] = mappings["dynamic"]
        self.closed = False
        # id -> {"source", "version", "seq_no", "visible_at"}
        self.docs = {}
        self.seq_no = -1

    def shard_count(self):
        try:
            return max(1, int(self.settings.get("index.number_of_shards", "1")))
        except ValueError:
            return 1

    def field_limit(self):
        return int(self.settings.get("index.mapping.total_fields.limit", "1000"))

    def default_analyzer(self):
        return self.settings.get("index.analysis.analyzer.default.type", "standard")

    def refresh_interval(self):
        raw = self.settings.get("index.refresh_interval", "1s")
        if raw == "-1":
            return None
        m = re.match(r"^(\d+)(ms|s|m)?$", raw)
        if not m:
            return 1.0
        n = int(m.group(1))
        return {"ms": n / 1000.0, "s": float(n), "m": n * 60.0, None: n / 1000.0}[m.group(2)]

    def refresh(self):
        now = time.time()
        for d in self.docs.values():
            if d["visible_at"] is None or d["visible_at"] > now:
                d["visible_at"] = now

    def searchable(self):
        now = time.time()
        interval = self.refresh_interval()
        out = []
        for doc_id, d in self.docs.items():
            visible = d["visible_at"]
            if visible is None and interval is not None and now - d["written_at"] >= interval:
                visible = d["visible_at"] = d["written_at"] + interval
            if visible is not None and visible <= now:
                out.append((doc_id, d))
        return out

    def apply_mapping(self, source):
        props = copy.deepcopy(self.mappings["properties"])
        map_document(props, source, self.dynamic)
        limit = self.field_limit()
        if count_fields(props) > limit:
            raise ESError(400, "illegal_argument_exception",
                          "Limit of total fields [%d] has been exceeded" % limit)
        self.mappings["properties"] = props

    def put(self, doc_id, source):
        self.apply_mapping(source)
        self.seq_no += 1
        old = self.docs.get(doc_id)
        version = old["version"] + 1 if old else 1
        self.docs[doc_id] = {"source": source, "version": version, "seq_no": self.seq_no,
                             "written_at": time.time(), "visible_at": None}
        return ("updated" if old else "created"), version, self.seq_no

    def info(self):
        return {"aliases": {}, "mappings": self.mappings_body(),
                "settings": nest_settings(self.settings)}

    def mappings_body(self):
        body = {}
        if "dynamic" in self.mappings:
            body["dynamic"] = self.mappings["dynamic"]
        if self.mappings["properties"]:
            body["properties"] = self.mappings["properties"]
        return body


def merge_doc(target, patch):
    """ES's partial-update merge: objects merge recursively, other values replace."""
    changed = False
    for key, value in patch.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            changed = merge_doc(target[key], value) or changed
        elif key not in target or target[key] != value:
            target[key] = copy.deepcopy(value)
            changed = True
    return changed


# ---------------------------------------------------------------------------
# Queries: each entry takes (engine-side context, index, source, body) -> bool.


class QueryContext:
    def __init__(self, index):
        self.index = index

    def mapping(self, field):
        return field_mapping(self.index.mappings["properties"], field)

    def values(self, source, field):
        """Values of a field as the index sees them: (kind, values)."""
        m = self.mapping(field)
        base = field
        kind = None
        if m is not None:
            kind = m.get("type", "object")
            if kind in ("keyword",) and "." in field:
                parent = field_mapping(self.index.mappings["properties"], field.rsplit(".", 1)[0])
                if parent is not None and "keyword" in parent.get("fields", {}) and \
                        parent["fields"].get(field.rsplit(".", 1)[1]) is m:
                    base = field.rsplit(".", 1)[0]
        vals = source_values(source, base)
        if kind == "keyword" and base != field:
            limit = m.get("ignore_above", 2 ** 31)
            vals = [v for v in vals if isinstance(v, str) and len(v) <= limit]
        return kind, vals, m

    def terms_of(self, source, field):
        kind, vals, m = self.values(source, field)
        if kind == "text":
            analyzer = m.get("analyzer", self.index.default_analyzer())
            out = []
            for v in vals:
                out.extend(analyze(analyzer, v if isinstance(v, str) else json.dumps(v)))
            return kind, out
        return kind, vals


def normalise_term(kind, value):
    if kind in ("long", "integer", "short", "byte", "float", "double"):
        try:
            return float(value)
        except (TypeError, ValueError):
            return None
    if kind == "date":
        return parse_date(value)
    if kind == "boolean":
        if isinstance(value, bool):
            return value
        return {"true": True, "false": False}.get(str(value))
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    return value


def term_matches(ctx, source, field, wanted):
    kind, terms = ctx.terms_of(source, field)
    w = normalise_term(kind, wanted)
    if w is None:
        return False
    return any(normalise_term(kind, t) == w for t in terms)


def single_field(body, name):
    if not isinstance(body, dict) or len(body) != 1:
        raise ESError(400, "parsing_exception", "[%s] query malformed, no start_object after query name" % name)
    field, spec = next(iter(body.items()))
    return field, spec


def q_match_all(ctx, source, body):
    return True


def q_match_none(ctx, source, body):
    return False


def q_term(ctx, source, body):
    field, spec = single_field(body, "term")
    value = spec["value"] if isinstance(spec, dict) else spec
    return term_matches(ctx, source, field, value)


def q_terms(ctx, source, body):
    body = {k: v for k, v in body.items() if k != "boost"}
    field, values = single_field(body, "terms")
    return any(term_matches(ctx, source, field, v) for v in values)


def q_match(ctx, source, body):
    field, spec = single_field(body, "match")
    query = spec["query"] if isinstance(spec, dict) else spec
    operator = spec.get("operator", "or").lower() if isinstance(spec, dict) else "or"
    kind, _, m = ctx.values(source, field)
    if kind == "text":
        analyzer = m.get("search_analyzer", m.get("analyzer", ctx.index.default_analyzer()))
        tokens = analyze(analyzer, str(query))
        _, terms = ctx.terms_of(source, field)
        hits = [t in terms for t in tokens]
        return all(hits) if operator == "and" else any(hits)
    return term_matches(ctx, source, field, query)


def q_exists(ctx, source, body):
    field = body["field"]
    kind, vals, _ = ctx.values(source, field)
    if vals:
        return True
    # An object field exists when any of its leaves does.
    return any(v not in (None, [], {}) for v in source_values(source, field))


def q_ids(ctx, source, body):
    return ctx.current_id in body.get("values", [])


def q_range(ctx, source, body):
    field, spec = single_field(body, "range")
    kind, vals = ctx.terms_of(source, field)
    for v in vals:
        x = normalise_term(kind or ("long" if isinstance(v, (int, float)) else None), v)
        if x is None:
            continue
        ok = True
        for op, bound in spec.items():
            if op not in ("gt", "gte", "lt", "lte"):
                continue
            b = normalise_term(kind or ("long" if isinstance(bound, (int, float)) else None), bound)
            if b is None:
                ok = False
                break
            if (op == "gt" and not x > b) or (op == "gte" and not x >= b) or \
                    (op == "lt" and not x < b) or (op == "lte" and not x <= b):
                ok = False
                break
        if ok:
            return True
    return False


def q_prefix(ctx, source, body):
    field, spec = single_field(body, "prefix")
    value = spec["value"] if isinstance(spec, dict) else spec
    _, terms = ctx.terms_of(source, field)
    return any(isinstance(t, str) and t.startswith(value) for t in terms)


def q_wildcard(ctx, source, body):
    field, spec = single_field(body, "wildcard")
    value = spec.get("value", spec.get("wildcard")) if isinstance(spec, dict) else spec
    _, terms = ctx.terms_of(source, field)
    return any(isinstance(t, str) and fnmatch.fnmatchcase(t, value) for t in terms)


def regexp_spec(body):
    body = {k: v for k, v in body.items() if k not in ("boost", "_name")}
    field, spec = single_field(body, "regexp")
    if isinstance(spec, dict):
        return field, spec.get("value"), bool(spec.get("case_insensitive"))
    return field, spec, False


def q_regexp(ctx, source, body):
    field, value, nocase = regexp_spec(body)
    rx = lucene_regexp(str(value))
    _, terms = ctx.terms_of(source, field)
    for t in terms:
        if isinstance(t, str) and rx.fullmatch(t.lower() if nocase else t):
            return True
    return False


def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def q_bool(ctx, source, body):
    must = as_list(body.get("must")) + as_list(body.get("filter"))
    if len(must) + len(as_list(body.get("should"))) + len(as_list(body.get("must_not"))) > MAX_CLAUSE_COUNT:
        raise too_many_clauses()
    should = as_list(body.get("should"))
    must_not = as_list(body.get("must_not"))
    if not all(evaluate(ctx, source, q) for q in must):
        return False
    if any(evaluate(ctx, source, q) for q in must_not):
        return False
    msm = body.get("minimum_should_match")
    if msm is None:
        msm = 0 if must else (1 if should else 0)
    msm = int(str(msm).rstrip("%")) if not isinstance(msm, int) else msm
    return sum(1 for q in should if evaluate(ctx, source, q)) >= msm


QUERIES = {
    "match_all": q_match_all,
    "match_none": q_match_none,
    "term": q_term,
    "terms": q_terms,
    "match": q_match,
    "exists": q_exists,
    "ids": q_ids,
    "range": q_range,
    "prefix": q_prefix,
    "wildcard": q_wildcard,
    "regexp": q_regexp,
    "bool": q_bool,
}

# Aggregation evaluators: name -> fn(ctx, [(id, source)], body, sub_aggs) -> result.
AGGREGATIONS = {}


def evaluate(ctx, source, query):
    if not isinstance(query, dict) or len(query) != 1:
        check_clause_shape(query)
    name, body = next(iter(query.items()))
    fn = QUERIES.get(name)
    if fn is None:
        raise ESError(400, "parsing_exception", "unknown query [%s]" % name)
    return fn(ctx, source, body)


def run_query(index, query):
    ctx = QueryContext(index)
    query = query if query is not None else {"match_all": {}}
    hits = []
    for doc_id, d in sorted(index.searchable(), key=lambda item: item[1]["seq_no"]):
        ctx.current_id = doc_id
        if evaluate(ctx, d["source"], query):
            hits.append((doc_id, d))
    return hits


# ---------------------------------------------------------------------------
# Request bodies with positions: ES reports parse errors at [line:col].


class LocDict(dict):
    """A decoded JSON object that knows where it stood in the request text."""
    __slots__ = ("loc", "key_locs", "end_loc")


def _scan_objects(text):
    """Offsets (start, [key offsets], end) of every JSON object, in closing order."""
    out = []
    stack = []
    i, n = 0, len(text)
    expecting_key = False
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n:
                if text[j] == "\\":
                    j += 2
                    continue
                if text[j] == '"':
                    break
                j += 1
            if expecting_key and stack and stack[-1] is not None:
                stack[-1][1].append(i)
            expecting_key = False
            i = j + 1
            continue
        if c == "{":
            stack.append([i, [], None])
            expecting_key = True
        elif c == "[":
            stack.append(None)
            expecting_key = False
        elif c == "}":
            if stack:
                rec = stack.pop()
                if rec is not None:
                    rec[2] = i
                    out.append(rec)
            expecting_key = False
        elif c == "]":
            if stack:
                stack.pop()
        elif c == ",":
            expecting_key = bool(stack) and stack[-1] is not None
        elif c == ":":
            expecting_key = False
        i += 1
    return out


def loads_located(text):
    """json.loads whose objects are LocDicts carrying "line:col" positions."""
    records = _scan_objects(text)
    line_starts = [0]
    for m in re.finditer("\n", text):
        line_starts.append(m.end())
    import bisect

    def where(off):
        line = bisect.bisect_right(line_starts, off) - 1
        return "%d:%d" % (line + 1, off - line_starts[line] + 1)

    it = iter(records)

    def hook(pairs):
        d = LocDict(pairs)
        rec = next(it, None)
        if rec is not None:
            d.loc = where(rec[0])
            d.key_locs = [where(k) for k in rec[1]]
            d.end_loc = where(rec[2])
        return d
    return json.loads(text, object_pairs_hook=hook)


def location(obj, attr, index=None):
    loc = getattr(obj, attr, None) if isinstance(obj, LocDict) else None
    if loc is not None and index is not None:
        loc = loc[index] if index < len(loc) else None
    return loc or "1:1"


def parsing_error(reason, loc):
    line, col = (int(x) for x in loc.split(":"))
    return ESError(400, "parsing_exception", reason, line=line, col=col)


# ---------------------------------------------------------------------------
# Query validation, as ES's parser and shard-level query builder refuse queries

MAX_CLAUSE_COUNT = 1024
RANGE_KEYS = {"gt", "gte", "lt", "lte", "from", "to", "include_lower", "include_upper", "boost",
              "format", "time_zone", "relation", "_name"}
BOOL_KEYS = {"must", "filter", "should", "must_not", "minimum_should_match", "boost", "_name",
             "adjust_pure_negative"}


class ShardLevel(Exception):
    """An ESError that ES raises on each shard (it answers as a shard failure)."""

    def __init__(self, error):
        super().__init__(error.reason)
        self.error = error


def too_many_clauses():
    return ShardLevel(ESError(500, "too_many_clauses", "too_many_clauses: maxClauseCount is set to 1024"))


def check_clause_shape(query):
    if not isinstance(query, dict):
        raise ESError(400, "parsing_exception", "[_na] query malformed, must start with start_object")
    if not query:
        raise parsing_error("query malformed, empty clause found at [%s]" % location(query, "end_loc"),
                            location(query, "end_loc"))
    if len(query) > 1:
        name = next(iter(query))
        raise parsing_error("[%s] malformed query, expected [END_OBJECT] but found [FIELD_NAME]" % name,
                            location(query, "key_locs", 1))


def validate_query(query, index_settings=None):
    """Refuses what ES's query parser refuses (400 parsing_exception); returns the
    shard-level failures (ShardLevel) that each shard would then raise."""
    deferred = []

    def walk(q):
        check_clause_shape(q)
        name, body = next(iter(q.items()))
        if name not in QUERIES:
            raise parsing_error("unknown query [%s]" % name, location(q, "key_locs", 0))
        if name == "bool":
            if not isinstance(body, dict):
                raise parsing_error("[bool] query malformed, no start_object after query name",
                                    location(q, "key_locs", 0))
            n = 0
            for key, value in body.items():
                if key not in BOOL_KEYS:
                    raise parsing_error("[bool] query does not support [%s]" % key, location(body, "key_locs", 0))
                if key in ("must", "filter", "should", "must_not"):
                    for clause in as_list(value):
                        walk(clause)
                        n += 1
            if n > MAX_CLAUSE_COUNT:
                deferred.append(too_many_clauses())
        elif name == "range":
            field, spec = single_field(body, "range")
            if isinstance(spec, dict):
                for key in spec:
                    if key not in RANGE_KEYS:
                        raise parsing_error("[range] query does not support [%s]" % key,
                                            location(spec, "key_locs", list(spec).index(key)))
        elif name == "regexp":
            field, value, _ = regexp_spec(body)
            if not isinstance(value, str):
                raise parsing_error("[regexp] query malformed, no value given", location(q, "loc"))
            limit = 1000
            for settings in index_settings or []:
                limit = int(settings.get("index.max_regex_length", limit))
            if len(value) > limit:
                deferred.append(ShardLevel(ESError(
                    400, "illegal_argument_exception",
                    "The length of regex [%d] used in the Regexp Query request has exceeded the allowed "
                    "maximum of [%d]. This maximum can be set by changing the [index.max_regex_length] "
                    "index level setting." % (len(value), limit))))
            else:
                try:
                    lucene_regexp(value)
                except ValueError as e:
                    deferred.append(ShardLevel(ESError(400, "illegal_argument_exception", str(e))))
        elif name in ("term", "match", "prefix", "wildcard"):
            if not isinstance(body, dict):
                raise parsing_error("[%s] query malformed, no start_object after query name" % name,
                                    location(q, "key_locs", 0))
            fields = [k for k in body if k not in ("boost", "_name")]
            if len(fields) > 1:
                raise parsing_error("[%s] query doesn't support multiple fields, found [%s] and [%s]"
                                    % (name, fields[0], fields[1]), location(body, "key_locs", 1))
    if query is not None:
        walk(query)
    return deferred


# ---------------------------------------------------------------------------
# Lucene regular expressions (the regexp query): whole-term matches, no anchors,
# operators # @ & ~ <n-m>, "\" quotes the next character.

_RX_RESERVED = set('|&?*+{}[]().~#@<>"\\')


class _RxParser:
    def __init__(self, text):
        self.s = text
        self.i = 0

    def more(self):
        return self.i < len(self.s)

    def peek(self, c):
        return self.more() and self.s[self.i] == c

    def take(self, c):
        if self.peek(c):
            self.i += 1
            return True
        return False

    def parse(self):
        node = self.union()
        if self.more():
            raise ValueError("end-of-string expected at position %d" % self.i)
        return node

    def union(self):
        parts = [self.inter()]
        while self.take("|"):
            parts.append(self.inter())
        return parts[0] if len(parts) == 1 else ("alt", tuple(parts))

    def inter(self):
        parts = [self.concat()]
        while self.take("&"):
            parts.append(self.concat())
        return parts[0] if len(parts) == 1 else ("and", tuple(parts))

    def concat(self):
        parts = []
        while self.more() and self.s[self.i] not in ")|&":
            parts.append(self.repeat())
        if not parts:
            return ("lit", "")
        return parts[0] if len(parts) == 1 else ("cat", tuple(parts))

    def repeat(self):
        node = self.compl()
        while self.more() and self.s[self.i] in "?*+{":
            c = self.s[self.i]
            self.i += 1
            if c == "?":
                node = ("rep", node, 0, 1)
            elif c == "*":
                node = ("rep", node, 0, None)
            elif c == "+":
                node = ("rep", node, 1, None)
            else:
                start = self.i
                while self.more() and self.s[self.i].isdigit():
                    self.i += 1
                if start == self.i:
                    raise ValueError("integer expected at position %d" % self.i)
                lo = int(self.s[start:self.i])
                hi = lo
                if self.take(","):
                    start = self.i
                    while self.more() and self.s[self.i].isdigit():
                        self.i += 1
                    hi = int(self.s[start:self.i]) if start != self.i else None
                if not self.take("}"):
                    raise ValueError("expected '}' at position %d" % self.i)
                node = ("rep", node, lo, hi)
        return node

    def compl(self):
        if self.take("~"):
            return ("not", self.compl())
        return self.charclass()

    def charclass(self):
        if self.take("["):
            neg = self.take("^")
            ranges = []
            while self.more() and not self.peek("]"):
                a = self.char()
                if self.peek("-") and self.i + 1 < len(self.s) and self.s[self.i + 1] != "]":
                    self.i += 1
                    b = self.char()
                    if ord(b) < ord(a):
                        raise ValueError("invalid range: from (%s) cannot be > to (%s)" % (a, b))
                    ranges.append((a, b))
                else:
                    ranges.append((a, a))
            if not self.take("]"):
                raise ValueError("expected ']' at position %d" % self.i)
            return ("class", neg, tuple(ranges))
        return self.simple()

    def char(self):
        if not self.more():
            raise ValueError("unexpected end-of-string")
        c = self.s[self.i]
        if c == "\\":
            if self.i + 1 >= len(self.s):
                raise ValueError("unexpected end-of-string")
            self.i += 2
            return self.s[self.i - 1]
        self.i += 1
        return c

    def simple(self):
        if not self.more():
            raise ValueError("unexpected end-of-string")
        c = self.s[self.i]
        if c == ".":
            self.i += 1
            return ("any",)
        if c == "#":
            self.i += 1
            return ("none",)
        if c == "@":
            self.i += 1
            return ("anystr",)
        if c == '"':
            end = self.s.find('"', self.i + 1)
            if end < 0:
                raise ValueError("expected '\"' at position %d" % len(self.s))
            lit = self.s[self.i + 1:end]
            self.i = end + 1
            return ("lit", lit)
        if c == "(":
            self.i += 1
            if self.take(")"):
                return ("lit", "")
            node = self.union()
            if not self.take(")"):
                raise ValueError("expected ')' at position %d" % self.i)
            return node
        if c == "<":
            end = self.s.find(">", self.i)
            m = re.match(r"^(\d+)-(\d+)$", self.s[self.i + 1:end]) if end > 0 else None
            if not m:
                raise ValueError("interval syntax error at position %d" % self.i)
            self.i = end + 1
            lo, hi = int(m.group(1)), int(m.group(2))
            width = len(m.group(1)) if m.group(1).startswith("0") or m.group(2).startswith("0") else 0
            return ("interval", min(lo, hi), max(lo, hi), width)
        if c in ")|&?*+{}]~>":
            raise ValueError("illegal character [%s] at position %d" % (c, self.i))
        return ("lit", self.char())


class LuceneRegexp:
    def __init__(self, text):
        self.node = _RxParser(text).parse()

    def fullmatch(self, s):
        memo = {}
        return len(s) in self._ends(self.node, s, 0, memo)

    def _ends(self, node, s, i, memo):
        key = (id(node), i)
        got = memo.get(key)
        if got is not None:
            return got
        kind = node[0]
        n = len(s)
        if kind == "lit":
            out = {i + len(node[1])} if s.startswith(node[1], i) else set()
        elif kind == "any":
            out = {i + 1} if i < n else set()
        elif kind == "anystr":
            out = set(range(i, n + 1))
        elif kind == "none":
            out = set()
        elif kind == "class":
            out = set()
            if i < n:
                c = s[i]
                hit = any(a <= c <= b for a, b in node[2])
                if hit != node[1]:
                    out = {i + 1}
        elif kind == "cat":
            cur = {i}
            for part in node[1]:
                nxt = set()
                for j in cur:
                    nxt |= self._ends(part, s, j, memo)
                cur = nxt
                if not cur:
                    break
            out = cur
        elif kind == "alt":
            out = set()
            for part in node[1]:
                out |= self._ends(part, s, i, memo)
        elif kind == "and":
            out = None
            for part in node[1]:
                e = self._ends(part, s, i, memo)
                out = e if out is None else out & e
        elif kind == "not":
            out = set(range(i, n + 1)) - self._ends(node[1], s, i, memo)
        elif kind == "rep":
            _, sub, lo, hi = node
            out = set()
            frontier = {i}
            seen = set()
            count = 0
            while frontier:
                if count >= lo:
                    out |= frontier
                if hi is not None and count >= hi:
                    break
                nxt = set()
                for j in frontier:
                    nxt |= self._ends(sub, s, j, memo)
                count += 1
                if count > lo:
                    nxt -= seen
                seen |= frontier
                frontier = nxt
                if count > n + lo + 1:
                    break
        elif kind == "interval":
            _, lo, hi, width = node
            out = set()
            j = i
            while j < n and s[j].isdigit():
                j += 1
                text = s[i:j]
                if width and len(text) != width:
                    continue
                if not width and len(text) > 1 and text[0] == "0":
                    continue
                if lo <= int(text) <= hi:
                    out.add(j)
        else:
            out = set()
        memo[key] = out
        return out


_REGEXP_CACHE = {}


def lucene_regexp(text):
    rx = _REGEXP_CACHE.get(text)
    if rx is None:
        if len(_REGEXP_CACHE) > 1024:
            _REGEXP_CACHE.clear()
        rx = _REGEXP_CACHE[text] = LuceneRegexp(text)
    return rx


# ---------------------------------------------------------------------------
# Doc values: what sorting, aggregations and scripts read of a field

TEXT_FIELD_MESSAGE = (
    "Text fields are not optimised for operations that require per-document field data like "
    "aggregations and sorting, so these operations are disabled by default. Please use a keyword "
    "field instead. Alternatively, set fielddata=true on [%s] in order to load field data by "
    "uninverting the inverted index. Note that this can use significant memory.")
NUMERIC_TYPES = ("long", "integer", "short", "byte", "float", "double", "half_float", "scaled_float",
                 "unsigned_long")


class FieldInfo:
    """How one field of one index reads back as doc values."""
    __slots__ = ("field", "kind", "mapping", "base", "ignore_above", "parts")

    def __init__(self, index, field):
        self.field = field
        m = field_mapping(index.mappings["properties"], field)
        self.mapping = m
        self.kind = None if m is None or "type" not in m and "properties" in m else \
            (m.get("type", "object") if m is not None else None)
        if self.kind == "object":
            self.kind = None
        self.base = field
        self.ignore_above = None
        if self.kind == "keyword":
            self.ignore_above = m.get("ignore_above")
            if "." in field:
                parent_name, last = field.rsplit(".", 1)
                parent = field_mapping(index.mappings["properties"], parent_name)
                if parent is not None and parent.get("fields", {}).get(last) is m:
                    self.base = parent_name
        self.parts = tuple(self.base.split("."))

    def raw(self, source):
        # Plain objects all the way down are the common case; lists take the long road.
        node = source
        for p in self.parts:
            if type(node) is not dict:
                return source_values(source, self.base)
            node = node.get(p)
            if node is None:
                return []
        if type(node) is list:
            return source_values(source, self.base)
        return [node]

    def values(self, source):
        """Sorted doc values (keywords deduplicated), as painless sees them."""
        kind = self.kind
        raw = self.raw(source)
        if kind == "keyword":
            if len(raw) == 1 and type(raw[0]) is str:
                s = raw[0]
                return [s] if self.ignore_above is None or len(s) <= self.ignore_above else []
            out = set()
            limit = self.ignore_above
            for v in raw:
                if isinstance(v, dict):
                    continue
                s = v if isinstance(v, str) else ("true" if v is True else "false" if v is False else json.dumps(v))
                if limit is None or len(s) <= limit:
                    out.add(s)
            return sorted(out)
        if kind in ("long", "integer", "short", "byte", "unsigned_long"):
            out = []
            for v in raw:
                try:
                    out.append(painless.Long(int(float(v))))
                except (TypeError, ValueError):
                    pass
            return sorted(out)
        if kind in ("float", "half_float"):
            out = []
            for v in raw:
                try:
                    out.append(painless.to_float32(float(v)))
                except (TypeError, ValueError):
                    pass
            return sorted(out)
        if kind in ("double", "scaled_float"):
            out = []
            for v in raw:
                try:
                    out.append(float(v))
                except (TypeError, ValueError):
                    pass
            return sorted(out)
        if kind == "date":
            out = []
            for v in raw:
                ms = parse_date(v)
                if ms is not None:
                    out.append(painless.JDate(ms))
            return sorted(out, key=lambda d: d.millis)
        if kind == "boolean":
            return sorted(v if isinstance(v, bool) else v == "true" for v in raw
                          if isinstance(v, bool) or v in ("true", "false"))
        return []


class FieldCache:
    """FieldInfo per (index, field) for one search."""

    def __init__(self):
        self.infos = {}

    def info(self, index, field):
        key = (id(index), field)
        fi = self.infos.get(key)
        if fi is None:
            fi = self.infos[key] = FieldInfo(index, field)
        return fi

    def checked(self, index, field):
        """FieldInfo of a field that aggregations and sorting may read (text refused)."""
        fi = self.info(index, field)
        if fi.kind == "text" and not fi.mapping.get("fielddata"):
            raise ShardLevel(ESError(400, "illegal_argument_exception", TEXT_FIELD_MESSAGE % field))
        return fi


class DocLookup:
    """`doc` of a painless script over one document."""
    __slots__ = ("index", "fields", "source", "cache", "infos")

    def __init__(self, index, fields):
        self.index = index
        self.fields = fields
        self.source = None
        self.cache = {}
        self.infos = {}

    def reset(self, source):
        self.source = source
        self.cache = {}

    def get(self, field, off=0):
        dv = self.cache.get(field)
        if dv is not None:
            return dv
        fi = self.infos.get(field)
        if fi is None:
            if not isinstance(field, str):
                raise painless.runtime_error("class_cast_exception",
                                             "Cannot cast %s to java.lang.String" % painless.type_name(field), off)
            fi = self.infos[field] = self.fields.info(self.index, field)
        if fi.kind is None:
            raise painless.runtime_error("illegal_argument_exception",
                                         "No field found for [%s] in mapping" % field, off)
        if fi.kind == "text" and not fi.mapping.get("fielddata"):
            raise painless.runtime_error("illegal_argument_exception", TEXT_FIELD_MESSAGE % field, off)
        dv = self.cache[field] = painless.DocValues(fi.values(self.source))
        return dv

    def painless_index(self, key, off):
        return self.get(key, off)

    def painless_get(self, name, off):
        return self.get(name, off)

    def painless_call(self, name, args, off):
        if name in ("get",) and len(args) == 1:
            return self.get(args[0], off)
        if name == "containsKey" and len(args) == 1:
            # Whether the mapping has the field, not whether this document holds it.
            return isinstance(args[0], str) and self.fields.info(self.index, args[0]).kind is not None
        if name == "isEmpty" and not args:
            return False
        raise painless.runtime_error(
            "illegal_argument_exception",
            "dynamic method [org.elasticsearch.search.lookup.LeafDocLookup, %s/%d] not found" % (name, len(args)), off)


def _doc_contains_key(lookup, off, field):
    # Whether the mapping has the field, not whether this document holds it.
    if not isinstance(field, str):
        return False
    fi = lookup.infos.get(field)
    if fi is None:
        fi = lookup.infos[field] = lookup.fields.info(lookup.index, field)
    return fi.kind is not None


painless.METHODS[DocLookup] = {"containsKey": _doc_contains_key,
                               "get": lambda lookup, off, field: lookup.get(field, off)}
painless.INDEXERS[DocLookup] = lambda lookup, key, off: lookup.get(key, off)


# ---------------------------------------------------------------------------
# Scripts


def script_spec(spec, what):
    """(source, params) of a script given as text or {"source", "params"}."""
    if isinstance(spec, str):
        return spec, {}
    if isinstance(spec, dict):
        if "id" in spec:
            raise ESError(400, "illegal_argument_exception", "stored scripts are not supported by the stand-in")
        lang = spec.get("lang", "painless")
        if lang != "painless":
            raise ESError(400, "illegal_argument_exception", "script_lang not supported [%s]" % lang)
        source = spec.get("source", spec.get("inline"))
        if not isinstance(source, str):
            raise ESError(400, "parsing_exception", "must specify either [source] for an inline script "
                          "or [id] for a stored script")
        params = spec.get("params") or {}
        if not isinstance(params, dict):
            raise ESError(400, "parsing_exception", "[params] must be an object in [%s]" % what)
        return source, params
    raise ESError(400, "parsing_exception", "[%s] must be a string or an object" % what)


def script_failure(err):
    """A PainlessError as ES writes a shard failure's reason."""
    return err.body()


# ---------------------------------------------------------------------------
# Source filtering and the fields option


def _match_any(path, patterns):
    for p in patterns:
        if fnmatch.fnmatchcase(path, p) or path.startswith(p + ".") or fnmatch.fnmatchcase(path, p + ".*"):
            return True
    return False


def _prefix_of_any(path, patterns):
    return any(p.startswith(path + ".") or fnmatch.fnmatchcase(path, p.split(".")[0]) and "." in p
               for p in patterns)


def filter_source(source, spec):
    if spec is None or spec is True:
        return source
    if isinstance(spec, str):
        spec = [spec]
    if isinstance(spec, list):
        includes, excludes = spec, []
    else:
        includes = as_list(spec.get("includes", spec.get("include")))
        excludes = as_list(spec.get("excludes", spec.get("exclude")))

    def walk(node, prefix):
        out = {}
        for key, value in node.items():
            path = prefix + key
            if excludes and _match_any(path, excludes):
                continue
            if not includes or _match_any(path, includes):
                if isinstance(value, dict) and excludes:
                    out[key] = walk(value, path + ".")
                else:
                    out[key] = copy.deepcopy(value)
            elif isinstance(value, dict) and _prefix_of_any(path, includes):
                sub = walk(value, path + ".")
                if sub:
                    out[key] = sub
            elif isinstance(value, list) and _prefix_of_any(path, includes):
                items = [walk(v, path + ".") for v in value if isinstance(v, dict)]
                items = [i for i in items if i]
                if items:
                    out[key] = items
        return out
    return walk(source, "")


def leaf_fields(properties, prefix=""):
    out = []
    for key, m in properties.items():
        name = prefix + key
        if "properties" in m and "type" not in m:
            out.extend(leaf_fields(m["properties"], name + "."))
            continue
        out.append(name)
        for sub in m.get("fields", {}):
            out.append(name + "." + sub)
    return out


def date_text(ms):
    return painless.JDate(ms).iso()


def fields_of(index, fields_cache, source, requested):
    out = {}
    names = leaf_fields(index.mappings["properties"])
    for req in requested:
        pattern, fmt = (req.get("field"), req.get("format")) if isinstance(req, dict) else (req, None)
        matched = [n for n in names if fnmatch.fnmatchcase(n, pattern)] if "*" in pattern else \
            ([pattern] if pattern in names else [])
        for name in matched:
            fi = fields_cache.info(index, name)
            raw = source_values(source, fi.base)
            vals = []
            for v in raw:
                if isinstance(v, dict):
                    continue
                if fi.kind == "date":
                    ms = parse_date(v)
                    if ms is None:
                        continue
                    vals.append(str(ms) if fmt == "epoch_millis" else date_text(ms))
                elif fi.kind in ("long", "integer", "short", "byte"):
                    try:
                        vals.append(int(float(v)))
                    except (TypeError, ValueError):
                        pass
                elif fi.kind in NUMERIC_TYPES:
                    try:
                        vals.append(float(v))
                    except (TypeError, ValueError):
                        pass
                elif fi.kind == "boolean":
                    vals.append(v if isinstance(v, bool) else v == "true")
                elif fi.kind in ("keyword", "text"):
                    s = v if isinstance(v, str) else json.dumps(v)
                    if fi.kind == "keyword" and fi.ignore_above is not None and len(s) > fi.ignore_above:
                        continue
                    vals.append(s)
            if vals:
                out[name] = vals
    return out


# ---------------------------------------------------------------------------
# Sorting


class SortSpec:
    __slots__ = ("field", "desc", "missing_first", "unmapped_type")

    def __init__(self, field, desc, missing_first, unmapped_type):
        self.field = field
        self.desc = desc
        self.missing_first = missing_first
        self.unmapped_type = unmapped_type


def parse_sort(sort):
    specs = []
    for item in as_list(sort):
        if isinstance(item, str):
            field, opts = item, {}
        elif isinstance(item, dict) and len(item) == 1:
            field, opts = next(iter(item.items()))
            if isinstance(opts, str):
                opts = {"order": opts}
            elif not isinstance(opts, dict):
                raise ESError(400, "parsing_exception", "malformed sort format, within the sort array")
        else:
            raise ESError(400, "parsing_exception", "malformed sort format, within the sort array")
        order = opts.get("order", "desc" if field == "_score" else "asc")
        if order not in ("asc", "desc"):
            raise ESError(400, "illegal_argument_exception", "Unknown SortOrder [%s]" % order)
        missing = opts.get("missing", "_last")
        specs.append(SortSpec(field, order == "desc", missing == "_first", opts.get("unmapped_type")))
    return specs


def sort_values(specs, index, fields, doc_id, d, position):
    """The hit's "sort" values (None for a missing value)."""
    out = []
    for s in specs:
        if s.field == "_doc":
            out.append(position)
        elif s.field == "_id":
            out.append(doc_id)
        elif s.field == "_score":
            out.append(1.0)
        else:
            fi = fields.checked(index, s.field)
            if fi.kind is None:
                if s.unmapped_type is None:
                    raise ShardLevel(ESError(400, "query_shard_exception",
                                             "No mapping found for [%s] in order to sort on" % s.field,
                                             index_uuid=index.uuid, index=index.name))
                out.append(None)
                continue
            vals = fi.values(d["source"])
            if not vals:
                out.append(None)
                continue
            v = vals[-1] if s.desc else vals[0]
            if isinstance(v, painless.JDate):
                v = v.millis
            elif isinstance(v, bool):
                v = 1 if v else 0
            elif isinstance(v, int):
                v = int(v)
            out.append(v)
    return out


def compare_sort(specs, a, b):
    for s, x, y in zip(specs, a, b):
        if x is None and y is None:
            continue
        if x is None or y is None:
            missing_first = s.missing_first
            return (-1 if missing_first else 1) if x is None else (1 if missing_first else -1)
        if isinstance(x, str) != isinstance(y, str):
            x, y = str(x), str(y)
        if x != y:
            c = -1 if x < y else 1
            return -c if s.desc else c
    return 0


# ---------------------------------------------------------------------------
# Aggregations: each type collects a partial result per shard and reduces them.


class AggContext:
    """One shard's view for collecting: its index, shard number and field cache."""

    def __init__(self, index, shard, fields):
        self.index = index
        self.shard = shard
        self.fields = fields


def split_aggs(aggs):
    """[(name, type, body, sub-aggs)] of an aggregations object, refusing what ES refuses."""
    if aggs is None:
        return []
    if not isinstance(aggs, dict):
        raise ESError(400, "parsing_exception", "Expected [START_OBJECT] under [aggregations]")
    out = []
    for name, spec in aggs.items():
        if not isinstance(spec, dict):
            raise ESError(400, "parsing_exception", "Expected [START_OBJECT] under [%s]" % name)
        kinds = [k for k in spec if k not in ("aggs", "aggregations", "meta")]
        if not kinds:
            raise ESError(400, "parsing_exception", "Missing definition for aggregation [%s]" % name)
        if len(kinds) > 1:
            raise ESError(400, "parsing_exception", "Found two aggregation type definitions in [%s]: [%s] and [%s]"
                          % (name, kinds[0], kinds[1]))
        kind = kinds[0]
        if kind not in AGGREGATIONS:
            raise parsing_error("Unknown aggregation type [%s]" % kind,
                                location(spec, "key_locs", list(spec).index(kind)))
        body = spec[kind]
        if not isinstance(body, dict):
            raise ESError(400, "parsing_exception", "Expected [START_OBJECT] under [%s]" % kind)
        check_agg_keys(kind, body, AGG_KEYS.get(kind))
        out.append((name, kind, body, spec.get("aggs", spec.get("aggregations"))))
    return out


# The members each aggregation's parser knows in ES 7.17 (an ObjectParser each).
VALUES_SOURCE_KEYS = {"field", "script", "missing", "format", "value_type"}
AGG_KEYS = {
    "max": VALUES_SOURCE_KEYS,
    "min": VALUES_SOURCE_KEYS,
    "scripted_metric": {"init_script", "map_script", "combine_script", "reduce_script", "params"},
    "composite": {"size", "sources", "after"},
    "terms": VALUES_SOURCE_KEYS | {"size", "shard_size", "min_doc_count", "shard_min_doc_count",
                                   "show_term_doc_count_error", "execution_hint", "collect_mode", "order",
                                   "include", "exclude"},
    "bucket_selector": {"buckets_path", "script", "gap_policy"},
}
COMPOSITE_TERMS_KEYS = {"field", "script", "value_type", "missing_bucket", "missing_order", "order", "format"}


def check_agg_keys(kind, body, known):
    if known is None:
        return
    for i, key in enumerate(body):
        if key not in known:
            loc = location(body, "key_locs", i)
            raise ESError(400, "x_content_parse_exception", "[%s] [%s] unknown field [%s]" % (loc, kind, key))


def validate_aggs(aggs, parent=None):
    items = split_aggs(aggs)
    names = {name for name, *_ in items}
    for name, kind, body, subs in items:
        AGGREGATIONS[kind].validate(name, body, subs, names, parent)
        if subs is not None:
            if kind not in BUCKET_AGGS:
                raise ESError(400, "aggregation_initialization_exception",
                              "Aggregator [%s] of type [%s] cannot accept sub-aggregations" % (name, kind))
            validate_aggs(subs, name)


def collect_aggs(ctx, docs, aggs):
    return {name: AGGREGATIONS[kind].collect(ctx, docs, body, subs, name)
            for name, kind, body, subs in split_aggs(aggs) if kind not in PIPELINE_AGGS}


def reduce_aggs(partials, aggs):
    """partials: one {name: partial} per successful shard."""
    out = {}
    for name, kind, body, subs in split_aggs(aggs):
        if kind in PIPELINE_AGGS:
            continue
        out[name] = AGGREGATIONS[kind].reduce([p[name] for p in partials if name in p], body, subs, name)
    return out


def apply_pipelines(buckets, aggs):
    """Runs the bucket pipelines among the sub-aggregations over reduced buckets."""
    for name, kind, body, subs in split_aggs(aggs):
        if kind in PIPELINE_AGGS:
            buckets = AGGREGATIONS[kind].select(buckets, body, name)
    return buckets


def require_size(name, body, default):
    size = body.get("size", default)
    if isinstance(size, bool) or not isinstance(size, int):
        try:
            size = int(size)
        except (TypeError, ValueError):
            raise ESError(400, "x_content_parse_exception", "[%s] failed to parse field [size]" % name)
    if size <= 0:
        raise ESError(400, "illegal_argument_exception",
                      "[size] must be greater than 0. Found [%d] in [%s]" % (size, name))
    return size


def key_json(v):
    if isinstance(v, painless.JDate):
        return v.millis
    if isinstance(v, painless.Long):
        return int(v)
    return v


class MetricMinMax:
    def __init__(self, pick):
        self.pick = pick

    def validate(self, name, body, subs, siblings, parent):
        if "field" not in body:
            raise ESError(400, "illegal_argument_exception",
                          "Required one of fields [field, script], but none were specified. ")

    def collect(self, ctx, docs, body, subs, name):
        fi = ctx.fields.checked(ctx.index, body["field"])
        best = None
        if fi.kind is None:
            return {"value": None, "date": False}
        for _, d in docs:
            vals = fi.values(d["source"])
            if not vals:
                continue
            v = vals[-1] if self.pick is max else vals[0]
            v = float(v.millis) if isinstance(v, painless.JDate) else float(v)
            best = v if best is None else self.pick(best, v)
        return {"value": best, "date": fi.kind == "date"}

    def reduce(self, partials, body, subs, name):
        values = [p["value"] for p in partials if p["value"] is not None]
        is_date = any(p["date"] for p in partials)
        if not values:
            return {"value": None}
        v = self.pick(values)
        out = {"value": v}
        if is_date:
            out["value_as_string"] = date_text(int(v))
        return out


class ScriptedMetric:
    PHASES = (("init_script", ("params", "state")),
              ("map_script", ("params", "state", "doc", "_score")),
              ("combine_script", ("params", "state")),
              ("reduce_script", ("params", "states")))

    def validate(self, name, body, subs, siblings, parent):
        for key in ("map_script", "combine_script", "reduce_script"):
            if body.get(key) is None:
                raise ESError(400, "illegal_argument_exception", "[%s] must not be null: [%s]" % (key, name))
        for key, _ in self.PHASES:
            if body.get(key) is not None:
                script_spec(body[key], key)
        unknown = set(body) - {"init_script", "map_script", "combine_script", "reduce_script", "params"}
        if unknown:
            raise ESError(400, "x_content_parse_exception",
                          "[scripted_metric] unknown field [%s]" % sorted(unknown)[0])

    @staticmethod
    def params(body, script_params):
        agg = body.get("params") or {}
        merged = dict(agg)
        for k, v in script_params.items():
            if k in agg:
                raise ESError(400, "illegal_argument_exception",
                              "Parameter name \"%s\" used in both aggregation and script parameters" % k)
            merged[k] = v
        return painless.from_json(merged)

    def compiled(self, body, key, variables):
        spec = body.get(key)
        if spec is None:
            return None, None
        source, params = script_spec(spec, key)
        return painless.compile_script(source, variables), self.params(body, params)

    def collect(self, ctx, docs, body, subs, name):
        init, init_params = self.compiled(body, "init_script", self.PHASES[0][1])
        mapper, map_params = self.compiled(body, "map_script", self.PHASES[1][1])
        combine, combine_params = self.compiled(body, "combine_script", self.PHASES[2][1])
        # Reduce compiles on every shard too, so its compile errors fail the shards.
        self.compiled(body, "reduce_script", self.PHASES[3][1])
        state = painless.JMap()
        if init is not None:
            init.run(init_params, state)
        lookup = DocLookup(ctx.index, ctx.fields)
        run = mapper.run
        for _, d in docs:
            lookup.reset(d["source"])
            run(map_params, state, lookup, 1.0)
        result = combine.run(combine_params, state)
        # Each shard's state travels to the coordinating node as a copy.
        return copy.deepcopy(result)

    def reduce(self, partials, body, subs, name):
        reducer, params = self.compiled(body, "reduce_script", self.PHASES[3][1])
        states = painless.JList(copy.deepcopy(p) for p in partials)
        value = reducer.run(params, states)
        return {"value": painless.to_json(value)}


class Composite:
    def validate(self, name, body, subs, siblings, parent):
        require_size(name, body, 10)
        sources = body.get("sources")
        if not isinstance(sources, list) or not sources:
            raise ESError(400, "illegal_argument_exception", "Composite [sources] cannot be null or empty")
        names = []
        for src in sources:
            if not isinstance(src, dict) or len(src) != 1:
                raise ESError(400, "parsing_exception", "[composite] sources must be objects with one key")
            sname, spec = next(iter(src.items()))
            if not isinstance(spec, dict) or list(spec) != ["terms"]:
                raise ESError(400, "illegal_argument_exception",
                              "the stand-in supports terms sources only in [composite] [%s]" % name)
            terms = spec["terms"]
            if not isinstance(terms, dict):
                raise ESError(400, "parsing_exception", "Expected [START_OBJECT] under [terms]")
            check_agg_keys("terms", terms, COMPOSITE_TERMS_KEYS)
            if "field" not in terms:
                raise ESError(400, "illegal_argument_exception", "Required one of fields [field, script]")
            if terms.get("order", "asc") not in ("asc", "desc"):
                raise ESError(400, "illegal_argument_exception", "Unknown SortOrder [%s]" % terms.get("order"))
            names.append(sname)
        after = body.get("after")
        if after is not None:
            if not isinstance(after, dict) or set(after) != set(names):
                raise ESError(400, "illegal_argument_exception",
                              "[after] has %d value(s) but [sources] has %d"
                              % (len(after) if isinstance(after, dict) else 0, len(names)))

    @staticmethod
    def sources(body):
        out = []
        for src in body["sources"]:
            sname, spec = next(iter(src.items()))
            terms = spec["terms"]
            out.append((sname, terms["field"], bool(terms.get("missing_bucket", False)),
                        terms.get("order", "asc") == "desc"))
        return out

    @staticmethod
    def compare(sources, a, b):
        for (_, _, _, desc), x, y in zip(sources, a, b):
            if x == y:
                continue
            if x is None or y is None:
                c = -1 if x is None else 1
            else:
                if isinstance(x, str) != isinstance(y, str):
                    x, y = str(x), str(y)
                c = -1 if x < y else (1 if x > y else 0)
            if c:
                return -c if desc else c
        return 0

    def after_tuple(self, body, sources):
        after = body.get("after")
        if after is None:
            return None
        out = []
        for sname, *_ in sources:
            v = after[sname]
            out.append(v)
        return tuple(out)

    def collect(self, ctx, docs, body, subs, name):
        sources = self.sources(body)
        size = require_size(name, body, 10)
        infos = [ctx.fields.checked(ctx.index, field) for _, field, _, _ in sources]
        groups = {}
        for doc in docs:
            per_source = []
            for (sname, field, missing_bucket, desc), fi in zip(sources, infos):
                vals = [key_json(v) for v in fi.values(doc[1]["source"])] if fi.kind else []
                if not vals:
                    if not missing_bucket:
                        per_source = None
                        break
                    vals = [None]
                per_source.append(vals)
            if per_source is None:
                continue
            keys = [()]
            for vals in per_source:
                keys = [k + (v,) for k in keys for v in vals]
            for k in keys:
                groups.setdefault(k, []).append(doc)
        after = self.after_tuple(body, sources)
        cmp = functools.cmp_to_key(lambda a, b: self.compare(sources, a, b))
        keys = sorted(groups, key=cmp)
        if after is not None:
            keys = [k for k in keys if self.compare(sources, k, after) > 0]
        keys = keys[:size]
        return [(k, len(groups[k]), collect_aggs(ctx, groups[k], subs)) for k in keys]

    def reduce(self, partials, body, subs, name):
        sources = self.sources(body)
        size = require_size(name, body, 10)
        merged = {}
        for part in partials:
            for key, count, sub in part:
                entry = merged.setdefault(key, [0, []])
                entry[0] += count
                entry[1].append(sub)
        cmp = functools.cmp_to_key(lambda a, b: self.compare(sources, a, b))
        keys = sorted(merged, key=cmp)[:size]
        buckets = []
        for key in keys:
            count, subparts = merged[key]
            bucket = {"key": {s[0]: v for s, v in zip(sources, key)}, "doc_count": count}
            bucket.update(reduce_aggs(subparts, subs))
            buckets.append(bucket)
        out = {}
        if buckets:
            # The page's last bucket, taken before any pipeline drops buckets.
            out["after_key"] = dict(buckets[-1]["key"])
        out["buckets"] = apply_pipelines(buckets, subs)
        return out


class Terms:
    def validate(self, name, body, subs, siblings, parent):
        require_size(name, body, 10)
        if "field" not in body:
            raise ESError(400, "illegal_argument_exception", "Required one of fields [field, script], but none were specified. ")
        order = body.get("order")
        if order is not None:
            for item in as_list(order):
                if not isinstance(item, dict) or len(item) != 1 or next(iter(item)) not in ("_count", "_key") \
                        or next(iter(item.values())) not in ("asc", "desc"):
                    raise ESError(400, "illegal_argument_exception",
                                  "the stand-in orders terms by _count or _key only")

    def collect(self, ctx, docs, body, subs, name):
        fi = ctx.fields.checked(ctx.index, body["field"])
        if fi.kind is None:
            return {"kind": None, "buckets": {}}
        groups = {}
        for doc in docs:
            seen = set()
            for v in fi.values(doc[1]["source"]):
                k = key_json(v)
                if k in seen:
                    continue
                seen.add(k)
                groups.setdefault(k, []).append(doc)
        return {"kind": fi.kind, "buckets": {k: (len(g), collect_aggs(ctx, g, subs)) for k, g in groups.items()}}

    def reduce(self, partials, body, subs, name):
        size = require_size(name, body, 10)
        kind = next((p["kind"] for p in partials if p["kind"]), None)
        merged = {}
        for part in partials:
            for key, (count, sub) in part["buckets"].items():
                entry = merged.setdefault(key, [0, []])
                entry[0] += count
                entry[1].append(sub)
        min_count = int(body.get("min_doc_count", 1))
        order = as_list(body.get("order")) or [{"_count": "desc"}]

        def cmp(a, b):
            for item in order + [{"_key": "asc"}]:
                what, direction = next(iter(item.items()))
                x, y = (merged[a][0], merged[b][0]) if what == "_count" else (a, b)
                if x != y:
                    c = -1 if x < y else 1
                    return -c if direction == "desc" else c
            return 0
        keys = sorted((k for k in merged if merged[k][0] >= min_count), key=functools.cmp_to_key(cmp))
        shown = keys[:size]
        buckets = []
        for key in shown:
            count, subparts = merged[key]
            bucket = {"key": key}
            if kind == "date":
                bucket["key_as_string"] = date_text(key)
            elif kind == "boolean":
                bucket = {"key": 1 if key else 0, "key_as_string": "true" if key else "false"}
            bucket["doc_count"] = count
            bucket.update(reduce_aggs(subparts, subs))
            buckets.append(bucket)
        buckets = apply_pipelines(buckets, subs)
        other = sum(merged[k][0] for k in keys[size:])
        return {"doc_count_error_upper_bound": 0, "sum_other_doc_count": other, "buckets": buckets}


class BucketSelector:
    def validate(self, name, body, subs, siblings, parent):
        if parent is None:
            raise ESError(400, "action_request_validation_exception",
                          "Validation Failed: 1: bucket_selector aggregation [%s] must be declared inside of "
                          "another aggregation;" % name)
        paths = body.get("buckets_path")
        if not isinstance(paths, dict) or not paths:
            raise ESError(400, "parsing_exception", "Required parameter [buckets_path] missing for [%s]" % name)
        for var, path in paths.items():
            head = str(path).split(">")[0].split(".")[0]
            if head not in ("_count", "_key") and head not in siblings:
                raise ESError(400, "action_request_validation_exception",
                              "Validation Failed: 1: No aggregation found for path [%s];" % path)
        if "script" not in body:
            raise ESError(400, "parsing_exception", "Required parameter [script] missing for [%s]" % name)
        script_spec(body["script"], "script")
        if body.get("gap_policy", "skip") not in ("skip", "insert_zeros", "keep_values"):
            raise ESError(400, "illegal_argument_exception", "Unknown gap policy [%s]" % body.get("gap_policy"))

    @staticmethod
    def resolve(bucket, path, gap_policy):
        if path == "_count":
            return float(bucket["doc_count"])
        head, _, prop = path.partition(".")
        agg = bucket.get(head)
        value = None
        if isinstance(agg, dict):
            value = agg.get(prop or "value")
        if value is None or (isinstance(value, float) and value != value):
            return 0.0 if gap_policy == "insert_zeros" else math.nan
        try:
            return float(value)
        except (TypeError, ValueError):
            raise ESError(400, "aggregation_execution_exception",
                          "buckets_path must reference either a number value or a single value numeric "
                          "metric aggregation, got: [%s] at aggregation [%s]" % (type(value).__name__, head))

    def select(self, buckets, body, name):
        source, params = script_spec(body["script"], "script")
        script = painless.compile_script(source, ("params",))
        gap = body.get("gap_policy", "skip")
        kept = []
        for bucket in buckets:
            vars_ = painless.from_json(params)
            for var, path in body["buckets_path"].items():
                vars_[var] = self.resolve(bucket, path, gap)
            result = script.run(vars_)
            if not isinstance(result, bool):
                raise painless.runtime_error("class_cast_exception",
                                             "Cannot cast %s to java.lang.Boolean" % painless.type_name(result))
            if result:
                kept.append(bucket)
        return kept

    def collect(self, ctx, docs, body, subs, name):
        return None

    def reduce(self, partials, body, subs, name):
        return None


AGGREGATIONS.update({
    "max": MetricMinMax(max),
    "min": MetricMinMax(min),
    "scripted_metric": ScriptedMetric(),
    "composite": Composite(),
    "terms": Terms(),
    "bucket_selector": BucketSelector(),
})
BUCKET_AGGS = {"composite", "terms"}
PIPELINE_AGGS = {"bucket_selector"}


# ---------------------------------------------------------------------------
# Shards


def shard_of(doc_id, shards):
    return zlib.crc32(doc_id.encode("utf-8")) % shards


def parse_keep_alive(text):
    m = re.match(r"^(\d+)(nanos|micros|ms|s|m|h|d)$", str(text).strip())
    if not m:
        raise ESError(400, "illegal_argument_exception",
                      "failed to parse setting [scroll] with value [%s] as a time value: unit is missing "
                      "or unrecognized" % text)
    n = int(m.group(1))
    return n * {"nanos": 1e-9, "micros": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600, "d": 86400}[m.group(2)]


def all_shards_failed(failures):
    """ES's answer when every shard failed: failures is [(index, shard, status, reason)]."""
    grouped = []
    seen = set()
    for index, shard, status, reason in failures:
        key = (index, json.dumps(reason, sort_keys=True))
        if key in seen:
            continue
        seen.add(key)
        grouped.append({"shard": shard, "index": index, "node": "standin", "reason": reason})
    status = failures[0][2]
    for f in failures:
        if f[2] >= 500:
            status = f[2]
            break
    roots = []
    for g in grouped:
        root = {k: v for k, v in g["reason"].items() if k != "caused_by"}
        if root not in roots:
            roots.append(root)
    err = ESError(status, "search_phase_execution_exception", "all shards failed",
                  phase="query", grouped=True, failed_shards=grouped, caused_by=grouped[0]["reason"])
    err.roots = roots
    return err


# ---------------------------------------------------------------------------
# The engine


INVALID_NAME_CHARS = set('\\/*?"<>| ,#:')


def check_index_name(name):
    reason = None
    if name != name.lower():
        reason = "must be lowercase"
    elif name[:1] in ("-", "_", "+"):
        reason = "must not start with '_', '-', or '+'"
    elif any(c in INVALID_NAME_CHARS for c in name):
        reason = 'must not contain the following characters [ , ", *, \\, <, |, ,, >, /, ?]'
    elif name in (".", "..") or not name:
        reason = "must not be '.' or '..'"
    if reason:
        raise ESError(400, "invalid_index_name_exception",
                      "Invalid index name [%s], %s" % (name, reason),
                      index_uuid="_na_", index=name)


# The members ES 7.17's search source parser knows; any other is refused.
SEARCH_KEYS = {
    "from", "size", "timeout", "terminate_after", "min_score", "version", "seq_no_primary_term", "explain",
    "track_scores", "track_total_hits", "_source", "stored_fields", "docvalue_fields", "fields", "script_fields",
    "indices_boost", "aggregations", "aggs", "highlight", "suggest", "rescore", "ext", "stats", "post_filter",
    "query", "sort", "search_after", "slice", "collapse", "pit", "runtime_mappings", "profile",
}


def json_token(value):
    """The name ES's parser gives the token that starts a value."""
    if isinstance(value, dict):
        return "START_OBJECT"
    if isinstance(value, list):
        return "START_ARRAY"
    if isinstance(value, bool):
        return "VALUE_BOOLEAN"
    if isinstance(value, (int, float)):
        return "VALUE_NUMBER"
    if value is None:
        return "VALUE_NULL"
    return "VALUE_STRING"


def check_body_keys(body, count_only):
    keys = list(body)
    for i, key in enumerate(keys):
        if count_only:
            if key != "query":
                raise parsing_error("request does not support [%s]" % key, location(body, "key_locs", i))
        elif key not in SEARCH_KEYS:
            raise parsing_error("Unknown key for a %s in [%s]." % (json_token(body[key]), key),
                                location(body, "key_locs", i))


class Engine:
    def __init__(self, shards=2, max_open_scrolls=500):
        self.lock = threading.RLock()
        self.indices = {}
        self.requests = []
        self.fail_rules = []
        self.default_shards = shards
        self.max_open_scrolls = max_open_scrolls
        # scroll id -> {"hits", "pos", "total", "opts", "params", "expires"}
        self.scrolls = {}

    def stats(self):
        with self.lock:
            self.expire_scrolls()
            return {"open_scrolls": len(self.scrolls), "indices": len(self.indices)}

    # -- hooks ------------------------------------------------------------
    def log(self, method, raw_path, query, headers, body):
        with self.lock:
            self.requests.append({"method": method, "path": raw_path, "query": query,
                                  "headers": headers, "body": body})

    def scripted_failure(self, method, raw_path):
        """(delay in seconds, (status, body) or None) of the first matching rule."""
        with self.lock:
            for rule in self.fail_rules:
                if rule.get("method") and rule["method"].upper() != method:
                    continue
                if not re.search(rule["path_regex"], raw_path):
                    continue
                if rule.get("times") is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                delay = rule.get("delay_ms", 0) / 1000.0
                if rule.get("status") is None:
                    return delay, None
                body = rule.get("body") or ESError(
                    rule["status"], "standin_scripted_failure",
                    "scripted failure for %s %s" % (method, raw_path)).body()
                return delay, (rule["status"], body)
        return 0, None

    # -- helpers ----------------------------------------------------------
    def get_index(self, name, open_required=True):
        idx = self.indices.get(name)
        if idx is None:
            raise index_not_found(name)
        if open_required and idx.closed:
            raise index_closed(idx)
        return idx

    def resolve(self, expr):
        """Indices named by a comma list with wildcards (for search and refresh)."""
        out = []
        for part in expr.split(","):
            if part in ("_all", "*"):
                out.extend(self.indices.values())
            elif "*" in part:
                out.extend(i for n, i in self.indices.items() if fnmatch.fnmatchcase(n, part))
            else:
                out.append(self.get_index(part, open_required=False))
        return out

    def shards(self):
        return {"total": 2, "successful": 1, "failed": 0}

    # -- index operations -------------------------------------------------
    def create_index(self, name, body):
        check_index_name(name)
        if name in self.indices:
            idx = self.indices[name]
            raise ESError(400, "resource_already_exists_exception",
                          "index [%s/%s] already exists" % (name, idx.uuid),
                          index_uuid=idx.uuid, index=name)
        unknown = set(body) - {"settings", "mappings", "aliases"}
        if unknown:
            raise ESError(400, "parse_exception", "unknown key [%s] for create index" % sorted(unknown)[0])
        idx = Index(name, body.get("settings"), body.get("mappings"), self.default_shards)
        self.indices[name] = idx
        return 200, {"acknowledged": True, "shards_acknowledged": True, "index": name}

    def auto_create(self, name):
        if name not in self.indices:
            check_index_name(name)
            self.indices[name] = Index(name, {}, {}, self.default_shards)
        return self.get_index(name)

    def put_settings(self, name, body):
        idx = self.get_index(name, open_required=False)
        flat = normalise_settings(body.get("settings", body) if isinstance(body, dict) else {})
        for key in flat:
            if key in FINAL_SETTINGS:
                raise ESError(400, "illegal_argument_exception",
                              "final %s setting [%s], not updateable" % (name, key))
        static = sorted(k for k in flat if not is_dynamic(k))
        if static and not idx.closed:
            raise ESError(400, "illegal_argument_exception",
                          "Can't update non dynamic settings [[%s]] for open indices [[%s/%s]]"
                          % (", ".join(static), name, idx.uuid))
        idx.settings.update(flat)
        return 200, {"acknowledged": True}

    def put_mapping(self, name, body):
        idx = self.get_index(name, open_required=False)
        props = copy.deepcopy(idx.mappings["properties"])
        for key, m in body.get("properties", {}).items():
            if key in props and props[key].get("type") != m.get("type"):
                raise ESError(400, "illegal_argument_exception",
                              "mapper [%s] cannot be changed from type [%s] to [%s]"
                              % (key, props[key].get("type"), m.get("type")))
            props[key] = m
        idx.mappings["properties"] = props
        if "dynamic" in body:
            idx.mappings["dynamic"] = body["dynamic"]
            idx.dynamic = body["dynamic"]
        return 200, {"acknowledged": True}

    # -- documents --------------------------------------------------------
    def index_doc(self, name, doc_id, source, params):
        if not isinstance(source, dict):
            raise ESError(400, "mapper_parsing_exception", "failed to parse")
        idx = self.auto_create(name)
        if doc_id is None:
            doc_id = uuid.uuid4().hex[:20]
        if params.get("op_type") == "create" and doc_id in idx.docs:
            raise ESError(409, "version_conflict_engine_exception",
                          "[%s]: version conflict, document already exists" % doc_id,
                          index_uuid=idx.uuid, shard="0", index=name)
        result, version, seq = idx.put(doc_id, source)
        if params.get("refresh") in ("true", "", "wait_for"):
            idx.refresh()
        return (201 if result == "created" else 200), {
            "_index": name, "_type": "_doc", "_id": doc_id, "_version": version,
            "result": result, "_shards": self.shards(), "_seq_no": seq, "_primary_term": 1}

    def get_doc(self, name, doc_id):
        idx = self.get_index(name)
        d = idx.docs.get(doc_id)
        if d is None:
            return 404, {"_index": name, "_type": "_doc", "_id": doc_id, "found": False}
        return 200, {"_index": name, "_type": "_doc", "_id": doc_id, "_version": d["version"],
                     "_seq_no": d["seq_no"], "_primary_term": 1, "found": True,
                     "_source": d["source"]}

    def delete_doc(self, name, doc_id):
        idx = self.get_index(name)
        d = idx.docs.pop(doc_id, None)
        idx.seq_no += 1
        return (200 if d else 404), {
            "_index": name, "_type": "_doc", "_id": doc_id,
            "_version": (d["version"] + 1) if d else 1,
            "result": "deleted" if d else "not_found", "_shards": self.shards(),
            "_seq_no": idx.seq_no, "_primary_term": 1}

    def update_doc(self, name, doc_id, body, params):
        if not isinstance(body, dict) or not ({"doc", "upsert", "script"} & set(body)):
            raise ESError(400, "action_request_validation_exception",
                          "Validation Failed: 1: script or doc is missing;")
        if "script" in body:
            raise ESError(400, "illegal_argument_exception", "scripted updates are not supported here")
        idx = self.get_index(name)
        d = idx.docs.get(doc_id)
        if d is None:
            if body.get("doc_as_upsert"):
                source = copy.deepcopy(body.get("doc", {}))
            elif "upsert" in body:
                source = copy.deepcopy(body["upsert"])
            else:
                raise ESError(404, "document_missing_exception",
                              "[_doc][%s]: document missing" % doc_id,
                              index_uuid=idx.uuid, shard="0", index=name)
            result, version, seq = idx.put(doc_id, source)
            return 201, {"_index": name, "_type": "_doc", "_id": doc_id, "_version": version,
                         "result": "created", "_shards": self.shards(), "_seq_no": seq,
                         "_primary_term": 1}
        merged = copy.deepcopy(d["source"])
        changed = merge_doc(merged, body.get("doc", {}))
        if not changed and body.get("detect_noop", True):
            return 200, {"_index": name, "_type": "_doc", "_id": doc_id, "_version": d["version"],
                         "result": "noop", "_shards": {"total": 0, "successful": 0, "failed": 0},
                         "_seq_no": d["seq_no"], "_primary_term": 1}
        result, version, seq = idx.put(doc_id, merged)
        if params.get("refresh") in ("true", "", "wait_for"):
            idx.refresh()
        return 200, {"_index": name, "_type": "_doc", "_id": doc_id, "_version": version,
                     "result": "updated", "_shards": self.shards(), "_seq_no": seq,
                     "_primary_term": 1}

    # -- search -----------------------------------------------------------
    def search_options(self, body, params, scroll):
        opts = {}

        def number(name, default):
            v = body.get(name, params.get(name, default))
            if isinstance(v, bool):
                raise ESError(400, "x_content_parse_exception", "[%s] failed to parse field [%s]" % (name, name))
            try:
                return int(v)
            except (TypeError, ValueError):
                raise ESError(400, "x_content_parse_exception", "[search_source] failed to parse field [%s]" % name)
        opts["size"] = number("size", 10)
        opts["from"] = number("from", 0)
        if opts["size"] < 0:
            raise ESError(400, "illegal_argument_exception",
                          "[size] parameter cannot be negative, found [%d]" % opts["size"])
        if opts["from"] < 0:
            raise ESError(400, "illegal_argument_exception",
                          "[from] parameter cannot be negative, found [%d]" % opts["from"])
        opts["sort"] = parse_sort(body.get("sort"))
        after = body.get("search_after")
        if after is not None:
            after = as_list(after)
            if not opts["sort"]:
                raise ESError(400, "action_request_validation_exception",
                              "Validation Failed: 1: search_after requires a sort;")
            if len(after) != len(opts["sort"]):
                raise ESError(400, "illegal_argument_exception",
                              "search_after has %d value(s) but sort has %d." % (len(after), len(opts["sort"])))
            if opts["from"] not in (0, -1):
                raise ESError(400, "action_request_validation_exception",
                              "Validation Failed: 1: `from` parameter must be set to 0 when `search_after` is used;")
            if scroll is not None:
                raise ESError(400, "action_request_validation_exception",
                              "Validation Failed: 1: `search_after` cannot be used in a scroll context.;")
        opts["search_after"] = after
        tth = body.get("track_total_hits", params.get("track_total_hits", 10000))
        if tth in ("true", True):
            tth = True
        elif tth in ("false", False):
            tth = False
        else:
            try:
                tth = int(tth)
            except (TypeError, ValueError):
                raise ESError(400, "illegal_argument_exception", "[track_total_hits] must be a boolean or a number")
        opts["track_total_hits"] = tth
        fields = body.get("fields")
        if fields is not None and not isinstance(fields, list):
            raise ESError(400, "parsing_exception", "Expected [START_ARRAY] in [fields] but found [%s]" % type(fields).__name__)
        opts["fields"] = fields
        opts["_source"] = body.get("_source", True)
        return opts

    def search(self, expr, body, count_only=False, params=None):
        params = params or {}
        indices = self.resolve(expr) if expr else list(self.indices.values())
        for idx in indices:
            if idx.closed:
                raise index_closed(idx)
        body = body if body is not None else {}
        if not isinstance(body, dict):
            raise ESError(400, "parsing_exception", "request body must be a JSON object")
        check_body_keys(body, count_only)
        # A scroll is asked for in the URL only: "scroll" in a body is an unknown key.
        scroll = None if count_only else params.get("scroll")
        keep_alive = parse_keep_alive(scroll) if scroll is not None else None
        opts = None if count_only else self.search_options(body, params, scroll)
        query = body.get("query")
        deferred = validate_query(query, [i.settings for i in indices])
        aggs = None if count_only else body.get("aggs", body.get("aggregations"))
        validate_aggs(aggs)
        if opts is not None:
            if scroll is not None:
                if opts["size"] > 10000:
                    raise ESError(400, "illegal_argument_exception",
                                  "Batch size is too large, size must be less than or equal to: [10000] but was "
                                  "[%d]. Scroll batch sizes cost as much memory as result windows so they are "
                                  "controlled by the [index.max_result_window] index setting." % opts["size"])
                self.expire_scrolls()
                if len(self.scrolls) >= self.max_open_scrolls:
                    raise all_shards_failed([(i.name, s, 500, {
                        "type": "exception",
                        "reason": "Trying to create too many scroll contexts. Must be less than or equal to: "
                                  "[%d]. This limit can be set by changing the [search.max_open_scroll_context] "
                                  "setting." % self.max_open_scrolls}) for i in indices for s in range(i.shard_count())])
            else:
                for idx in indices:
                    window = int(idx.settings.get("index.max_result_window", "10000"))
                    if opts["from"] + opts["size"] > window:
                        deferred.append(ShardLevel(ESError(
                            400, "illegal_argument_exception",
                            "Result window is too large, from + size must be less than or equal to: [%d] but was "
                            "[%d]. See the scroll api for a more efficient way to request large data sets. This "
                            "limit can be set by changing the [index.max_result_window] index level setting."
                            % (window, opts["from"] + opts["size"]))))
        fields = FieldCache()
        failures = []
        hits = []
        partials = []
        total_shards = 0
        for idx in indices:
            n = idx.shard_count()
            by_shard = [[] for _ in range(n)]
            for doc_id, d in sorted(idx.searchable(), key=lambda item: item[1]["seq_no"]):
                by_shard[shard_of(doc_id, n)].append((doc_id, d))
            for shard in range(n):
                total_shards += 1
                try:
                    if deferred:
                        raise deferred[0]
                    ctx = QueryContext(idx)
                    matches = []
                    q = query if query is not None else {"match_all": {}}
                    for doc_id, d in by_shard[shard]:
                        ctx.current_id = doc_id
                        if evaluate(ctx, d["source"], q):
                            matches.append((doc_id, d))
                    shard_hits = []
                    if opts is not None:
                        for pos, (doc_id, d) in enumerate(matches):
                            sv = sort_values(opts["sort"], idx, fields, doc_id, d, pos) if opts["sort"] else None
                            shard_hits.append((idx, shard, doc_id, d, sv))
                    partial = collect_aggs(AggContext(idx, shard, fields), matches, aggs) if aggs else None
                except ShardLevel as e:
                    err = e.error
                    reason = {"type": err.etype, "reason": err.reason}
                    reason.update(err.extra)
                    failures.append((idx.name, shard, err.status, reason))
                    continue
                except painless.PainlessError as e:
                    failures.append((idx.name, shard, 400, script_failure(e)))
                    continue
                hits.extend(shard_hits if opts is not None else [(idx, shard, doc_id, d, None) for doc_id, d in matches])
                if partial is not None:
                    partials.append(partial)
        if failures and len(failures) == total_shards:
            raise all_shards_failed(failures)
        shards = {"total": total_shards, "successful": total_shards - len(failures), "skipped": 0,
                  "failed": len(failures)}
        if failures:
            shards["failures"] = [{"shard": s, "index": i, "node": "standin", "reason": r}
                                  for i, s, _, r in failures]
        if count_only:
            return 200, {"count": len(hits), "_shards": shards}
        if opts["sort"]:
            specs = opts["sort"]
            hits.sort(key=functools.cmp_to_key(
                lambda a, b: compare_sort(specs, a[4], b[4]) or (a[1] - b[1]) or (a[3]["seq_no"] - b[3]["seq_no"])))
            if opts["search_after"] is not None:
                after = opts["search_after"]
                hits = [h for h in hits if compare_sort(specs, h[4], after) > 0]
        total = len(hits)
        result = {"took": 1, "timed_out": False, "_shards": shards}
        start = 0 if scroll is not None else opts["from"]
        page = hits[start:start + opts["size"]]
        result["hits"] = self.hits_body(page, total, opts, params)
        if aggs:
            try:
                result["aggregations"] = reduce_aggs(partials, aggs)
            except painless.PainlessError as e:
                raise all_shards_failed([(i.name, 0, 400, script_failure(e)) for i in indices[:1]] or
                                        [("_na_", 0, 400, script_failure(e))])
            except ShardLevel as e:
                raise e.error
        if scroll is not None:
            scroll_id = self.open_scroll(hits, start + opts["size"], total, opts, params, keep_alive,
                                         total_shards)
            result = dict([("_scroll_id", scroll_id)] + list(result.items()))
        return 200, result

    def hits_body(self, page, total, opts, params):
        tth = opts["track_total_hits"]
        out = {}
        if tth is not False:
            if tth is True or total <= tth:
                t = {"value": total, "relation": "eq"}
            else:
                t = {"value": tth, "relation": "gte"}
            out["total"] = t["value"] if params.get("rest_total_hits_as_int") in ("true", "") else t
        sorted_ = bool(opts["sort"])
        out["max_score"] = None if sorted_ or not page else 1.0
        items = []
        for idx, shard, doc_id, d, sv in page:
            hit = {"_index": idx.name, "_type": "_doc", "_id": doc_id, "_score": None if sorted_ else 1.0}
            src = opts.get("_source", True)
            if src is not False:
                hit["_source"] = filter_source(d["source"], src)
            if opts["fields"]:
                got = fields_of(idx, FieldCache(), d["source"], opts["fields"])
                if got:
                    hit["fields"] = got
            if sorted_:
                hit["sort"] = sv
            items.append(hit)
        out["hits"] = items
        return out

    # -- scrolls ----------------------------------------------------------
    def expire_scrolls(self):
        now = time.time()
        for sid in [s for s, c in self.scrolls.items() if c["expires"] <= now]:
            del self.scrolls[sid]

    def open_scroll(self, hits, pos, total, opts, params, keep_alive, shards):
        sid = base64.urlsafe_b64encode(uuid.uuid4().bytes + uuid.uuid4().bytes).decode().rstrip("=")
        self.scrolls[sid] = {"hits": hits, "pos": pos, "total": total, "opts": opts, "params": params,
                             "expires": time.time() + keep_alive, "shards": shards}
        return sid

    def scroll(self, body, params, path_id=None):
        body = body or {}
        sid = body.get("scroll_id", params.get("scroll_id", path_id))
        keep = body.get("scroll", params.get("scroll"))
        self.expire_scrolls()
        ctx = self.scrolls.get(sid) if isinstance(sid, str) else None
        if ctx is None:
            reason = {"type": "search_context_missing_exception", "reason": "No search context found for id [%s]" % sid}
            err = ESError(404, "search_phase_execution_exception", "all shards failed", phase="query", grouped=True,
                          failed_shards=[{"shard": -1, "index": None, "reason": reason}], caused_by=reason)
            err.roots = [reason]
            raise err
        if keep is not None:
            ctx["expires"] = time.time() + parse_keep_alive(keep)
        opts = ctx["opts"]
        page = ctx["hits"][ctx["pos"]:ctx["pos"] + opts["size"]]
        ctx["pos"] += opts["size"]
        return 200, {"_scroll_id": sid, "took": 1, "timed_out": False,
                     "_shards": {"total": ctx["shards"], "successful": ctx["shards"], "skipped": 0, "failed": 0},
                     "hits": self.hits_body(page, ctx["total"], opts, ctx["params"])}

    def clear_scroll(self, body, path_id=None):
        ids = []
        if path_id is not None:
            ids = path_id.split(",")
        elif isinstance(body, dict):
            ids = as_list(body.get("scroll_id"))
        self.expire_scrolls()
        if ids == ["_all"]:
            freed = len(self.scrolls)
            self.scrolls.clear()
        else:
            freed = 0
            for sid in ids:
                if isinstance(sid, str) and self.scrolls.pop(sid, None) is not None:
                    freed += 1
        return (200 if freed or not ids else 404), {"succeeded": True, "num_freed": freed}

    # -- multi search -----------------------------------------------------
    def msearch(self, expr, text, params):
        if not isinstance(text, str) or not text.strip():
            raise ESError(400, "action_request_validation_exception", "Validation Failed: 1: no requests added;")
        if not text.endswith("\n"):
            raise ESError(400, "illegal_argument_exception",
                          "The msearch request must be terminated by a newline [\\n]")
        lines = text.split("\n")[:-1]
        if len(lines) % 2:
            raise ESError(400, "illegal_argument_exception", "the msearch body misses the search after its header")
        responses = []
        for i in range(0, len(lines), 2):
            try:
                header = json.loads(lines[i]) if lines[i].strip() else {}
                body = loads_located(lines[i + 1]) if lines[i + 1].strip() else {}
            except ValueError as e:
                raise ESError(400, "parse_exception", "request body must be JSON: %s" % e)
            index = header.get("index", expr)
            if isinstance(index, list):
                index = ",".join(index)
            sub_params = {k: str(v) for k, v in header.items() if k in ("scroll",)}
            try:
                status, out = self.search(index, body, params=sub_params)
                out = dict(out)
                out["status"] = status
            except ESError as e:
                out = {"error": e.body()["error"], "status": e.status}
            except (KeyError, TypeError, ValueError, AttributeError) as e:
                out = {"error": ESError(400, "parsing_exception", "malformed request: %r" % e).body()["error"],
                       "status": 400}
            responses.append(out)
        return 200, {"took": 1, "responses": responses}

    def delete_by_query(self, expr, body):
        indices = self.resolve(expr)
        for idx in indices:
            if idx.closed:
                raise index_closed(idx)
        if not isinstance(body, dict) or "query" not in body:
            raise ESError(400, "action_request_validation_exception",
                          "Validation Failed: 1: query is missing;")
        deferred = validate_query(body["query"], [i.settings for i in indices])
        if deferred:
            raise all_shards_failed([(i.name, s, d.error.status, {"type": d.error.etype, "reason": d.error.reason})
                                     for i in indices for s in range(i.shard_count()) for d in deferred[:1]])
        deleted = 0
        for idx in indices:
            for doc_id, _ in run_query(idx, body["query"]):
                del idx.docs[doc_id]
                deleted += 1
        return 200, {"took": 1, "timed_out": False, "total": deleted, "deleted": deleted,
                     "batches": 1 if deleted else 0, "version_conflicts": 0, "noops": 0,
                     "retries": {"bulk": 0, "search": 0}, "throttled_millis": 0,
                     "requests_per_second": -1.0, "throttled_until_millis": 0, "failures": []}

    # -- dispatch ---------------------------------------------------------
    def handle(self, method, segments, params, body):
        with self.lock:
            return self._handle(method, segments, params, body)

    def _handle(self, method, seg, params, body):
        n = len(seg)
        if n == 0:
            if method in ("GET", "HEAD"):
                return 200, {"name": "standin", "cluster_name": "standin",
                             "cluster_uuid": "standin", "version": {"number": VERSION},
                             "tagline": "You Know, for Search"}
            raise ESError(405, "method_not_allowed", "Incorrect HTTP method for uri [/]")
        first = seg[0]
        if first == "_refresh" and n == 1:
            for idx in self.indices.values():
                if not idx.closed:
                    idx.refresh()
            return 200, {"_shards": self.shards()}
        if first == "_search" and n >= 2 and seg[1] == "scroll" and n <= 3:
            path_id = seg[2] if n == 3 else None
            if method == "DELETE":
                return self.clear_scroll(body, path_id)
            if method in ("GET", "POST"):
                return self.scroll(body, params, path_id)
        if first == "_search" and n == 1:
            return self.search(None, body, params=params)
        if first == "_count" and n == 1:
            return self.search(None, body, count_only=True, params=params)
        if first == "_msearch" and n == 1 and method in ("GET", "POST"):
            return self.msearch(None, body, params)
        if first in ("_mapping", "_settings") and n == 1:
            key = "mappings" if first == "_mapping" else "settings"
            return 200, {name: {key: (i.mappings_body() if key == "mappings" else nest_settings(i.settings))}
                         for name, i in self.indices.items()}
        if first.startswith("_") and first not in ("_all",):
            raise ESError(400, "invalid_index_name_exception",
                          "Invalid index name [%s], must not start with '_'." % first,
                          index_uuid="_na_", index=first)
        name = first
        if n == 1:
            if method == "PUT":
                return self.create_index(name, body or {})
            if method == "HEAD":
                return (200 if name in self.indices else 404), None
            if method == "GET":
                return 200, {i.name: i.info() for i in self.resolve(name)}
            if method == "DELETE":
                for i in self.resolve(name):
                    del self.indices[i.name]
                return 200, {"acknowledged": True}
        op = seg[1] if n > 1 else ""
        if op == "_doc":
            if n == 2 and method == "POST":
                return self.index_doc(name, None, body, params)
            if n == 3:
                if method in ("PUT", "POST"):
                    return self.index_doc(name, seg[2], body, params)
                if method in ("GET", "HEAD"):
                    return self.get_doc(name, seg[2])
                if method == "DELETE":
                    return self.delete_doc(name, seg[2])
        if op == "_create" and n == 3 and method in ("PUT", "POST"):
            return self.index_doc(name, seg[2], body, dict(params, op_type="create"))
        if op == "_source" and n == 3 and method == "GET":
            status, doc = self.get_doc(name, seg[2])
            if status != 200:
                raise ESError(404, "resource_not_found_exception",
                              "Document not found [%s]/[_doc]/[%s]" % (name, seg[2]))
            return 200, doc["_source"]
        if op == "_update" and n == 3 and method == "POST":
            return self.update_doc(name, seg[2], body, params)
        if n == 2:
            if op == "_refresh" and method in ("POST", "GET"):
                for idx in self.resolve(name):
                    if idx.closed:
                        raise index_closed(idx)
                    idx.refresh()
                return 200, {"_shards": self.shards()}
            if op == "_close" and method == "POST":
                for idx in self.resolve(name):
                    idx.closed = True
                return 200, {"acknowledged": True, "shards_acknowledged": True,
                             "indices": {name: {"closed": True}}}
            if op == "_open" and method == "POST":
                for idx in self.resolve(name):
                    idx.closed = False
                return 200, {"acknowledged": True, "shards_acknowledged": True}
            if op == "_settings":
                if method == "GET":
                    return 200, {i.name: {"settings": nest_settings(i.settings)} for i in self.resolve(name)}
                if method == "PUT":
                    return self.put_settings(name, body or {})
            if op == "_mapping":
                if method == "GET":
                    return 200, {i.name: {"mappings": i.mappings_body()} for i in self.resolve(name)}
                if method in ("PUT", "POST"):
                    return self.put_mapping(name, body or {})
            if op in ("_search", "_count") and method in ("GET", "POST"):
                return self.search(name, body, count_only=(op == "_count"), params=params)
            if op == "_msearch" and method in ("GET", "POST"):
                return self.msearch(name, body, params)
            if op == "_delete_by_query" and method == "POST":
                return self.delete_by_query(name, body)
        raise ESError(405, "method_not_allowed",
                      "Incorrect HTTP method for uri [/%s] and method [%s]" % ("/".join(seg), method))


# ---------------------------------------------------------------------------
# HTTP


def content_type_refusal(values, raw_path):
    """ES's 406 text for a body whose media type it does not take, or None. JSON goes
    everywhere; newline-delimited JSON to the bulk and multi-search routes."""
    if not values:
        return "Content-Type header is missing"
    allowed = {"application/json"}
    last = raw_path.rstrip("/").rsplit("/", 1)[-1]
    if last in ("_msearch", "_bulk"):
        allowed.add("application/x-ndjson")
    if len(values) == 1 and values[0].split(";", 1)[0].strip().lower() in allowed:
        return None
    return "Content-Type header [%s] is not supported" % ",".join(values)


class Handler(http.server.BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    engine = None  # set by make_server

    def log_message(self, fmt, *args):
        pass

    def send_json(self, status, body):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        raw_path = split.path
        params = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        text = raw.decode("utf-8", "replace")
        engine = self.engine

        if raw_path.startswith("/_standin/"):
            return self.standin(raw_path, text)

        engine.log(self.command, raw_path, split.query,
                   {k.lower(): v for k, v in self.headers.items()}, text)
        if raw:
            refusal = content_type_refusal(self.headers.get_all("Content-Type"), raw_path)
            if refusal:
                return self.send_json(406, {"error": refusal, "status": 406})
        delay, failure = engine.scripted_failure(self.command, raw_path)
        if delay > 0:
            time.sleep(delay)
        if failure:
            return self.send_json(*failure)
        # Split before decoding so an escaped "/" stays inside its segment.
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/") if s != ""]
        body = None
        last = segments[-1] if segments else ""
        if last == "_msearch":
            body = text
        elif text.strip():
            try:
                # Search bodies keep their positions for ES's [line:col] parse errors.
                located = last in ("_search", "_count", "_delete_by_query", "scroll")
                body = loads_located(text) if located else json.loads(text)
            except ValueError as e:
                return self.send_json(400, ESError(400, "parse_exception",
                                                   "request body must be JSON: %s" % e).body())
        try:
            status, out = engine.handle(self.command, segments, params, body)
        except ESError as e:
            status, out = e.status, e.body()
        except ShardLevel as e:
            status, out = e.error.status, e.error.body()
        except painless.PainlessError as e:
            err = all_shards_failed([("_na_", 0, 400, e.body())])
            status, out = err.status, err.body()
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            status, out = 400, ESError(400, "parsing_exception", "malformed request: %r" % e).body()
        self.send_json(status, out)

    def standin(self, path, text):
        engine = self.engine
        if path == "/_standin/requests":
            if self.command == "DELETE":
                with engine.lock:
                    engine.requests.clear()
                return self.send_json(200, {"acknowledged": True})
            with engine.lock:
                return self.send_json(200, {"requests": list(engine.requests)})
        if path == "/_standin/stats":
            return self.send_json(200, engine.stats())
        if path == "/_standin/fail":
            if self.command == "DELETE":
                with engine.lock:
                    engine.fail_rules.clear()
                return self.send_json(200, {"acknowledged": True})
            rule = json.loads(text)
            re.compile(rule["path_regex"])
            if rule.get("status") is not None:
                rule["status"] = int(rule["status"])
            elif not rule.get("delay_ms"):
                return self.send_json(400, {"error": "a rule needs a status or a delay"})
            if rule.get("delay_ms") is not None:
                rule["delay_ms"] = float(rule["delay_ms"])
            with engine.lock:
                engine.fail_rules.append(rule)
            return self.send_json(200, {"acknowledged": True})
        self.send_json(404, {"error": "unknown stand-in route"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up on a delayed answer has closed its end: nothing to report.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def make_server(port=0, shards=2):
    engine = Engine(shards=shards)
    handler = type("BoundHandler", (Handler,), {"engine": engine})
    server = Server(("127.0.0.1", port), handler)
    server.engine = engine
    return server


def start(port=0, shards=2):
    """Runs a stand-in on a thread; returns the server (server.server_port, .engine).
    Stop it with server.shutdown(); server.server_close()."""
    server = make_server(port, shards)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--shards", type=int, default=2,
                        help="number_of_shards of indices created without one")
    args = parser.parse_args(argv)
    server = make_server(args.port, max(1, args.shards))
    port = server.server_port
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
