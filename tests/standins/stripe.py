#!/usr/bin/env python3
"""Loopback stand-in for the billing service's REST API (the subset the service uses).

A small engine over in-memory customers, payment methods, products, prices (with tiers),
invoices, upcoming invoices and subscriptions. Requests carry a bearer key; bodies are
form-encoded with bracket keys ("metadata[a]", "items[0][price]", "expand[]").

  POST   /v1/customers                    create (honours Idempotency-Key)
  POST   /v1/customers/{id}               update metadata and invoice_settings
  DELETE /v1/customers/{id}               delete
  GET    /v1/invoices                     list: customer, created[gte|lte]
  GET    /v1/invoices/upcoming            customer's upcoming invoice
  GET    /v1/payment_methods              list: customer, type
  POST   /v1/payment_methods/{id}/attach  attach to customer
  GET    /v1/prices                       list; expand[]=data.product, data.tiers
  POST   /v1/subscriptions                customer, items[0][price], metadata

Lists: {"object": "list", "url", "has_more", "data"}; limit 1..100 (default 10, else 400),
starting_after (an unknown id: 404). The page cap (control) shortens every page.

Control routes (no key):
  POST /_seed     {"customers", "payment_methods", "products", "prices", "invoices",
                   "upcoming": {customer id: invoice}}: partial objects, filled in here
  POST /_config   {"key": secret key, "page_cap": n}
  POST /_script   {"path", "method"?, "status"?, "body"? (JSON), "raw"? (text),
                   "kind"? ("foreign_object" | "has_more_forever" | "has_more_empty")}:
                  the next request to that path gets this answer instead (queued per path)
  GET  /_requests [{"method", "path", "query" (raw), "form" ([[k, v]] decoded),
                    "idempotency_key", "authorization"}]
  POST /_reset    forget state, requests and scripts

Start: stripe.py [--port N] [--key K]; prints "PORT <n>" once listening.
"""
import argparse
import json
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.RLock()
DEFAULT_KEY = "sk_test_standin"


def fresh():
    return {
        "key": DEFAULT_KEY,
        "page_cap": 100,
        "customers": {},
        "payment_methods": {},
        "products": {},
        "prices": {},
        "invoices": {},
        "upcoming": {},
        "subscriptions": {},
        "idempotency": {},
        "requests": [],
        "scripts": {},
        "seq": 0,
    }


S = fresh()


def new_id(prefix):
    S["seq"] += 1
    return "%s_%06d" % (prefix, S["seq"])


def nest(pairs):
    """Bracket form keys into nested values: a[b]=1, a[]=x, a[0][c]=y."""
    out = {}
    for key, value in pairs:
        m = re.match(r"^([^\[]+)((?:\[[^\]]*\])*)$", key)
        if not m:
            out[key] = value
            continue
        parts = [m.group(1)] + re.findall(r"\[([^\]]*)\]", m.group(2))
        cur = out
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            nxt = None if last else parts[i + 1]
            if isinstance(cur, list):
                if part == "":
                    if last:
                        cur.append(value)
                        break
                    cur.append({} if nxt not in ("",) and not nxt.isdigit() else [])
                    cur = cur[-1]
                    continue
                idx = int(part)
                while len(cur) <= idx:
                    cur.append(None)
                if last:
                    cur[idx] = value
                else:
                    if cur[idx] is None:
                        cur[idx] = [] if (nxt == "" or nxt.isdigit()) else {}
                    cur = cur[idx]
                continue
            if last:
                cur[part] = value
            else:
                if part not in cur:
                    cur[part] = [] if (nxt == "" or nxt.isdigit()) else {}
                cur = cur[part]
    return out


def err_body(etype, message, code=None, param=None):
    e = {"type": etype, "message": message}
    if code:
        e["code"] = code
    if param:
        e["param"] = param
    return {"error": e}


def missing(kind, ident, param="id"):
    return 404, err_body("invalid_request_error", "No such %s: '%s'" % (kind, ident), "resource_missing", param)


