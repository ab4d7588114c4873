#!/usr/bin/env python3
"""Development stand-in for the management server.

Serves the agent's API on one address over HTTP or HTTPS, checks the X-API-ID and X-API-KEY
headers against the values it was started with, stores every host report and Docker inventory
it receives (answering the latter with its five counts), and can
be told to misbehave (answer with another status, wait, drop the connection) so that the
agent's error paths can be exercised end to end. Standard library only.

Routes are registered with @route(method, path) below the API prefix "/api/<version>";
endpoints outside the API (the test hooks) live under "/_dev/".

The agent's WebSocket control channel is served on the same port (HTTP and HTTPS alike) at
GET /api/<version>/agents/ws: credentials are checked as on every API route (401 refuses the
upgrade), then the connection speaks RFC 6455 as the server side (no extensions, no
subprotocol). The server answers pings with pongs of the same payload (unless told not to),
answers and starts the closing handshake, takes text and binary messages, fragmented or not, of
up to 16 MiB (larger: close 1009; protocol faults: close 1002; text that is not UTF-8: 1007), and
records every connection and every data message the agent sends. Each connection is served by
its own thread, which alone reads and writes the socket; the hooks hand it frames to send.

Test hooks (no credentials needed; bind to loopback only):
  POST /_dev/fault     JSON {"status", "body", "contentType", "delay", "drop", "count", "path",
                       "size", "fill", "noLength"} applied to the next `count` API requests
                       (-1: all) whose path contains `path`; an empty object clears it. With
                       `size`, the answer is `body` followed by `fill` repeated up to `size`
                       bytes, streamed without being held (`noLength`: no Content-Length, the
                       end of the connection ends the body; `cutAt`: the connection is closed
                       after that many bytes of it; `retryAfter`: a Retry-After header with
                       that value). The WebSocket handshake is such a
                       request: a fault on "agents/ws" refuses it with `status`, delays the
                       answer by `delay` seconds or closes the socket unanswered (`drop`).
  GET  /_dev/requests  JSON list of the requests received so far (method, path, headers
                       without the key, apiKeyValid, proxied, body); handshakes included.
  POST /_dev/reset     forget the recorded requests, the fault, the offered agent build and the
                       WebSocket records (connections still open stay listed, with their
                       counters) and answer pings again.
  POST /_dev/ws/push   to every open WebSocket connection, one of
                         {"text": "<message>"}            a text message
                         {"binary": "<base64>"}           a binary message
                         {"frames": [{"opcode": 0-15, "fin": true, "data": "<text>",
                                      "size": n}]}         raw frames as given ("fin" defaults
                                                          to true; with "size" the payload is
                                                          "data" (default "x") repeated to
                                                          exactly n bytes), for fragmented,
                                                          oversize or control frames
                       with "repeat": n to send it n times, and "to": [API IDs] to send it only
                       to the connections opened with those; answers {"sent": <connections>}.
  POST /_dev/ws/drop   {"mode": "close"}: close frame 1001, then the TCP close once the agent
                       answered it (at most 1 s later); {"mode": "reset"}: TCP reset, no close
                       frame (frames not yet written are lost). Answers {"dropped": n} once
                       every dropped connection is closed (at most 3 s).
  POST /_dev/ws/pings  {"answer": false|true}: stop or resume answering the agent's pings.
  GET  /_dev/ws/state  {"connections": [{"id", "path", "headers" (without the key), "apiId",
                       "apiKeyValid", "opened" (unix time), "closed" (unix time or null), "open",
                       "pingsReceived", "pongsReceived", "closeCode" (the agent's, or null)}],
                       "messages": [{"connection", "time", "opcode" (1 text, 2 binary), "text"
                       (the text, or base64 of a binary message)}]}
  POST /_dev/ws/wait   {"open": n, "connections": n, "messages": n, "pings": n, "timeout": s}:
                       waits (default 10 s) until at least n connections are open, n were ever
                       opened, n messages and n pings arrived (each only when given); answers
                       {"met", "open", "connections", "messages", "pings"} with status 200 when
                       met, 408 when the time ran out.
  POST /_dev/agent-update  what the agent version and download endpoints answer (see there).

With --signing-key (an Ed25519 private key in PEM), GET /api/<version>/hosts/agent/download.sig
answers the detached signature (64 raw bytes) of the offered build, made with the openssl
program; without it, 404.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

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
        self.size = int(settings.get("size", 0))
        self.fill = settings.get("fill", " ")
        self.no_length = bool(settings.get("noLength", False))
        self.cut_at = settings.get("cutAt")
        self.retry_after = settings.get("retryAfter")

    def active(self):
        return self.count != 0 and (self.status is not None or self.delay > 0 or self.drop)


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.fault = Fault()
        self.requests = []
        self.reports = 0
        self.docker_uploads = 0
        # WebSocket channel; `changed` is notified whenever the records below change.
        self.changed = threading.Condition(self.lock)
        self.ws_next_id = 1
        self.ws_open = {}  # id -> WSConnection
        self.ws_records = []  # every connection since the last reset, open ones always
        self.ws_messages = []
        self.ws_answer_pings = True

    def reset(self):
        with self.lock:
            self.requests = []
            self.fault = Fault()
            self.ws_records = [conn.record for conn in self.ws_open.values()]
            self.ws_messages = []
            self.ws_answer_pings = True
            self.agent_update = {}
            self.changed.notify_all()

    def take_fault(self, path):
        with self.lock:
            fault = self.fault
            if not fault.active() or fault.path not in path:
                return None
            if fault.count > 0:
                fault.count -= 1
            return fault


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_MAX_MESSAGE = 16 << 20
WS_CONT, WS_TEXT, WS_BINARY, WS_CLOSE, WS_PING, WS_PONG = 0, 1, 2, 8, 9, 10
WS_KNOWN_OPCODES = (WS_CONT, WS_TEXT, WS_BINARY, WS_CLOSE, WS_PING, WS_PONG)


def ws_accept(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + WS_GUID).digest()).decode("ascii")


def ws_frame(opcode, payload=b"", fin=True):
    """A server frame: never masked."""
    first = (0x80 if fin else 0) | (opcode & 0x0F)
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", first, length)
    elif length < 1 << 16:
        head = struct.pack("!BBH", first, 126, length)
    else:
        head = struct.pack("!BBQ", first, 127, length)
    return head + payload


def ws_close_frame(code, reason=b""):
    return ws_frame(WS_CLOSE, struct.pack("!H", code) + reason)


def ws_unmask(data, mask):
    # One big-integer XOR: linear in the size, no per-byte Python loop.
    n = len(data)
    if n == 0:
        return b""
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


class WSProtocolError(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code


class WSReader:
    """Turns the client's byte stream into control frames and whole data messages.

    A message's size is checked against the limit from each frame header, before its payload
    is waited for, so a peer announcing too much is refused without buffering it."""

    def __init__(self, limit=WS_MAX_MESSAGE):
        self.limit = limit
        self.buf = bytearray()
        self.pos = 0
        self.message_opcode = None
        self.parts = []
        self.size = 0

    def feed(self, data):
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        self.buf += data

    def next(self):
        """(opcode, payload) of the next control frame or complete message, or None."""
        while True:
            frame = self._frame()
            if frame is None:
                return None
            fin, opcode, payload = frame
            if opcode >= 8:
                return opcode, payload
            if opcode != WS_CONT:
                self.message_opcode = opcode
            self.parts.append(payload)
            self.size += len(payload)
            if not fin:
                continue
            opcode, data = self.message_opcode, b"".join(self.parts)
            self.message_opcode, self.parts, self.size = None, [], 0
            if opcode == WS_TEXT:
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    raise WSProtocolError(1007, "text message is not UTF-8")
            return opcode, data

    def _frame(self):
        buf, pos = self.buf, self.pos
        available = len(buf) - pos
        if available < 2:
            return None
        first, second = buf[pos], buf[pos + 1]
        fin, opcode, length = bool(first & 0x80), first & 0x0F, second & 0x7F
        if first & 0x70:
            raise WSProtocolError(1002, "reserved bits set")
        if opcode not in WS_KNOWN_OPCODES:
            raise WSProtocolError(1002, "unknown opcode %d" % opcode)
        if not second & 0x80:
            raise WSProtocolError(1002, "client frame not masked")
        head = 2
        if length == 126:
            if available < 4:
                return None
            length, head = struct.unpack_from("!H", buf, pos + 2)[0], 4
        elif length == 127:
            if available < 10:
                return None
            length, head = struct.unpack_from("!Q", buf, pos + 2)[0], 10
            if length >> 63:
                raise WSProtocolError(1002, "frame length out of range")
        if opcode >= 8:
            if not fin or length > 125:
                raise WSProtocolError(1002, "bad control frame")
        elif opcode == WS_CONT and self.message_opcode is None:
            raise WSProtocolError(1002, "continuation without a message")
        elif opcode != WS_CONT and self.message_opcode is not None:
            raise WSProtocolError(1002, "new message inside a fragmented one")
        elif self.size + length > self.limit:
            raise WSProtocolError(1009, "message too big")
        start = pos + head + 4
        if len(buf) < start + length:
            return None
        payload = ws_unmask(bytes(buf[start:start + length]), bytes(buf[start - 4:start]))
        self.pos = start + length
        return fin, opcode, payload


class WSConnection:
    """One agent connection. Its own thread (the HTTP handler's) is the only one that touches
    the socket, so TLS sockets are never used from two threads; the hooks queue frames and a
    drop request and wake it through a socket pair."""

    CLOSE_WAIT = 1.0  # how long a close frame we sent waits for the agent's answer

    def __init__(self, server, sock, record):
        self.server = server
        self.state = server.state
        self.sock = sock
        self.record = record
        self.lock = threading.Lock()
        self.outbox = bytearray()  # guarded by lock
        self.drop_mode = None  # guarded by lock
        self.closing = False  # guarded by lock; no data frame may follow a close frame
        self.done = threading.Event()
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.reader = WSReader()
        self.pending = bytearray()  # frames being written; only the connection's thread
        self.close_sent = False
        self.close_received = False
        self.deadline = None  # when set, the socket is closed at this time at the latest

    # Called from other threads.
    def send(self, data):
        with self.lock:
            if self.closing:
                return False
            self.outbox += data
        self._wake()
        return True

    def drop(self, mode):
        with self.lock:
            self.drop_mode = mode
        self._wake()

    def _wake(self):
        try:
            self.wake_w.send(b"x")
        except OSError:  # full (a wake-up is already pending) or closed
            pass

    # The connection's thread.
    def run(self):
        goodbye = False
        try:
            goodbye = self._loop()
        except (OSError, ValueError) as error:
            self.server.log("ws %d: %s" % (self.record["id"], error))
        finally:
            self.finish(goodbye)

    def finish(self, goodbye=False):
        with self.lock:
            self.closing = True
            self.done.set()
        with self.state.lock:
            self.state.ws_open.pop(self.record["id"], None)
            self.record["open"] = False
            self.record["closed"] = time.time()
            self.state.changed.notify_all()
        if goodbye:
            self._tls_goodbye(self.sock)
        for s in (self.wake_r, self.wake_w, self.sock):
            try:
                s.close()
            except OSError:
                pass
        self.server.log("ws %d closed" % self.record["id"])

    def _loop(self):
        sock = self.sock
        sock.setblocking(False)
        is_tls = isinstance(sock, ssl.SSLSocket)
        while True:
            with self.lock:
                self.pending += self.outbox
                self.outbox.clear()
                mode, self.drop_mode = self.drop_mode, None
            if mode == "reset":
                # SO_LINGER 0: close sends a TCP reset.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
            if mode == "close":
                self._start_close(ws_close_frame(1001, b"going away"), self.CLOSE_WAIT)
            alive = self._read(sock)
            self._process()
            if not alive:
                return False
            self._write(sock)
            if not self.pending and (self.close_received or (self.close_sent and self._expired())):
                return True
            if self._expired():
                return False
            if is_tls and sock.pending():
                continue
            poller = select.poll()
            poller.register(self.wake_r, select.POLLIN)
            poller.register(sock, select.POLLIN | (select.POLLOUT if self.pending else 0))
            timeout = None if self.deadline is None else max(0, (self.deadline - time.monotonic()) * 1000)
            poller.poll(timeout)
            try:
                while self.wake_r.recv(4096):
                    pass
            except (BlockingIOError, InterruptedError):
                pass

    def _expired(self):
        return self.deadline is not None and time.monotonic() >= self.deadline

    def _start_close(self, frame, wait):
        if not self.close_sent:
            with self.lock:
                self.pending += self.outbox
                self.outbox.clear()
                self.closing = True
            self.pending += frame
            self.close_sent = True
        if self.deadline is None or time.monotonic() + wait < self.deadline:
            self.deadline = time.monotonic() + wait

    def _read(self, sock):
        """Takes in what has arrived; False when the peer has gone."""
        while True:
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return True
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                return False
            if not data:
                return False
            if not self.close_received:  # nothing is taken after the agent's close frame
                self.reader.feed(data)

    def _process(self):
        try:
            while not self.close_received:
                item = self.reader.next()
                if item is None:
                    return
                self._handle(*item)
        except WSProtocolError as error:
            self.server.log("ws %d: %s" % (self.record["id"], error))
            self._start_close(ws_close_frame(error.code, str(error).encode()), self.CLOSE_WAIT)
            self.close_received = True  # read no further; close once the frame is out

    def _handle(self, opcode, payload):
        state = self.state
        if opcode == WS_PING:
            with state.lock:
                self.record["pingsReceived"] += 1
                answer = state.ws_answer_pings
                state.changed.notify_all()
            if answer:
                self.pending += ws_frame(WS_PONG, payload)
        elif opcode == WS_PONG:
            with state.lock:
                self.record["pongsReceived"] += 1
                state.changed.notify_all()
        elif opcode == WS_CLOSE:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            with state.lock:
                self.record["closeCode"] = code
                state.changed.notify_all()
            self._start_close(ws_close_frame(code) if code is not None else ws_frame(WS_CLOSE), self.CLOSE_WAIT)
            self.close_received = True
        else:
            text = payload.decode("utf-8") if opcode == WS_TEXT else base64.b64encode(payload).decode("ascii")
            with state.lock:
                state.ws_messages.append({
                    "connection": self.record["id"], "time": time.time(), "opcode": opcode, "text": text})
                state.changed.notify_all()

    def _write(self, sock):
        while self.pending:
            # The same leading bytes on a retry, as TLS asks after a short write.
            try:
                sent = sock.send(self.pending[:65536])
            except (BlockingIOError, InterruptedError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return
            except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
                self.pending.clear()
                self.close_received = True
                return
            del self.pending[:sent]

    def _tls_goodbye(self, sock):
        # Best effort close_notify after a closing handshake, so a TLS peer sees an orderly end.
        if isinstance(sock, ssl.SSLSocket):
            try:
                sock.settimeout(0.5)
                sock.unwrap()
            except (OSError, ValueError):
                pass


def ws_state(state):
    with state.lock:
        return {"connections": [dict(r) for r in state.ws_records], "messages": list(state.ws_messages)}


def ws_push_frames(settings):
    """The bytes a push request asks for, or raises ValueError."""
    if "text" in settings:
        data = ws_frame(WS_TEXT, str(settings["text"]).encode("utf-8"))
    elif "binary" in settings:
        data = ws_frame(WS_BINARY, base64.b64decode(settings["binary"], validate=True))
    elif "frames" in settings:
        data = b""
        for frame in settings["frames"]:
            payload = str(frame.get("data", "x" if "size" in frame else "")).encode("utf-8")
            if "size" in frame:
                size = int(frame["size"])
                if not payload or size < 0 or size > 64 << 20:
                    raise ValueError("bad frame size")
                payload = (payload * (size // len(payload) + 1))[:size]
            data += ws_frame(int(frame.get("opcode", WS_TEXT)), payload, bool(frame.get("fin", True)))
    else:
        raise ValueError("push needs text, binary or frames")
    repeat = int(settings.get("repeat", 1))
    if repeat < 0 or len(data) * repeat > 256 << 20:
        raise ValueError("bad repeat")
    return data * repeat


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


def decode_body(request, what):
    """The JSON object of a request body, or the 400 answer for one that is not."""
    try:
        value = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return None, (400, {"error": "invalid %s: %s" % (what, error)})
    if not isinstance(value, dict):
        return None, (400, {"error": "invalid %s: not an object" % what})
    return value, None


def store_body(state, request, counter, prefix):
    """Counts the body under counter and writes it to the store directory; its number."""
    with state.lock:
        number = getattr(state, counter) + 1
        setattr(state, counter, number)
    if state.args.store_dir:
        os.makedirs(state.args.store_dir, exist_ok=True)
        with open(os.path.join(state.args.store_dir, "%s-%04d.json" % (prefix, number)), "wb") as out:
            out.write(request.body)
    return number


@route("POST", "/hosts/update")
def host_update(server, request):
    report, refused = decode_body(request, "report")
    if refused:
        return refused
    packages = report.get("packages") or []
    number = store_body(server.state, request, "reports", "report")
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


@route("POST", "/integrations/docker")
def docker_inventory(server, request):
    payload, refused = decode_body(request, "docker data")
    if refused:
        return refused
    number = store_body(server.state, request, "docker_uploads", "docker")
    counts = {key: len(payload.get(key) or []) for key in ("containers", "images", "volumes", "networks", "updates")}
    server.log("docker data %d from %s: %d containers, %d images" % (
        number, payload.get("hostname", "?"), counts["containers"], counts["images"]))
    return 200, {
        "message": "Docker data received",
        "containers_received": counts["containers"],
        "images_received": counts["images"],
        "volumes_received": counts["volumes"],
        "networks_received": counts["networks"],
        "updates_found": counts["updates"],
    }


@route("GET", "/settings/update-interval")
def update_interval(server, request):
    return 200, {"updateInterval": server.state.args.update_interval}


# Agent self-update: the version answer and the download of the offered build, set through
# POST /_dev/agent-update with JSON {"hasUpdate", "latestVersion", "file", "checksum"}
# ("checksum": "digest" sends "Digest: sha-256=<base64>", "hex" sends X-Checksum-Sha256,
# "wrong" a Digest that does not match, anything else none; "signature": "bad" serves a
# signature with one bit changed, "none" a 404 for it); an empty object clears it.
DEV_HOOKS = {}


class FileAnswer:
    """A handler's answer that is a file sent as it is read, with extra header fields."""

    def __init__(self, path, headers):
        self.path = path
        self.headers = headers


class BytesAnswer:
    """A handler's answer that is raw bytes."""

    def __init__(self, data):
        self.data = data


def agent_update_settings(state):
    with state.lock:
        return dict(getattr(state, "agent_update", {}))


@route("GET", "/hosts/agent/version")
def agent_version(server, request):
    settings = agent_update_settings(server.state)
    query = parse_qs(urlsplit(request.path).query)
    current = query.get("currentVersion", [""])[0]
    return 200, {
        "currentVersion": current,
        "latestVersion": settings.get("latestVersion", current),
        "hasUpdate": bool(settings.get("hasUpdate", False)),
        "lastChecked": now_text(),
        "supportedArchitectures": ["amd64", "arm"],
    }


@route("GET", "/hosts/agent/download")
def agent_download(server, request):
    settings = agent_update_settings(server.state)
    path = settings.get("file")
    if not path or not os.path.isfile(path):
        return 404, {"error": "no agent build offered"}
    headers = {}
    checksum = settings.get("checksum", "none")
    if checksum in ("digest", "hex", "wrong"):
        digest = hashlib.sha256()
        with open(path, "rb") as source:
            for chunk in iter(lambda: source.read(1 << 20), b""):
                digest.update(chunk)
        raw = digest.digest()
        if checksum == "wrong":
            raw = bytes([raw[0] ^ 0xff]) + raw[1:]
        if checksum == "hex":
            headers["X-Checksum-Sha256"] = raw.hex()
        else:
            headers["Digest"] = "sha-256=" + base64.b64encode(raw).decode("ascii")
    return 200, FileAnswer(path, headers)


@route("GET", "/hosts/agent/download.sig")
def agent_download_signature(server, request):
    settings = agent_update_settings(server.state)
    path = settings.get("file")
    key = server.state.args.signing_key
    if not key or settings.get("signature") == "none" or not path or not os.path.isfile(path):
        return 404, {"error": "no signature offered"}
    if os.path.getsize(path) == 0:
        signature = bytes(64)  # openssl cannot sign nothing; no agent takes an empty build anyway
    else:
        signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if signed.returncode != 0 or len(signed.stdout) != 64:
            return 500, {"error": "signing failed: " + signed.stderr.decode("utf-8", errors="replace")}
        signature = signed.stdout
    if settings.get("signature") == "bad":
        signature = bytes([signature[0] ^ 1]) + signature[1:]
    return 200, BytesAnswer(signature)


def set_agent_update(server, request):
    try:
        settings = json.loads(request.body or b"{}")
    except ValueError:
        return 400, {"error": "invalid agent update settings"}
    with server.state.lock:
        server.state.agent_update = settings if isinstance(settings, dict) else {}
    return 200, {}


DEV_HOOKS[("POST", "/_dev/agent-update")] = set_agent_update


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
        key_valid, id_valid = self.credentials_valid()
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
            if fault.status is not None and fault.size > 0:
                self.stream(int(fault.status), fault)
                return
            if fault.status is not None:
                self.answer(int(fault.status), fault.body.encode("utf-8"), fault.content_type, fault.retry_after)
                return

        if not (key_valid and id_valid):
            self.answer_json(401, {"error": "Invalid API credentials"})
            return
        prefix = "/api/%s" % state.args.api_version
        path = urlsplit(target).path
        if path == prefix + "/agents/ws":
            self.websocket(request, key_valid)
            return
        handler = ROUTES.get((self.command, path[len(prefix):])) if path.startswith(prefix) else None
        if handler is None:
            self.answer_json(404, {"error": "Not found"})
            return
        status, answer = handler(self.server, request)
        if isinstance(answer, FileAnswer):
            self.answer_file(status, answer)
            return
        if isinstance(answer, BytesAnswer):
            self.answer(status, answer.data, "application/octet-stream")
            return
        self.answer_json(status, answer)

    def credentials_valid(self):
        """(key valid, ID valid) of the request's X-API-KEY and X-API-ID headers."""
        args = self.server.state.args
        key_valid = hmac.compare_digest((self.headers.get("X-API-KEY") or "").encode(), args.api_key.encode())
        id_valid = hmac.compare_digest((self.headers.get("X-API-ID") or "").encode(), args.api_id.encode())
        return key_valid, id_valid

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
            state.reset()
            self.answer_json(200, {})
        elif request.path.startswith("/_dev/ws/"):
            self.ws_hook(request)
        elif (request.method, request.path) in DEV_HOOKS:
            self.answer_json(*DEV_HOOKS[(request.method, request.path)](self.server, request))
        else:
            self.answer_json(404, {"error": "Not found"})

    def websocket(self, request, key_valid):
        """The opening handshake; on success this thread serves the connection until it ends."""
        headers = self.headers
        tokens = lambda name: [t.strip().lower() for t in (headers.get(name) or "").split(",")]
        if self.command != "GET" or "websocket" not in tokens("Upgrade") or "upgrade" not in tokens("Connection"):
            self.answer_json(400, {"error": "a WebSocket upgrade is expected here"})
            return
        if (headers.get("Sec-WebSocket-Version") or "").strip() != "13":
            self.send_response(426)
            self.send_header("Sec-WebSocket-Version", "13")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        key = (headers.get("Sec-WebSocket-Key") or "").strip()
        try:
            valid_key = len(base64.b64decode(key, validate=True)) == 16
        except ValueError:
            valid_key = False
        if not valid_key:
            self.answer_json(400, {"error": "bad Sec-WebSocket-Key"})
            return
        # Listed before the answer goes out, so a hook called once the agent sees the upgrade
        # finds the connection; frames pushed meanwhile wait in its queue.
        state = self.server.state
        with state.lock:
            number = state.ws_next_id
            state.ws_next_id += 1
            record = {
                "id": number,
                "path": request.path,
                "headers": {k: v for k, v in headers.items() if k.lower() != "x-api-key"},
                "apiId": headers.get("X-API-ID") or "",
                "apiKeyValid": key_valid,
                "opened": time.time(),
                "closed": None,
                "open": True,
                "pingsReceived": 0,
                "pongsReceived": 0,
                "closeCode": None,
            }
            conn = WSConnection(self.server, self.connection, record)
            state.ws_open[number] = conn
            state.ws_records.append(record)
            state.changed.notify_all()
        self.close_connection = True
        try:
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", ws_accept(key))
            self.end_headers()
        except OSError:
            conn.finish()
            return
        # Frames the agent sent right behind its request are already in the reader's buffer.
        self.connection.setblocking(False)
        try:
            leftover = self.rfile.peek()
            conn.reader.feed(self.rfile.read(len(leftover)) if leftover else b"")
        except (OSError, ValueError):
            pass
        self.server.log("ws %d opened from %s" % (number, self.address_string()))
        conn.run()

    def ws_hook(self, request):
        state = self.server.state
        if request.method == "GET" and request.path == "/_dev/ws/state":
            self.answer_json(200, ws_state(state))
            return
        if request.method != "POST":
            self.answer_json(404, {"error": "Not found"})
            return
        try:
            settings = json.loads(request.body or b"{}")
            if not isinstance(settings, dict):
                raise ValueError("not an object")
            if request.path == "/_dev/ws/push":
                data = ws_push_frames(settings)
                chosen = settings.get("to")
                if chosen is not None and not isinstance(chosen, list):
                    raise ValueError("to is a list of API IDs")
            elif request.path == "/_dev/ws/drop":
                mode = settings.get("mode", "close")
                if mode not in ("close", "reset"):
                    raise ValueError("mode is close or reset")
            elif request.path == "/_dev/ws/pings":
                answer = bool(settings.get("answer", True))
            elif request.path == "/_dev/ws/wait":
                wanted = {k: int(settings[k]) for k in ("open", "connections", "messages", "pings") if k in settings}
                timeout = float(settings.get("timeout", 10))
        except (ValueError, TypeError, AttributeError) as error:
            self.answer_json(400, {"error": "invalid request: %s" % error})
            return
        with state.lock:
            connections = list(state.ws_open.values())
        if request.path == "/_dev/ws/push":
            if chosen is not None:
                chosen = set(map(str, chosen))
                connections = [conn for conn in connections if conn.record["apiId"] in chosen]
            self.answer_json(200, {"sent": sum(1 for conn in connections if conn.send(data))})
        elif request.path == "/_dev/ws/drop":
            for conn in connections:
                conn.drop(mode)
            for conn in connections:
                conn.done.wait(3)
            self.answer_json(200, {"dropped": len(connections)})
        elif request.path == "/_dev/ws/pings":
            with state.lock:
                state.ws_answer_pings = answer
            self.answer_json(200, {})
        elif request.path == "/_dev/ws/wait":
            def counts():
                return {
                    "open": len(state.ws_open),
                    "connections": len(state.ws_records),
                    "messages": len(state.ws_messages),
                    "pings": sum(r["pingsReceived"] for r in state.ws_records),
                }
            with state.lock:
                met = state.changed.wait_for(
                    lambda: all(counts()[k] >= n for k, n in wanted.items()), timeout)
                answer = dict(counts(), met=bool(met))
            self.answer_json(200 if met else 408, answer)
        else:
            self.answer_json(404, {"error": "Not found"})

    def stream(self, status, fault):
        head = fault.body.encode("utf-8")
        fill = fault.fill.encode("utf-8") or b" "
        chunk = fill * max(1, (1 << 20) // len(fill))
        self.send_response(status)
        if fault.content_type:
            self.send_header("Content-Type", fault.content_type)
        if fault.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(fault.size))
        self.end_headers()
        size = fault.size if fault.cut_at is None else min(fault.size, int(fault.cut_at))
        try:
            self.wfile.write(head[:size])
            left = size - min(len(head), size)
            while left > 0:
                piece = chunk[:left]
                self.wfile.write(piece)
                left -= len(piece)
            if fault.cut_at is not None:
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode("utf-8"), "application/json; charset=utf-8")

    def answer_file(self, status, answer):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(answer.path)))
        for name, value in answer.headers.items():
            self.send_header(name, value)
        self.end_headers()
        with open(answer.path, "rb") as source:
            for chunk in iter(lambda: source.read(1 << 20), b""):
                self.wfile.write(chunk)

    def answer(self, status, body, content_type, retry_after=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if retry_after is not None:
            self.send_header("Retry-After", str(retry_after))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DevServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args, handler=Handler):
        super().__init__((args.host, args.port), handler)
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
    parser.add_argument("--signing-key", help="Ed25519 private key (PEM) that signs the offered agent builds")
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
    return run_server(server, args.port_file, "kestrune devserver listening on %s://%s:%%d" % (server.scheme, args.host))


def run_server(server, port_file, banner):
    """Writes the port to port_file (whole, once listening), prints banner % port and serves."""
    port = server.server_address[1]
    if port_file:
        partial = port_file + ".tmp"
        with open(partial, "w") as out:
            out.write("%d\n" % port)
        os.replace(partial, port_file)
    print(banner % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
