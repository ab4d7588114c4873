"""What the Docker benchmarks share: the daemon's API over its Unix socket, the development
server's test hooks on loopback, and a process's memory figures. Standard library only."""

import http.client
import json
import socket
import urllib.request


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=120):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def engine(sock, method, path):
    """(status, body) of one Engine API request to the daemon at the socket path."""
    conn = UnixConnection(sock)
    try:
        conn.request(method, path)
        answer = conn.getresponse()
        body = answer.read()
    finally:
        conn.close()
    return answer.status, body


def dev(port, method, path, body=None, timeout=60):
    """The JSON answer of a development-server hook."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read() or b"null")


def status_kib(pid):
    """VmHWM and VmRSS of the process, in KiB."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(("VmHWM:", "VmRSS:")):
                values[line.split(":")[0]] = int(line.split()[1])
    return values
