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
                                        "body": {...} (optional)}
  DELETE /_standin/fail                removes every failure rule

Run: python3 elasticsearch.py [--port N] [--port-file PATH]; it prints
"listening on PORT" once it accepts connections.  Tests may also import it and call
start() to run it on a thread of their own.

Search, counting and delete-by-query share one query evaluator (QUERIES); aggregations
plug into AGGREGATIONS in the same way.
"""

import argparse
import copy
import datetime
import fnmatch
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse
import uuid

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
        err["root_cause"] = [dict(cause)]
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
    def __init__(self, name, settings, mappings):
        self.name = name
        self.uuid = uuid.uuid4().hex[:22]
        flat = {
            "index.number_of_shards": "1",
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


def q_regexp(ctx, source, body):
    field, spec = single_field(body, "regexp")
    value = spec["value"] if isinstance(spec, dict) else spec
    _, terms = ctx.terms_of(source, field)
    rx = re.compile(value)
    return any(isinstance(t, str) and rx.fullmatch(t) for t in terms)


def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def q_bool(ctx, source, body):
    must = as_list(body.get("must")) + as_list(body.get("filter"))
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
        raise ESError(400, "parsing_exception", "query malformed, must start with start_object")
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
# The engine


INVALID_NAME_CHARS = set('\\/*?"<>| ,#:')


def sort_values_page(hits, body):
    """The hits ordered by body["sort"] with each hit's sort values (a date field as epoch
    milliseconds, "_id" as its text), keeping only those after body["search_after"].
    None when the body sorts by nothing but _doc."""
    keys = []
    for key in as_list(body.get("sort")):
        if isinstance(key, str):
            field, order = key, "asc"
        else:
            field, spec = next(iter(key.items()))
            order = spec.get("order", "asc") if isinstance(spec, dict) else spec
        if field != "_doc":
            keys.append((field, order))
    if not keys:
        return None

    def value(h, field):
        if field == "_id":
            return h[1]
        vals = source_values(h[2]["source"], field.removesuffix(".keyword"))
        if not vals:
            return None
        m = field_mapping(h[0].mappings["properties"], field)
        if m is not None and m.get("type") == "date":
            return parse_date(vals[0])
        return vals[0]

    rows = [(h, [value(h, f) for f, _ in keys]) for h in hits]
    for i in reversed(range(len(keys))):
        present = [r for r in rows if r[1][i] is not None]
        missing = [r for r in rows if r[1][i] is None]
        present.sort(key=lambda r: r[1][i], reverse=(keys[i][1] == "desc"))
        rows = present + missing
    after = body.get("search_after")
    if after is not None:
        def comes_after(vals):
            for (_, order), v, a in zip(keys, vals, after):
                if v is None:
                    return True
                if v == a:
                    continue
                return v > a if order == "asc" else v < a
            return False
        rows = [r for r in rows if comes_after(r[1])]
    return [r[0] for r in rows], [r[1] for r in rows]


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


class Engine:
    def __init__(self):
        self.lock = threading.RLock()
        self.indices = {}
        self.requests = []
        self.fail_rules = []

    # -- hooks ------------------------------------------------------------
    def log(self, method, raw_path, query, headers, body):
        with self.lock:
            self.requests.append({"method": method, "path": raw_path, "query": query,
                                  "headers": headers, "body": body})

    def scripted_failure(self, method, raw_path):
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
                body = rule.get("body") or ESError(
                    rule["status"], "standin_scripted_failure",
                    "scripted failure for %s %s" % (method, raw_path)).body()
                return rule["status"], body
        return None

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
        idx = Index(name, body.get("settings"), body.get("mappings"))
        self.indices[name] = idx
        return 200, {"acknowledged": True, "shards_acknowledged": True, "index": name}

    def auto_create(self, name):
        if name not in self.indices:
            check_index_name(name)
            self.indices[name] = Index(name, {}, {})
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
    def search(self, expr, body, count_only=False):
        indices = self.resolve(expr) if expr else list(self.indices.values())
        for idx in indices:
            if idx.closed:
                raise index_closed(idx)
        body = body or {}
        hits = []
        for idx in indices:
            for doc_id, d in run_query(idx, body.get("query")):
                hits.append((idx, doc_id, d))
        if count_only:
            return 200, {"count": len(hits), "_shards": {"total": len(indices), "successful": len(indices),
                                                         "skipped": 0, "failed": 0}}
        for key in reversed(as_list(body.get("sort"))):
            if isinstance(key, str):
                field, order = key, "asc"
            else:
                field, spec = next(iter(key.items()))
                order = spec.get("order", "asc") if isinstance(spec, dict) else spec
            if field == "_doc":
                continue

            def sort_key(h, field=field):
                vals = source_values(h[2]["source"], field.removesuffix(".keyword"))
                if not vals:
                    return (1, 0)
                v = vals[0]
                m = field_mapping(h[0].mappings["properties"], field)
                if m is not None and m.get("type") == "date":
                    v = parse_date(v)
                return (0, v)
            missing = [h for h in hits if sort_key(h)[0] == 1]
            present = [h for h in hits if sort_key(h)[0] == 0]
            present.sort(key=sort_key, reverse=(order == "desc"))
            hits = present + missing
        total = len(hits)
        paged = sort_values_page(hits, body)
        sort_vals = None
        if paged is not None:
            hits, sort_vals = paged
        start = int(body.get("from", 0))
        size = int(body.get("size", 10))
        page = []
        for n, (i, doc_id, d) in enumerate(hits[start:start + size]):
            hit = {"_index": i.name, "_type": "_doc", "_id": doc_id, "_score": 1.0, "_source": d["source"]}
            if sort_vals is not None:
                hit["sort"] = sort_vals[start + n]
            page.append(hit)
        result = {
            "took": 1, "timed_out": False,
            "_shards": {"total": len(indices), "successful": len(indices), "skipped": 0, "failed": 0},
            "hits": {"total": {"value": total, "relation": "eq"}, "max_score": 1.0 if page else None,
                     "hits": page},
        }
        aggs = body.get("aggs", body.get("aggregations"))
        if aggs:
            out = {}
            for agg_name, spec in aggs.items():
                kinds = [k for k in spec if k not in ("aggs", "aggregations", "meta")]
                if len(kinds) != 1 or kinds[0] not in AGGREGATIONS:
                    raise ESError(400, "parsing_exception",
                                  "Unknown aggregation type [%s]" % (kinds[0] if kinds else ""))
                out[agg_name] = AGGREGATIONS[kinds[0]](indices, hits, spec[kinds[0]],
                                                       spec.get("aggs", spec.get("aggregations")))
            result["aggregations"] = out
        return 200, result

    def delete_by_query(self, expr, body):
        indices = self.resolve(expr)
        for idx in indices:
            if idx.closed:
                raise index_closed(idx)
        if not isinstance(body, dict) or "query" not in body:
            raise ESError(400, "action_request_validation_exception",
                          "Validation Failed: 1: query is missing;")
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
        if first == "_search" and n == 1:
            return self.search(None, body)
        if first == "_count" and n == 1:
            return self.search(None, body, count_only=True)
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
                return self.search(name, body, count_only=(op == "_count"))
            if op == "_delete_by_query" and method == "POST":
                return self.delete_by_query(name, body)
        raise ESError(405, "method_not_allowed",
                      "Incorrect HTTP method for uri [/%s] and method [%s]" % ("/".join(seg), method))


# ---------------------------------------------------------------------------
# HTTP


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
        failure = engine.scripted_failure(self.command, raw_path)
        if failure:
            return self.send_json(*failure)
        # Split before decoding so an escaped "/" stays inside its segment.
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/") if s != ""]
        body = None
        if text.strip():
            try:
                body = json.loads(text)
            except ValueError as e:
                return self.send_json(400, ESError(400, "parse_exception",
                                                   "request body must be JSON: %s" % e).body())
        try:
            status, out = engine.handle(self.command, segments, params, body)
        except ESError as e:
            status, out = e.status, e.body()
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
        if path == "/_standin/fail":
            if self.command == "DELETE":
                with engine.lock:
                    engine.fail_rules.clear()
                return self.send_json(200, {"acknowledged": True})
            rule = json.loads(text)
            re.compile(rule["path_regex"])
            rule["status"] = int(rule["status"])
            with engine.lock:
                engine.fail_rules.append(rule)
            return self.send_json(200, {"acknowledged": True})
        self.send_json(404, {"error": "unknown stand-in route"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(port=0):
    engine = Engine()
    handler = type("BoundHandler", (Handler,), {"engine": engine})
    server = Server(("127.0.0.1", port), handler)
    server.engine = engine
    return server


def start(port=0):
    """Runs a stand-in on a thread; returns the server (server.server_port, .engine).
    Stop it with server.shutdown(); server.server_close()."""
    server = make_server(port)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args(argv)
    server = make_server(args.port)
    port = server.server_port
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print("listening on %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
