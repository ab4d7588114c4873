#!/usr/bin/env python3
"""Service-mode Docker figures (run by bench/docker.sh against its private daemon).

Starts the development server and `kestrune-agent serve` with the Docker integration on, then:
- latency: 100 container state changes (pause, unpause), each timed from the daemon's own
  event time to the "docker_status" message on the server, and to the line of `docker events`
  run beside it; p50 and p99 of both;
- memory: peak RSS (VmHWM) of serve idle with monitoring on, after 1,000 more events, and of
  serve idle with the integration off.
Standard library only; everything on this machine (Unix socket and loopback).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import benchlib
from benchlib import Serve, wait_until
from benchlib import engine as engine_request

API_ID = "kestrune_bench"
API_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd"


def engine(sock, method, path):
    status, body = engine_request(sock, method, path)
    if status >= 300:
        raise RuntimeError("%s %s: %d %s" % (method, path, status, body))
    return body


def dev(port, method, path, body=None):
    return benchlib.dev(port, method, path, body, timeout=30)


def memory_kib(pid):
    """Peak and current resident set size."""
    values = benchlib.status_kib(pid)
    return "peak %d KiB, now %d KiB" % (values.get("VmHWM", 0), values.get("VmRSS", 0))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    agent, docker_cli, docker_host = sys.argv[1], sys.argv[2], sys.argv[3]
    sock = docker_host[len("unix://"):]
    work = tempfile.mkdtemp(prefix="kestrune-bench-")
    port_file = os.path.join(work, "port")
    server = subprocess.Popen([sys.executable, "tools/devserver/devserver.py", "--port", "0", "--port-file", port_file,
                               "--api-id", API_ID, "--quiet"], env=dict(os.environ, KESTRUNE_DEV_API_KEY=API_KEY))
    try:
        wait_until(lambda: os.path.exists(port_file), 10, "the development server", 0.02)
        port = int(open(port_file).read())

        # Baseline: the service with the integration off, idle.
        off = Serve(agent, work, port, docker_host, API_ID, API_KEY, docker_on=False)
        dev(port, "POST", "/_dev/ws/wait", {"open": 1, "timeout": 30})
        time.sleep(3)
        baseline = memory_kib(off.process.pid)
        off.stop()
        dev(port, "POST", "/_dev/reset", {})

        serve = Serve(agent, work, port, docker_host, API_ID, API_KEY)
        dev(port, "POST", "/_dev/ws/wait", {"open": 1, "timeout": 30})
        wait_until(lambda: "Starting Docker event monitoring..." in serve.log(), 30, "monitoring", 0.02)
        time.sleep(3)
        idle = memory_kib(serve.process.pid)

        created = subprocess.run([docker_cli, "-H", docker_host, "run", "-d", "--network", "none", "--name",
                                  "bench-latency", "local/busybox:1.35", "sleep", "36000"],
                                 check=True, capture_output=True, text=True).stdout.strip()
        time.sleep(0.5)
        dev(port, "POST", "/_dev/reset", {})

        cli_lines = {}
        events = subprocess.Popen([docker_cli, "-H", docker_host, "events", "--filter", "container=" + created,
                                   "--format", "{{.Action}} {{.TimeNano}}"], stdout=subprocess.PIPE, text=True)

        def read_cli():
            for line in events.stdout:
                parts = line.split()
                if len(parts) == 2:
                    cli_lines[int(parts[1])] = time.time()

        reader = threading.Thread(target=read_cli, daemon=True)
        reader.start()
        time.sleep(1)

        for i in range(100):
            engine(sock, "POST", "/containers/%s/%s" % (created, "pause" if i % 2 == 0 else "unpause"))
            time.sleep(0.05)
        dev(port, "POST", "/_dev/ws/wait", {"messages": 100, "timeout": 60})
        time.sleep(0.5)
        messages = dev(port, "GET", "/_dev/ws/state")["messages"][:100]
        stamps = sorted(cli_lines)[:100]
        if len(stamps) != 100 or len(messages) != 100:
            raise RuntimeError("got %d CLI lines and %d messages" % (len(stamps), len(messages)))
        agent_ms = [(m["time"] - t / 1e9) * 1000 for m, t in zip(messages, stamps)]
        cli_ms = [(cli_lines[t] - t / 1e9) * 1000 for t in stamps]
        print("  latency, state change to message (100 events): agent p50 %.1f ms, p99 %.1f ms;"
              " docker events p50 %.1f ms, p99 %.1f ms"
              % (percentile(agent_ms, 0.5), percentile(agent_ms, 0.99), percentile(cli_ms, 0.5),
                 percentile(cli_ms, 0.99)))

        changes, paused = 0, False
        while changes < 1000:
            try:
                engine(sock, "POST", "/containers/%s/%s" % (created, "unpause" if paused else "pause"))
                changes += 1
            except RuntimeError:
                # Back-to-back changes can find the daemon's view of the state behind; try
                # the other change.
                pass
            paused = not paused
        dev(port, "POST", "/_dev/ws/wait", {"messages": 1100, "timeout": 120})
        time.sleep(1)
        after = memory_kib(serve.process.pid)
        print("  serve RSS, integration off, idle: %s" % baseline)
        print("  serve RSS, monitoring on, idle (its first report collected Docker): %s" % idle)
        print("  serve RSS, monitoring on, after 1,100 events: %s" % after)
        events.terminate()
        serve.stop()
        subprocess.run([docker_cli, "-H", docker_host, "rm", "-f", "bench-latency"], capture_output=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
