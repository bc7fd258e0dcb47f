#!/usr/bin/env python3
"""Stand-in for the Tessary workflow-automation service's HTTP API.

Keeps workflows, revisions, per-workflow secrets and connections in memory and answers
runs. Every request outside /_standin/ is recorded (method, raw path, headers with
lower-case names, body text).

Checks on every API request: "Authorization: Bearer <token>" (else 401) and an Accept
that names the JSON media type (else 406). Refusals use the service's envelope
{"error": {"domain", "section", "code", "title", "description": {"friendly", "technical"}}}.
The raw path is split at "/" before each segment is decoded, so "a%2Fb" is one name.

Routes:
  POST   /api/connections                      201; 409 for a taken name
  POST   /api/workflows                        201 {"workflow"}; 409 for a taken name
  GET    /api/workflows/<w>                    {"workflow"} or 404
  DELETE /api/workflows/<w>                    204 or 404
  POST   /api/workflows/<w>/revisions          "+yaml" bodies only (else 415); raw text kept;
                                               moves the workflow's latest_revision
  GET    /api/workflows/<w>/revisions/<id>     {"revision"} or 404
  GET    /api/workflows/<w>/secrets            {"secrets": [{"name", "description"}]}
  POST   /api/workflows/<w>/secrets            201 {"secret"}; 409 when present
  PUT    /api/workflows/<w>/secrets/<s>        {"secret"}; 404 when absent
  DELETE /api/workflows/<w>/secrets/<s>        {"success": true, "resource_id": <s>}
  POST   /api/workflows/<w>/runs               422 without a revision; else 201
                                               {"run": {..., "state": {"status": "pending"}}}

Control routes (test only):
  GET    /_standin/requests -> {"requests": [...]}
  DELETE /_standin/requests -> forgets the recorded requests
  POST   /_standin/fail     -> {"status": 500, "body": "text", "count": 1}: the next `count`
                               API requests are answered with that status and raw body
  GET    /_standin/state    -> the stored workflows, secrets and connections

Start: tessary.py [--port N] [--token T]; prints "PORT <n>" once listening.
"""
import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

JSON_TYPE = "application/vnd.vantor.tessary.v20200615+json"
YAML_TYPE = "application/vnd.vantor.tessary.v20200615+yaml"