def fill_customer(c):
    c.setdefault("id", new_id("cus"))
    c.setdefault("object", "customer")
    c.setdefault("created", int(time.time()))
    c.setdefault("email", None)
    c.setdefault("name", None)
    c.setdefault("metadata", {})
    c.setdefault("invoice_settings", {"default_payment_method": None})
    return c


def fill_pm(p):
    p.setdefault("id", new_id("pm"))
    p.setdefault("object", "payment_method")
    p.setdefault("type", "card")
    p.setdefault("customer", None)
    if p["type"] == "card":
        p.setdefault("card", {"brand": "visa", "last4": "4242", "exp_month": 12, "exp_year": 2030})
    return p


def fill_product(p):
    p.setdefault("id", new_id("prod"))
    p.setdefault("object", "product")
    p.setdefault("name", p["id"])
    p.setdefault("description", None)
    p.setdefault("unit_label", None)
    p.setdefault("metadata", {})
    p.setdefault("active", True)
    return p


def fill_price(p):
    p.setdefault("id", new_id("price"))
    p.setdefault("object", "price")
    p.setdefault("active", True)
    p.setdefault("currency", "usd")
    p.setdefault("billing_scheme", "tiered" if p.get("tiers") else "per_unit")
    p.setdefault("unit_amount", None if p.get("tiers") else 1000)
    p.setdefault("tiers", [])
    p.setdefault("metadata", {})
    return p


