#!/usr/bin/env python3
"""Tests of the development server's WebSocket channel and of the CONNECT proxy, against the
real scripts started on loopback, with a small client written here from the protocol."""

import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
API_ID = "kestrune_test"
API_KEY = "k" * 64
WS_PATH = "/api/v1/agents/ws"
CREDENTIALS = {"X-API-ID": API_ID, "X-API-KEY": API_KEY}


def start(script, work, name, *args):
    port_file = os.path.join(work, name + ".port")
    log = open(os.path.join(work, name + ".log"), "wb")
    process = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--port", "0",
                                "--port-file", port_file, *args], stdout=log, stderr=log)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                return process, int(f.read())
        if process.poll() is not None:
            break
        time.sleep(0.02)
    process.kill()
    raise RuntimeError("%s did not start" % script)


class Client:
    """A minimal WebSocket client: masked frames, whole-frame reads."""

    def __init__(self, port, headers=CREDENTIALS, tls=None, proxy=None, path=WS_PATH, extra=b"",
                 host="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", proxy or port), timeout=5)
        try:
            self._open(port, headers, tls, proxy, path, extra, host)
        except BaseException:
            self.sock.close()
            raise

    def _open(self, port, headers, tls, proxy, path, extra, host):
        self.buf = b""
        if proxy:
            target = b"%s:%d" % (host.encode(), port)
            self.sock.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
            status, _ = self._head()
            assert status == 200, status
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + self.key, "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % item for item in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + extra)
        self.status, self.headers = self._head()

    def _fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data

    def _take(self, n):
        self._fill(n)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill(len(self.buf) + 1)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        return int(lines[0].split(" ")[1]), {k.lower(): v for k, v in headers.items()}

    def send(self, opcode, payload=b"", fin=True, mask=True, length=None):
        length = len(payload) if length is None else length
        first = bytes([(0x80 if fin else 0) | opcode])
        flag = 0x80 if mask else 0
        if length < 126:
            head = first + bytes([flag | length])
        elif length < 1 << 16:
            head = first + bytes([flag | 126]) + struct.pack("!H", length)
        else:
            head = first + bytes([flag | 127]) + struct.pack("!Q", length)
        if mask:
            key = os.urandom(4)
            n = len(payload)
            repeated = (key * (n // 4 + 1))[:n]
            payload = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(n, "big")
            head += key
        self.sock.sendall(head + payload)

    def frame(self):
        first, second = self._take(2)
        assert not second & 0x80, "server frames are never masked"
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._take(8))[0]
        return bool(first & 0x80), first & 0x0F, self._take(length)

    def close_code(self):
        """The code of the next frame, which must be a close frame."""
        _, opcode, payload = self.frame()
        assert opcode == 8, opcode
        return struct.unpack("!H", payload[:2])[0]

    def at_eof(self):
        try:
            self._fill(len(self.buf) + 1)
        except (EOFError, ConnectionResetError, ssl.SSLError):
            return True
        return False

    def close(self):
        self.sock.close()


class DevServerWebSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kestrune-devserver-test-")
        os.environ["KESTRUNE_DEV_API_KEY"] = API_KEY
        cls.processes = []
        cls.server, cls.port = start("devserver.py", cls.work, "http", "--api-id", API_ID, "--quiet")
        cls.processes.append(cls.server)
        cls.proxy, cls.proxy_port = start("connect_proxy.py", cls.work, "proxy", "--quiet",
                                          "--map", "Kestrune-Server.test=127.0.0.1")
        cls.processes.append(cls.proxy)
        cls.tls_port = None
        openssl = shutil.which("openssl")
        if openssl:
            cert, key = os.path.join(cls.work, "cert.pem"), os.path.join(cls.work, "key.pem")
            subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
            tls_server, cls.tls_port = start("devserver.py", cls.work, "https", "--api-id", API_ID, "--quiet",
                                             "--tls-cert", cert, "--tls-key", key)
            cls.processes.append(tls_server)
            cls.tls = ssl.create_default_context(cafile=cert)

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.kill()
            process.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # No connection of an earlier test is left, for the counts and ids below.
        self.hook("POST", "/_dev/ws/drop", {"mode": "reset"})
        self.hook("POST", "/_dev/reset")
        self.hook("POST", "/_dev/fault", {})
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()

    def hook(self, method, path, body=None, port=None, tls=False):
        if tls:
            connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                     context=ssl._create_unverified_context())
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        connection.request(method, path, body=None if body is None else json.dumps(body))
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, json.loads(data) if data else None

    def connect(self, **kwargs):
        client = Client(kwargs.pop("port", self.port), **kwargs)
        self.clients.append(client)
        return client

    def opened(self, **kwargs):
        client = self.connect(**kwargs)
        self.assertEqual(client.status, 101)
        return client

    def state(self, port=None, tls=False):
        return self.hook("GET", "/_dev/ws/state", port=port, tls=tls)[1]

    def wait(self, **wanted):
        status, counts = self.hook("POST", "/_dev/ws/wait", dict(wanted, timeout=5))
        self.assertEqual(status, 200, counts)
        return counts

    def test_handshake_answers_the_accept_key_and_is_recorded(self):
        client = self.opened()
        expected = base64.b64encode(hashlib.sha1(
            (client.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.assertEqual(client.headers["sec-websocket-accept"], expected)
        self.assertEqual(client.headers["upgrade"].lower(), "websocket")
        self.assertNotIn("sec-websocket-extensions", client.headers)
        self.assertNotIn("sec-websocket-protocol", client.headers)
        connection, = self.state()["connections"]
        self.assertTrue(connection["open"] and connection["apiKeyValid"])
        self.assertEqual(connection["path"], WS_PATH)
        self.assertEqual(connection["headers"]["X-API-ID"], API_ID)
        self.assertNotIn("X-API-KEY", connection["headers"])
        _, requests = self.hook("GET", "/_dev/requests")
        self.assertEqual([r["path"] for r in requests], [WS_PATH])

    def test_refused_handshakes(self):
        cases = [
            ("no key", {"X-API-ID": API_ID}, None, 401),
            ("wrong key", {"X-API-ID": API_ID, "X-API-KEY": "x" * 64}, None, 401),
            ("wrong id", {"X-API-ID": "other", "X-API-KEY": API_KEY}, None, 401),
            ("fault 404", CREDENTIALS, {"path": "agents/ws", "status": 404, "body": "gone"}, 404),
            ("fault 500", CREDENTIALS, {"path": "agents/ws", "status": 500}, 500),
            ("fault 429 asking to wait", CREDENTIALS,
             {"path": "agents/ws", "status": 429, "retryAfter": 60}, 429),
        ]
        for name, headers, fault, status in cases:
            with self.subTest(name):
                self.hook("POST", "/_dev/fault", fault or {})
                client = self.connect(headers=headers)
                self.assertEqual(client.status, status)
                self.assertNotIn("sec-websocket-accept", client.headers)
                wait = (fault or {}).get("retryAfter")
                self.assertEqual(client.headers.get("retry-after"), None if wait is None else str(wait))
        self.assertEqual(self.state()["connections"], [])

        self.hook("POST", "/_dev/fault", {"path": "agents/ws", "drop": True, "count": 1})
        with self.assertRaises((EOFError, ConnectionResetError)):
            self.connect()
        self.opened()  # the fault was for one request only

    def test_pings_are_answered_unless_switched_off(self):
        client = self.opened()
        client.send(9, b"abc")
        self.assertEqual(client.frame(), (True, 10, b"abc"))

        self.hook("POST", "/_dev/ws/pings", {"answer": False})
        client.send(9, b"unanswered")
        self.wait(pings=2)
        self.hook("POST", "/_dev/ws/push", {"text": "after"})
        self.assertEqual(client.frame(), (True, 1, b"after"))  # no pong in between

        self.hook("POST", "/_dev/reset")  # answers pings again
        client.send(9)
        self.assertEqual(client.frame(), (True, 10, b""))
        self.assertEqual(self.state()["connections"][0]["pingsReceived"], 3)

    def test_push(self):
        client = self.opened()
        big = "y" * 70000  # 64-bit length field
        cases = [
            ({"text": "{\"type\": \"report_now\"}"}, [(True, 1, b'{"type": "report_now"}')]),
            ({"binary": base64.b64encode(b"\x00\xff").decode()}, [(True, 2, b"\x00\xff")]),
            ({"text": "x" * 200}, [(True, 1, b"x" * 200)]),  # 16-bit length field
            ({"text": big}, [(True, 1, big.encode())]),
            ({"text": "r", "repeat": 3}, [(True, 1, b"r")] * 3),
            ({"frames": [{"opcode": 1, "fin": False, "data": "ab"}, {"opcode": 0, "data": "cd"}]},
             [(False, 1, b"ab"), (True, 0, b"cd")]),
            ({"frames": [{"opcode": 2, "size": 5, "data": "ab"}]}, [(True, 2, b"ababa")]),
            ({"frames": [{"opcode": 9, "data": "p"}]}, [(True, 9, b"p")]),
        ]
        for request, frames in cases:
            with self.subTest(request=str(request)[:60]):
                self.assertEqual(self.hook("POST", "/_dev/ws/push", request), (200, {"sent": 1}))
                self.assertEqual([client.frame() for _ in frames], frames)
        for bad in ({}, {"binary": "not base64!"}, {"text": "x", "repeat": -1}, []):
            self.assertEqual(self.hook("POST", "/_dev/ws/push", bad)[0], 400, bad)

    def test_push_reaches_every_open_connection(self):
        self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "nobody"}), (200, {"sent": 0}))
        clients = [self.opened(), self.opened()]
        self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "all"}), (200, {"sent": 2}))
        for client in clients:
            self.assertEqual(client.frame(), (True, 1, b"all"))
        # Pushes to chosen agents, by the API ID their connection was opened with.
        self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "none", "to": ["other"]}), (200, {"sent": 0}))
        self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "them", "to": [API_ID]}), (200, {"sent": 2}))
        for client in clients:
            self.assertEqual(client.frame(), (True, 1, b"them"))
        self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "x", "to": API_ID})[0], 400)
        self.assertEqual(self.state()["connections"][0]["apiId"], API_ID)

    def test_messages_of_the_agent_are_recorded(self):
        client = self.opened()
        client.send(1, "héllo".encode())
        client.send(2, b"\x01\x02")
        client.send(1, b"frag", fin=False)
        client.send(9, b"mid")  # a control frame between fragments
        client.send(0, b"ment", fin=False)
        client.send(0, b"ed")
        client.send(2, b"z" * 70000)
        self.assertEqual(client.frame(), (True, 10, b"mid"))
        self.wait(messages=4)
        messages = self.state()["messages"]
        self.assertEqual([(m["opcode"], m["text"]) for m in messages], [
            (1, "héllo"), (2, base64.b64encode(b"\x01\x02").decode()), (1, "fragmented"),
            (2, base64.b64encode(b"z" * 70000).decode())])
        ids = {c["id"] for c in self.state()["connections"]}
        self.assertTrue(all(m["connection"] in ids and m["time"] > 0 for m in messages))

    def test_protocol_faults_close_the_connection(self):
        def send_over_limit(client):
            client.send(2, b"", length=(16 << 20) + 1)

        def send_fragments_over_limit(client):
            client.send(2, b"a" * 65536, fin=False)
            client.send(0, b"", length=16 << 20)

        cases = [
            ("over 16 MiB", send_over_limit, 1009),
            ("fragments over 16 MiB", send_fragments_over_limit, 1009),
            ("not masked", lambda c: c.send(1, b"x", mask=False), 1002),
            ("bad UTF-8", lambda c: c.send(1, b"\xff\xfe"), 1007),
            ("continuation first", lambda c: c.send(0, b"x"), 1002),
            ("unknown opcode", lambda c: c.send(3, b"x"), 1002),
            ("fragmented ping", lambda c: c.send(9, b"x", fin=False), 1002),
        ]
        for name, act, code in cases:
            with self.subTest(name):
                client = self.opened()
                act(client)
                self.assertEqual(client.close_code(), code)
                self.assertTrue(client.at_eof())
        self.assertEqual(self.state()["messages"], [])

    def test_exactly_16_mib_is_taken(self):
        client = self.opened()
        client.send(2, b"\x00" * (16 << 20))
        self.wait(messages=1)
        client.send(9)
        self.assertEqual(client.frame(), (True, 10, b""))

    def test_closing_handshake_started_by_the_agent(self):
        client = self.opened()
        client.send(8, struct.pack("!H", 1000))
        self.assertEqual(client.close_code(), 1000)
        self.assertTrue(client.at_eof())
        self.wait(open=0)
        connection, = self.state()["connections"]
        self.assertEqual(connection["closeCode"], 1000)
        self.assertFalse(connection["open"])
        self.assertGreaterEqual(connection["closed"], connection["opened"])

    def test_drop(self):
        client = self.opened()
        dropping = concurrent.futures.ThreadPoolExecutor(1).submit(
            self.hook, "POST", "/_dev/ws/drop", {"mode": "close"})
        self.assertEqual(client.close_code(), 1001)
        client.send(8, struct.pack("!H", 1001))  # the answer lets the server close at once
        self.assertTrue(client.at_eof())
        self.assertEqual(dropping.result(), (200, {"dropped": 1}))

        client = self.opened()
        self.assertEqual(self.hook("POST", "/_dev/ws/drop", {"mode": "reset"}), (200, {"dropped": 1}))
        with self.assertRaises((ConnectionResetError, EOFError)):
            client.frame()  # no close frame first
        connections = self.state()["connections"]
        self.assertEqual([c["open"] for c in connections], [False, False])
        self.assertEqual(self.hook("POST", "/_dev/ws/drop", {"mode": "sideways"})[0], 400)

    def test_drop_close_does_not_wait_for_a_silent_agent_for_ever(self):
        client = self.opened()
        self.assertEqual(self.hook("POST", "/_dev/ws/drop", {}), (200, {"dropped": 1}))
        self.assertEqual(client.close_code(), 1001)  # never answered
        self.assertTrue(client.at_eof())

    def test_reset_keeps_open_connections(self):
        gone = self.opened()
        gone.send(8, struct.pack("!H", 1000))
        self.assertEqual(gone.close_code(), 1000)
        client = self.opened()
        client.send(1, b"old")
        self.wait(messages=1, open=1)
        kept = [c["id"] for c in self.state()["connections"] if c["open"]]
        self.hook("POST", "/_dev/reset")
        state = self.state()
        self.assertEqual([c["id"] for c in state["connections"]], kept)
        self.assertEqual(state["messages"], [])

    def test_wait_reports_a_timeout(self):
        status, counts = self.hook("POST", "/_dev/ws/wait", {"open": 1, "timeout": 0.05})
        self.assertEqual((status, counts["met"], counts["open"]), (408, False, 0))

    def test_frames_sent_right_behind_the_handshake(self):
        masked_ping = bytes([0x89, 0x82]) + b"\x00\x00\x00\x00" + b"hi"
        client = self.opened(extra=masked_ping)
        self.assertEqual(client.frame(), (True, 10, b"hi"))

    def test_plain_get_is_no_upgrade(self):
        status, _ = self.hook("GET", WS_PATH)
        self.assertEqual(status, 401)  # credentials first
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        connection.request("GET", WS_PATH, headers=CREDENTIALS)
        self.assertEqual(connection.getresponse().status, 400)
        connection.close()

    def test_tls_and_the_connect_proxy(self):
        if self.tls_port is None:
            self.skipTest("openssl not found")
        self.assertEqual(self.hook("POST", "/_proxy/reset", port=self.proxy_port)[0], 200)
        self.hook("POST", "/_dev/reset", port=self.tls_port, tls=True)
        cases = [("wss direct", self.tls_port, self.tls, None, "127.0.0.1"),
                 ("wss through the proxy", self.tls_port, self.tls, self.proxy_port, "127.0.0.1"),
                 ("ws through the proxy, mapped name", self.port, None, self.proxy_port, "kestrune-server.TEST")]
        for name, port, tls, proxy, host in cases:
            with self.subTest(name):
                client = self.opened(port=port, tls=tls, proxy=proxy, host=host)
                client.send(1, b"up")
                self.assertEqual(self.hook("POST", "/_dev/ws/push", {"text": "down" * 5000},
                                           port=port, tls=tls is not None), (200, {"sent": 1}))
                self.assertEqual(client.frame(), (True, 1, b"down" * 5000))
                client.send(8, struct.pack("!H", 1000))
                self.assertEqual(client.close_code(), 1000)
        self.assertEqual([m["text"] for m in self.state(self.tls_port, tls=True)["messages"]], ["up", "up"])
        connects = self.hook("GET", "/_proxy/record", port=self.proxy_port)[1]["connects"]
        self.assertEqual([c["target"] for c in connects],
                         ["127.0.0.1:%d" % self.tls_port, "kestrune-server.TEST:%d" % self.port])
        self.assertTrue(all(c["status"] == 200 and c["bytesDown"] > 20000 for c in connects))

    def test_proxy_passes_proxy_form_requests_on(self):
        self.hook("POST", "/_proxy/reset", port=self.proxy_port)
        connection = http.client.HTTPConnection("127.0.0.1", self.proxy_port, timeout=5)
        url = "http://kestrune-server.test:%d/api/v1/hosts/ping" % self.port
        for _ in range(2):  # the second on the same connection
            connection.request("POST", url, headers=CREDENTIALS)
            answer = connection.getresponse()
            answer.read()
            self.assertEqual(answer.status, 200)
        connection.close()
        _, requests = self.hook("GET", "/_dev/requests")
        self.assertEqual([(r["path"], r["proxied"]) for r in requests], [("/api/v1/hosts/ping", True)] * 2)
        connects = self.hook("GET", "/_proxy/record", port=self.proxy_port)[1]["connects"]
        self.assertEqual([(c["method"], c["target"]) for c in connects], [("POST", "kestrune-server.test:%d" % self.port)])

    def test_proxy_refuses_what_it_cannot_tunnel(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        unused = closed.getsockname()[1]
        closed.close()
        for request, status in [(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % unused, 502),
                                (b"CONNECT nohost HTTP/1.1\r\n\r\n", 400),
                                (b"GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", 405)]:
            with socket.create_connection(("127.0.0.1", self.proxy_port), timeout=5) as sock:
                sock.sendall(request)
                self.assertIn(b" %d " % status, sock.recv(4096).split(b"\r\n")[0] + b" ")


if __name__ == "__main__":
    unittest.main()