def envelope(code, title, technical, section="api"):
    return {"error": {"domain": "tessary", "section": section, "code": code, "title": title,
                      "description": {"friendly": title, "technical": technical}}}


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class State:
    def __init__(self, token):
        self.lock = threading.Lock()
        self.token = token
        self.requests = []
        self.workflows = {}    # name -> {"name", "description", "created_at", "revisions": {id: rev}, "latest"}
        self.secrets = {}      # workflow -> {name: value}
        self.connections = {}  # name -> record
        self.fail = None       # {"status", "body", "count"}
        self.next_id = 1
        self.runs = 0

    def new_id(self, prefix):
        self.next_id += 1
        return "%s-%d" % (prefix, self.next_id)


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def _read(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, data, content_type=JSON_TYPE):
        if not isinstance(data, (bytes, bytearray)):
            data = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(data)

    def _error(self, status, code, title, technical):
        return self._send(status, envelope(code, title, technical))

    def handle_any(self):
        raw = self._read()
        if self.path.startswith("/_standin/"):
            return self.control(self.path, raw)
        st = self.state
        with st.lock:
            st.requests.append({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": raw.decode("utf-8", "replace")})
            fail = st.fail
            if fail is not None:
                fail["count"] -= 1
                if fail["count"] <= 0:
                    st.fail = None
        if fail is not None:
            return self._send(fail["status"], fail["body"].encode(), "text/plain")
        if self.headers.get("Authorization") != "Bearer " + st.token:
            return self._error(401, "unauthorized", "Unauthorized", "missing or wrong bearer token")
        if JSON_TYPE not in (self.headers.get("Accept") or ""):
            return self._error(406, "not_acceptable", "Not acceptable", "Accept must name " + JSON_TYPE)
        raw_path = self.path.split("?", 1)[0]
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]
        with st.lock:
            return self.route(segments, raw)

    def body_json(self, raw):
        try:
            return json.loads(raw or b"null")
        except ValueError:
            return None

    def route(self, seg, raw):
        st = self.state
        m = self.command
        if seg[:1] != ["api"]:
            return self._error(404, "not_found", "Not found", "no route")
        if seg[1:] == ["connections"] and m == "POST":
            body = self.body_json(raw) or {}
            name = body.get("name", "")
            if name in st.connections:
                return self._error(409, "conflict", "Connection already exists", "name %s is taken" % name)
            rec = {"id": st.new_id("conn"), "name": name, "type": body.get("type", ""),
                   "created_at": now(), "updated_at": now(), "availability": {"status": "pending"},
                   "auth": {"type": (body.get("auth") or {}).get("type", ""), "subject": ""}}
            st.connections[name] = rec
            return self._send(201, rec)
        if seg[1:2] != ["workflows"]:
            return self._error(404, "not_found", "Not found", "no route")
        if len(seg) == 2:
            if m != "POST":
                return self._error(405, "method", "Method not allowed", m)
            body = self.body_json(raw) or {}
            name = body.get("name", "")
            if name in st.workflows:
                return self._error(409, "conflict", "Workflow already exists", "name %s is taken" % name)
            st.workflows[name] = {"name": name, "description": body.get("description", ""),
                                  "created_at": now(), "revisions": {}, "latest": ""}
            return self._send(201, {"workflow": self.workflow_out(st.workflows[name])})
        wf = st.workflows.get(seg[2])
        if wf is None:
            return self._error(404, "not_found", "Workflow not found", "no workflow %s" % seg[2])
        rest = seg[3:]
        if not rest:
            if m == "GET":
                return self._send(200, {"workflow": self.workflow_out(wf)})
            if m == "DELETE":
                del st.workflows[seg[2]]
                st.secrets.pop(seg[2], None)
                return self._send(204, b"")
        elif rest == ["revisions"] and m == "POST":
            ctype = self.headers.get("Content-Type") or ""
            if not ctype.endswith("+yaml"):
                return self._error(415, "media_type", "Unsupported media type", ctype)
            rid = st.new_id("rev")
            rev = {"id": rid, "raw": raw.decode("utf-8", "replace"), "created_at": now()}
            wf["revisions"][rid] = rev
            wf["latest"] = rid
            return self._send(201, {"revision": rev})
        elif len(rest) == 2 and rest[0] == "revisions" and m == "GET":
            rev = wf["revisions"].get(rest[1])
            if rev is None:
                return self._error(404, "not_found", "Revision not found", rest[1])
            return self._send(200, {"revision": rev})
        elif rest[:1] == ["secrets"]:
            secrets = st.secrets.setdefault(seg[2], {})
            if len(rest) == 1 and m == "GET":
                return self._send(200, {"secrets": [{"name": n, "description": ""} for n in sorted(secrets)]})
            if len(rest) == 1 and m == "POST":
                body = self.body_json(raw) or {}
                name = body.get("name", "")
                if name in secrets:
                    return self._error(409, "conflict", "Secret already exists", name)
                secrets[name] = body.get("value")
                return self._send(201, {"secret": {"name": name, "description": ""}})
            if len(rest) == 2 and m == "PUT":
                if rest[1] not in secrets:
                    return self._error(404, "not_found", "Secret not found", rest[1])
                secrets[rest[1]] = (self.body_json(raw) or {}).get("value")
                return self._send(200, {"secret": {"name": rest[1], "description": ""}})
            if len(rest) == 2 and m == "DELETE":
                if rest[1] not in secrets:
                    return self._error(404, "not_found", "Secret not found", rest[1])
                del secrets[rest[1]]
                return self._send(200, {"success": True, "resource_id": rest[1]})
        elif rest == ["runs"] and m == "POST":
            if not wf["latest"]:
                return self._error(422, "no_revision", "Workflow has no revision", seg[2])
            body = self.body_json(raw) or {}
            st.runs += 1
            run = {"created_at": now(), "run_number": st.runs, "revision": {"id": wf["latest"]},
                   "state": {"status": "pending"}, "parameters": body.get("parameters") or {},
                   "workflow": {"name": wf["name"]}}
            return self._send(201, {"run": run})
        return self._error(404, "not_found", "Not found", "no route")

    @staticmethod
    def workflow_out(wf):
        out = {"name": wf["name"], "description": wf["description"], "created_at": wf["created_at"],
               "state": {"trigger": []}}
        if wf["latest"]:
            out["latest_revision"] = {"id": wf["latest"]}
        return out

    def control(self, path, raw):
        st = self.state
        if path == "/_standin/requests":
            with st.lock:
                if self.command == "DELETE":
                    st.requests.clear()
                    return self._send(200, b"{}", "application/json")
                data = json.dumps({"requests": list(st.requests)}).encode()
            return self._send(200, data, "application/json")
        if path == "/_standin/fail" and self.command == "POST":
            spec = json.loads(raw or b"{}")
            with st.lock:
                st.fail = {"status": int(spec.get("status", 500)), "body": spec.get("body", "boom"),
                           "count": int(spec.get("count", 1))}
            return self._send(200, b"{}", "application/json")
        if path == "/_standin/state":
            with st.lock:
                data = json.dumps({
                    "workflows": {n: {"latest": w["latest"],
                                      "revisions": {i: r["raw"] for i, r in w["revisions"].items()}}
                                  for n, w in st.workflows.items()},
                    "secrets": st.secrets, "connections": sorted(st.connections)}).encode()
            return self._send(200, data, "application/json")
        return self._send(404, b'{"error": "unknown stand-in route"}', "application/json")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(port=0, token="test-token"):
    handler = type("BoundHandler", (Handler,), {"state": State(token)})
    return Server(("127.0.0.1", port), handler)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="test-token")
    args = parser.parse_args(argv)
    server = make_server(args.port, args.token)
    print("PORT %d" % server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