def fill_invoice(i):
    i.setdefault("id", new_id("in"))
    i.setdefault("object", "invoice")
    i.setdefault("customer", None)
    i.setdefault("created", int(time.time()))
    i.setdefault("period_end", i["created"])
    i.setdefault("hosted_invoice_url", "https://invoice.example/" + i["id"])
    i.setdefault("amount_due", 0)
    i.setdefault("amount_remaining", 0)
    i.setdefault("paid", False)
    return i


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, obj=None, raw=None, headers=()):
        data = raw.encode() if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain" if raw is not None else "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _read(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def do_DELETE(self):
        self._route("DELETE")

    def _route(self, method):
        url = urllib.parse.urlsplit(self.path)
        body = self._read()
        if url.path.startswith("/_"):
            return self._control(method, url.path, body)
        pairs = urllib.parse.parse_qsl(url.query if method != "POST" else body, keep_blank_values=True)
        with LOCK:
            S["requests"].append({
                "method": method,
                "path": url.path,
                "query": url.query,
                "form": [[k, v] for k, v in pairs],
                "idempotency_key": self.headers.get("Idempotency-Key"),
                "authorization": self.headers.get("Authorization"),
            })
            scripted = S["scripts"].get(url.path)
            script = scripted.pop(0) if scripted else None
            auth = self.headers.get("Authorization") or ""
            if auth != "Bearer " + S["key"]:
                msg = ("You did not provide an API key." if not auth else
                       "Invalid API Key provided: %s" % (auth[7:11] + "****" if len(auth) > 11 else "****"))
                return self._send(401, err_body("invalid_request_error", msg))
            if script:
                return self._scripted(script, url.path, nest(pairs))
            key = self.headers.get("Idempotency-Key")
            if method == "POST" and key:
                seen = S["idempotency"].get(key)
                fingerprint = [method, url.path, sorted(pairs)]
                if seen:
                    if seen["fingerprint"] != fingerprint:
                        return self._send(400, err_body(
                            "idempotency_error",
                            "Keys for idempotent requests can only be used with the same parameters they "
                            "were first used with. Try using a key other than '%s' if you meant to execute "
                            "a different request." % key))
                    return self._send(seen["status"], seen["body"], headers=[("Idempotent-Replayed", "true")])
                status, obj = self._api(method, url.path, nest(pairs))
                S["idempotency"][key] = {"fingerprint": fingerprint, "status": status, "body": obj}
                return self._send(status, obj)
            status, obj = self._api(method, url.path, nest(pairs))
            return self._send(status, obj)

    def _scripted(self, script, path, params):
        kind = script.get("kind")
        if kind in ("foreign_object", "has_more_forever", "has_more_empty"):
            if kind == "has_more_forever":
                params = {k: v for k, v in params.items() if k != "starting_after"}
            status, page = self._api("GET", path, params)
            if status != 200:
                return self._send(status, page)
            if kind == "foreign_object":
                page["data"].append({"id": "thing_1", "object": "coupon"})
            elif kind == "has_more_forever":
                page["has_more"] = True
                # Keep the script in place: the same page for ever.
                S["scripts"].setdefault(path, []).insert(0, script)
            else:
                page["has_more"] = True
                page["data"] = []
                S["scripts"].setdefault(path, []).insert(0, script)
            return self._send(200, page)
        if "raw" in script:
            return self._send(script.get("status", 200), raw=script["raw"])
        return self._send(script.get("status", 200), script.get("body"))

    # ---- the engine -------------------------------------------------------------

    def _list(self, path, items, params):
        limit = params.get("limit", "10")
        try:
            limit = int(limit)
        except ValueError:
            limit = -1
        if limit < 1 or limit > 100:
            return 400, err_body("invalid_request_error",
                                 "This value must be greater than or equal to 1 and less than or equal to 100.",
                                 "parameter_invalid_integer", "limit")
        limit = min(limit, S["page_cap"])
        after = params.get("starting_after")
        start = 0
        if after:
            ids = [i["id"] for i in items]
            if after not in ids:
                return 404, err_body("invalid_request_error", "No such object: '%s'" % after,
                                     "resource_missing", "starting_after")
            start = ids.index(after) + 1
        page = items[start:start + limit]
        return 200, {"object": "list", "url": path, "has_more": start + limit < len(items), "data": page}

    def _api(self, method, path, p):
        parts = [x for x in path.split("/") if x]
        parts = [urllib.parse.unquote(x) for x in parts]
        if parts[:1] != ["v1"]:
            return 404, err_body("invalid_request_error", "Unrecognized request URL (%s: %s)." % (method, path))
        parts = parts[1:]
        if parts == ["customers"] and method == "POST":
            c = fill_customer({"name": p.get("name"), "email": p.get("email"), "metadata": p.get("metadata", {})})
            S["customers"][c["id"]] = c
            return 200, c
        if len(parts) == 2 and parts[0] == "customers":
            c = S["customers"].get(parts[1])
            if not c:
                return missing("customer", parts[1])
            if method == "DELETE":
                del S["customers"][parts[1]]
                return 200, {"id": parts[1], "object": "customer", "deleted": True}
            if method == "POST":
                c["metadata"].update(p.get("metadata", {}))
                dpm = p.get("invoice_settings", {}).get("default_payment_method")
                if dpm is not None:
                    if dpm not in S["payment_methods"]:
                        return missing("PaymentMethod", dpm, "invoice_settings[default_payment_method]")
                    c["invoice_settings"]["default_payment_method"] = dpm
                return 200, c
            return 200, c
        if parts == ["invoices"] and method == "GET":
            items = sorted(S["invoices"].values(), key=lambda i: -i["created"])
            if "customer" in p:
                items = [i for i in items if i["customer"] == p["customer"]]
            created = p.get("created")
            if isinstance(created, dict):
                if "gte" in created:
                    items = [i for i in items if i["created"] >= int(created["gte"])]
                if "lte" in created:
                    items = [i for i in items if i["created"] <= int(created["lte"])]
            return self._list(path, items, p)
        if parts == ["invoices", "upcoming"] and method == "GET":
            cus = p.get("customer")
            if not cus or cus not in S["customers"]:
                return missing("customer", cus or "", "customer")
            inv = S["upcoming"].get(cus)
            if not inv:
                return 404, err_body("invalid_request_error",
                                     "No upcoming invoices for customer: %s" % cus, "invoice_upcoming_none")
            return 200, inv
        if parts == ["payment_methods"] and method == "GET":
            items = list(S["payment_methods"].values())
            if "customer" in p:
                if p["customer"] not in S["customers"]:
                    return missing("customer", p["customer"], "customer")
                items = [i for i in items if i["customer"] == p["customer"]]
            if "type" in p:
                items = [i for i in items if i["type"] == p["type"]]
            return self._list(path, items, p)
        if len(parts) == 3 and parts[0] == "payment_methods" and parts[2] == "attach" and method == "POST":
            pm = S["payment_methods"].get(parts[1])
            if not pm:
                return missing("PaymentMethod", parts[1])
            cus = p.get("customer")
            if cus not in S["customers"]:
                return missing("customer", cus or "", "customer")
            pm["customer"] = cus
            return 200, pm
        if parts == ["prices"] and method == "GET":
            expand = p.get("expand", [])
            out = []
            for price in S["prices"].values():
                q = dict(price)
                if "data.product" in expand:
                    q["product"] = S["products"].get(price["product"], price["product"])
                if "data.tiers" not in expand:
                    q.pop("tiers", None)
                out.append(q)
            return self._list(path, out, p)
        if parts == ["subscriptions"] and method == "POST":
            cus = p.get("customer")
            if cus not in S["customers"]:
                return missing("customer", cus or "", "customer")
            items = p.get("items") or []
            if not items or not isinstance(items, list) or not isinstance(items[0], dict):
                return 400, err_body("invalid_request_error", "Missing required param: items.", "parameter_missing",
                                     "items")
            sub_items = []
            for it in items:
                price = S["prices"].get(it.get("price"))
                if not price:
                    return missing("price", it.get("price") or "", "items[0][price]")
                sub_items.append({"object": "subscription_item", "price": price, "quantity": 1})
            sub = {"id": new_id("sub"), "object": "subscription", "customer": cus, "status": "active",
                   "metadata": p.get("metadata", {}),
                   "items": {"object": "list", "data": sub_items, "has_more": False}}
            S["subscriptions"][sub["id"]] = sub
            return 200, sub
        return 404, err_body("invalid_request_error", "Unrecognized request URL (%s: %s)." % (method, path))

    # ---- control ----------------------------------------------------------------

    def _control(self, method, path, body):
        global S
        data = json.loads(body) if body else {}
        with LOCK:
            if path == "/_requests":
                return self._send(200, S["requests"])
            if path == "/_reset":
                key = S["key"]
                S = fresh()
                S["key"] = key
                return self._send(200, {})
            if path == "/_config":
                for k in ("key", "page_cap"):
                    if k in data:
                        S[k] = data[k]
                return self._send(200, {})
            if path == "/_script":
                S["scripts"].setdefault(data["path"], []).append(data)
                return self._send(200, {})
            if path == "/_seed":
                for c in data.get("customers", []):
                    c = fill_customer(c)
                    S["customers"][c["id"]] = c
                for x in data.get("payment_methods", []):
                    x = fill_pm(x)
                    S["payment_methods"][x["id"]] = x
                for x in data.get("products", []):
                    x = fill_product(x)
                    S["products"][x["id"]] = x
                for x in data.get("prices", []):
                    x = fill_price(x)
                    S["prices"][x["id"]] = x
                for x in data.get("invoices", []):
                    x = fill_invoice(x)
                    S["invoices"][x["id"]] = x
                for cus, x in data.get("upcoming", {}).items():
                    x.setdefault("customer", cus)
                    x = fill_invoice(x)
                    x.pop("id", None)  # an upcoming invoice has no id yet
                    S["upcoming"][cus] = x
                return self._send(200, {})
        return self._send(404, {"error": "unknown control route"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key", default=DEFAULT_KEY)
    args = parser.parse_args()
    S["key"] = args.key
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
