#!/usr/bin/env python3
"""Loopback HTTP CONNECT and SOCKS5 proxy for tests.

Answers "CONNECT host:port HTTP/1.1" by opening a TCP connection to host:port, answering
"200 Connection established" and relaying bytes both ways untouched until either side closes,
so ws:// and wss:// (and https://) traffic alike passes through it as an opaque tunnel. A
plain request in proxy form ("POST http://host:port/path HTTP/1.1", as HTTP clients send
http:// requests to a proxy) is passed on unchanged to host:port (the development server
takes that form), and the rest of that client connection goes to the same place. Every target
is recorded, so a test can tell that the proxy was (or was not) used. A target that cannot be
reached gets "502 Bad Gateway"; other requests get 405.
A connection that opens with the SOCKS5 greeting (version byte 5) is served as a SOCKS5 proxy
on the same port: no authentication or any user name and password, CONNECT to an IPv4, IPv6
or domain-name target (socks5h:// clients send the name, which --map applies to), recorded
with the method "SOCKS5" and, for a name, the name as sent.
It relays to whatever it is asked for: bind it to loopback only. Standard library only.

Clients send nothing for localhost or loopback addresses through a proxy, so a test names the
server by a made-up host that --map sends to loopback:

  python3 connect_proxy.py --port 0 --port-file /tmp/proxy-port --map kestrune-server.test=127.0.0.1
  HTTPS_PROXY=http://127.0.0.1:<port> HTTP_PROXY=http://127.0.0.1:<port> kestrune-agent serve
      (with kestrune_server: http://kestrune-server.test:<devserver port>)

Test hooks, as plain requests to the proxy itself (origin form, not CONNECT):
  GET  /_proxy/record  {"connects": [{"method": "CONNECT" or the proxied request's,
                       "target": "host:port", "time": unix time, "status": 200|502,
                       "bytesUp": n, "bytesDown": n, "open": bool}]}
                       (bytesUp: client to target; counted while the tunnel runs)
  POST /_proxy/reset   forget the record.
"""

import argparse
import json
import socket
import socketserver
import sys
import threading
import time
from urllib.parse import urlsplit

from devserver import run_server

HEAD_LIMIT = 16 * 1024
HEAD_TIMEOUT = 10
CONNECT_TIMEOUT = 10


class Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.connects = []

    def add(self, method, target, status):
        entry = {"method": method, "target": target, "time": time.time(), "status": status, "bytesUp": 0,
                 "bytesDown": 0, "open": status == 200}
        with self.lock:
            self.connects.append(entry)
        return entry

    def count(self, entry, key, n):
        with self.lock:
            entry[key] += n

    def close(self, entry):
        with self.lock:
            entry["open"] = False

    def snapshot(self):
        with self.lock:
            return {"connects": [dict(e) for e in self.connects]}

    def reset(self):
        with self.lock:
            self.connects = []


