"""What the Docker benchmarks share: the daemon's API over its Unix socket, the development
server's test hooks on loopback, a process's memory figures, and `kestrune-agent serve` in a
directory of its own. Standard library only."""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import time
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


def wait_until(check, timeout, what, step=0.05):
    """Polls check every step seconds until it is true; an error after timeout seconds."""
    until = time.time() + timeout
    while time.time() < until:
        if check():
            return
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


class Serve:
    """`kestrune-agent serve` against the development server on port, with instant package
    tools, its files in a new directory below work, and the Docker integration on or off."""

    def __init__(self, agent, work, port, docker_host, api_id, api_key, docker_on=True):
        self.dir = tempfile.mkdtemp(dir=work)
        tools = os.path.join(self.dir, "bin")
        os.makedirs(tools)
        for name, text in (("apt", "#!/bin/sh\nexit 0\n"), ("dpkg-query", "#!/bin/sh\nprintf 'bash 5.2.15-2\\n'\n")):
            with open(os.path.join(tools, name), "w") as out:
                out.write(text)
            os.chmod(os.path.join(tools, name), 0o755)
        with open(os.path.join(self.dir, "credentials.yml"), "w") as out:
            out.write("api_id: %s\napi_key: %s\n" % (api_id, api_key))
        with open(os.path.join(self.dir, "config.yml"), "w") as out:
            out.write("kestrune_server: http://127.0.0.1:%d\ncredentials_file: %s/credentials.yml\n"
                      "log_file: %s/agent.log\nintegrations:\n    docker: %s\n"
                      % (port, self.dir, self.dir, "true" if docker_on else "false"))
        env = {"PATH": tools + ":/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC", "DOCKER_HOST": docker_host}
        self.process = subprocess.Popen([agent, "serve", "--config", os.path.join(self.dir, "config.yml")],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        with open(os.path.join(self.dir, "agent.log"), errors="replace") as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        self.process.wait()
