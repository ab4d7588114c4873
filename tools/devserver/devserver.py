#!/usr/bin/env python3
"""Development stand-in for the management server.

Serves the agent's API on one address over HTTP or HTTPS, checks the X-API-ID and X-API-KEY
headers against the values it was started with, stores every host report it receives, and can
be told to misbehave (answer with another status, wait, drop the connection) so that the
agent's error paths can be exercised end to end. Standard library only.

Routes are registered with @route(method, path) below the API prefix "/api/<version>";
endpoints outside the API (the test hooks) live under "/_dev/".

Test hooks (no credentials needed; bind to loopback only):
  POST /_dev/fault     JSON {"status", "body", "contentType", "delay", "drop", "count", "path"}
                       applied to the next `count` API requests (-1: all) whose path contains
                       `path`; an empty object clears it.
  GET  /_dev/requests  JSON list of the requests received so far (method, path, headers
                       without the key, apiKeyValid, proxied, body).
  POST /_dev/reset     forget the recorded requests and the fault.
"""

import argparse
import datetime
import hmac
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ROUTES = {}


def route(method, path):
    """Registers a handler for an API path (below /api/<version>)."""

    def register(handler):
        ROUTES[(method, path)] = handler
        return handler

    return register


class Fault:
    def __init__(self, settings=None):
        settings = settings or {}
        self.status = settings.get("status")
        self.body = settings.get("body", "")
        self.content_type = settings.get("contentType", "text/plain; charset=utf-8")
        self.delay = float(settings.get("delay", 0))
        self.drop = bool(settings.get("drop", False))
        self.count = int(settings.get("count", -1))
        self.path = settings.get("path", "")

    def active(self):
        return self.count != 0 and (self.status is not None or self.delay > 0 or self.drop)


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.fault = Fault()
        self.requests = []
        self.reports = 0

    def take_fault(self, path):
        with self.lock:
            fault = self.fault
            if not fault.active() or fault.path not in path:
                return None
            if fault.count > 0:
                fault.count -= 1
            return fault


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


@route("POST", "/hosts/ping")
def ping(server, request):
    return 200, {
        "message": "Ping successful",
        "timestamp": now_text(),
        "friendlyName": server.state.args.friendly_name,
        "crontabUpdate": None,
    }


@route("POST", "/hosts/update")
def host_update(server, request):
    try:
        report = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return 400, {"error": "invalid report: %s" % error}
    if not isinstance(report, dict):
        return 400, {"error": "invalid report: not an object"}
    packages = report.get("packages") or []
    state = server.state
    with state.lock:
        state.reports += 1
        number = state.reports
    if state.args.store_dir:
        os.makedirs(state.args.store_dir, exist_ok=True)
        with open(os.path.join(state.args.store_dir, "report-%04d.json" % number), "wb") as out:
            out.write(request.body)
    server.log("report %d from %s: %d packages, %d repositories" % (
        number, report.get("hostname", "?"), len(packages), len(report.get("repositories") or [])))
    return 200, {
        "message": "Host updated successfully",
        "packagesProcessed": len(packages),
        "updatesAvailable": sum(1 for p in packages if p.get("needsUpdate")),
        "securityUpdates": sum(1 for p in packages if p.get("isSecurityUpdate")),
        "autoUpdate": {
            "shouldUpdate": False,
            "latestVersion": report.get("agentVersion", ""),
            "currentVersion": report.get("agentVersion", ""),
            "message": "",
        },
    }


@route("GET", "/settings/update-interval")
def update_interval(server, request):
    return 200, {"updateInterval": server.state.args.update_interval}