def split_target(target):
    """("host", port) of "host:port" or "[v6]:port", or None."""
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536 or not host:
        return None
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(HEAD_TIMEOUT)
        try:
            first = client.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first == b"\x05":
            self.socks(client)
            return
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
                if len(head) > HEAD_LIMIT:
                    self.reply(431, "Request Header Fields Too Large")
                    return
        except OSError:
            return
        head, _, rest = head.partition(b"\r\n\r\n")
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if len(words) != 3:
            self.reply(400, "Bad Request")
            return
        method, target, _ = words
        if method == "CONNECT":
            address, forward = split_target(target), b""
        elif target.startswith("http://"):
            # Proxy form: the request goes on unchanged (the development server takes the
            # absolute form), and so does the rest of the connection.
            parts = urlsplit(target)
            address = (parts.hostname, parts.port or 80) if parts.hostname else None
            target, forward = "%s:%d" % address if address else target, head + b"\r\n\r\n"
        else:
            self.hook(method, target)
            return
        if address is None:
            self.reply(400, "Bad Request")
            return
        upstream, entry = self.open(method, target, address)
        if upstream is None:
            self.reply(502, "Bad Gateway")
            return
        if method == "CONNECT":
            try:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            except OSError:
                pass
        self.tunnel(client, upstream, entry, forward + rest)

    def open(self, method, target, address):
        """The upstream connection and its record entry, or (None, None) when it cannot be made."""
        address = (self.server.hosts.get(address[0].lower(), address[0]), address[1])
        try:
            upstream = socket.create_connection(address, timeout=CONNECT_TIMEOUT)
        except OSError as error:
            self.server.record.add(method, target, 502)
            self.server.log("%s %s: %s" % (method, target, error))
            return None, None
        self.server.log("%s %s" % (method, target))
        return upstream, self.server.record.add(method, target, 200)

    def tunnel(self, client, upstream, entry, forward):
        try:
            upstream.settimeout(None)
            client.settimeout(None)
            if forward:
                upstream.sendall(forward)
                self.server.record.count(entry, "bytesUp", len(forward))
            down = threading.Thread(target=self.relay, args=(upstream, client, entry, "bytesDown"), daemon=True)
            down.start()
            self.relay(client, upstream, entry, "bytesUp")
            down.join()
        except OSError:
            pass
        finally:
            upstream.close()
            self.server.record.close(entry)

    def socks(self, client):
        try:
            version, count = self.exact(client, 2)
            methods = self.exact(client, count)
            chosen = 2 if 2 in methods else 0 if 0 in methods else 0xFF
            client.sendall(bytes([5, chosen]))
            if chosen == 0xFF:
                return
            if chosen == 2:
                _, size = self.exact(client, 2)
                self.exact(client, size)
                self.exact(client, self.exact(client, 1)[0])
                client.sendall(b"\x01\x00")
            _, command, _, kind = self.exact(client, 4)
            if kind == 1:
                host = socket.inet_ntop(socket.AF_INET, self.exact(client, 4))
            elif kind == 4:
                host = socket.inet_ntop(socket.AF_INET6, self.exact(client, 16))
            elif kind == 3:
                host = self.exact(client, self.exact(client, 1)[0]).decode("latin-1")
            else:
                client.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            port = int.from_bytes(self.exact(client, 2), "big")
        except (OSError, ValueError):
            return
        if version != 5 or command != 1:
            client.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        target = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
        upstream, entry = self.open("SOCKS5", target, (host, port))
        try:
            client.sendall(b"\x05%s\x00\x01\x00\x00\x00\x00\x00\x00" % (b"\x00" if upstream else b"\x05"))
        except OSError:
            pass
        if upstream is not None:
            self.tunnel(client, upstream, entry, b"")

    @staticmethod
    def exact(sock, size):
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def relay(self, source, sink, entry, key):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                self.server.record.count(entry, key, len(data))
        except OSError:
            pass
        # Pass the end on (half close), so the other direction can still finish.
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def hook(self, method, target):
        record = self.server.record
        if method == "GET" and target == "/_proxy/record":
            self.reply(200, "OK", json.dumps(record.snapshot()).encode("utf-8"))
        elif method == "POST" and target == "/_proxy/reset":
            record.reset()
            self.reply(200, "OK", b"{}")
        else:
            self.reply(405, "Method Not Allowed")

    def reply(self, status, reason, body=b""):
        kind = b"Content-Type: application/json\r\n" if body else b""
        try:
            self.request.sendall(b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
                status, reason.encode(), kind, len(body), body))
        except OSError:
            pass


def host_mapping(text):
    name, sep, address = text.partition("=")
    if not sep or not name or not address:
        raise argparse.ArgumentTypeError("expected NAME=ADDRESS")
    return name.lower(), address


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        super().__init__((args.host, args.port), Handler)
        self.record = Record()
        self.quiet = args.quiet
        self.hosts = dict(args.map)

    def log(self, text):
        if not self.quiet:
            sys.stderr.write("connect-proxy: %s\n" % text)
            sys.stderr.flush()


def main(argv):
    parser = argparse.ArgumentParser(description="Loopback HTTP CONNECT and SOCKS5 proxy for tests")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--map", action="append", default=[], type=host_mapping, metavar="NAME=ADDRESS",
                        help="connect CONNECT targets named NAME to ADDRESS instead (repeatable)")
    parser.add_argument("--quiet", action="store_true", help="log nothing")
    args = parser.parse_args(argv)
    return run_server(Proxy(args), args.port_file, "kestrune connect proxy listening on http://%s:%%d" % args.host)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