class Request:
    def __init__(self, method, path, headers, body, proxied):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.proxied = proxied


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrune-devserver"

    def handle(self):
        # The TLS handshake runs here, in the connection's own thread, so a client that
        # rejects the certificate does not hold up the listener.
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                return
        super().handle()

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def log_message(self, format, *args):
        self.server.log("%s %s" % (self.address_string(), format % args))

    def dispatch(self):
        # The raw target: http.server folds a leading "//" into "/", which would hide what the
        # agent really asked for.
        words = self.requestline.split(" ")
        target = words[1] if len(words) == 3 else self.path
        proxied = target.startswith("http://") or target.startswith("https://")
        if proxied:  # absolute form: we are being used as a proxy
            parts = urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        request = Request(self.command, target, self.headers, body, proxied)

        if target.startswith("/_dev/"):
            self.dev_hook(request)
            return

        state = self.server.state
        key_valid = hmac.compare_digest(
            (self.headers.get("X-API-KEY") or "").encode(), state.args.api_key.encode())
        id_valid = hmac.compare_digest(
            (self.headers.get("X-API-ID") or "").encode(), state.args.api_id.encode())
        with state.lock:
            state.requests.append({
                "method": self.command,
                "path": target,
                "proxied": proxied,
                "headers": {k: v for k, v in self.headers.items() if k.lower() != "x-api-key"},
                "apiKeyValid": key_valid,
                "body": body.decode("utf-8", errors="replace"),
            })

        fault = state.take_fault(target)
        if fault is not None:
            if fault.delay > 0:
                time.sleep(fault.delay)
            if fault.drop:
                self.close_connection = True
                self.connection.close()
                return
            if fault.status is not None:
                self.answer(int(fault.status), fault.body.encode("utf-8"), fault.content_type)
                return

        if not (key_valid and id_valid):
            self.answer_json(401, {"error": "Invalid API credentials"})
            return
        prefix = "/api/%s" % state.args.api_version
        path = urlsplit(target).path
        handler = ROUTES.get((self.command, path[len(prefix):])) if path.startswith(prefix) else None
        if handler is None:
            self.answer_json(404, {"error": "Not found"})
            return
        status, answer = handler(self.server, request)
        self.answer_json(status, answer)

    def dev_hook(self, request):
        state = self.server.state
        if request.method == "POST" and request.path == "/_dev/fault":
            try:
                settings = json.loads(request.body or b"{}")
            except ValueError:
                self.answer_json(400, {"error": "invalid fault"})
                return
            with state.lock:
                state.fault = Fault(settings)
            self.answer_json(200, {})
        elif request.method == "GET" and request.path == "/_dev/requests":
            with state.lock:
                recorded = list(state.requests)
            self.answer_json(200, recorded)
        elif request.method == "POST" and request.path == "/_dev/reset":
            with state.lock:
                state.requests = []
                state.fault = Fault()
            self.answer_json(200, {})
        else:
            self.answer_json(404, {"error": "Not found"})

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode("utf-8"), "application/json; charset=utf-8")

    def answer(self, status, body, content_type):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DevServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__((args.host, args.port), Handler)
        self.state = State(args)
        self.quiet = args.quiet
        self.scheme = "http"
        if args.tls_cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.tls_cert, args.tls_key)
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
            self.scheme = "https"

    def log(self, text):
        if not self.quiet:
            sys.stderr.write("devserver: %s\n" % text)
            sys.stderr.flush()

    def handle_error(self, request, client_address):
        self.log("error while serving %s: %s" % (client_address[0], sys.exc_info()[1]))


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Development management server for kestrune-agent")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8080, help="port; 0 picks a free one (default 8080)")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--api-id", required=True, help="API ID the agent must send")
    parser.add_argument("--api-key", default=os.environ.get("KESTRUNE_DEV_API_KEY"),
                        help="API key the agent must send (default: $KESTRUNE_DEV_API_KEY)")
    parser.add_argument("--api-version", default="v1")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    parser.add_argument("--store-dir", help="write every received report body to this directory")
    parser.add_argument("--update-interval", type=int, default=60, help="minutes answered to the interval query")
    parser.add_argument("--friendly-name", default="dev-host")
    parser.add_argument("--fault", help="initial fault, as the JSON of POST /_dev/fault")
    parser.add_argument("--quiet", action="store_true", help="log nothing")
    args = parser.parse_args(argv)
    if not args.api_key:
        parser.error("--api-key or KESTRUNE_DEV_API_KEY is required")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


def main(argv):
    args = parse_args(argv)
    server = DevServer(args)
    if args.fault:
        server.state.fault = Fault(json.loads(args.fault))
    port = server.server_address[1]
    if args.port_file:
        partial = args.port_file + ".tmp"
        with open(partial, "w") as out:
            out.write("%d\n" % port)
        os.replace(partial, args.port_file)
    print("kestrune devserver listening on %s://%s:%d" % (server.scheme, args.host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
