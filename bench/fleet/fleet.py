#!/usr/bin/env python3
"""Fleet benchmark: what a fleet of `kestrune-agent serve` agents does to its server, for one or
two builds side by side (run as root, through bench/fleet/fleet.sh).

Each agent runs in mount, PID and UTS namespaces of its own, with an overlay over /etc (its
configuration, credentials and log in /etc/kestrune, its own API ID), a tmpfs over /run (with
/run/systemd/system, so that it takes the host for a systemd one) and fake package tools and
systemctl first on PATH that append each run to a file of the agent's. Every agent of a
scenario reports to one recording server on loopback (bench/fleet/fleet_server.py), which
records each request with its time and API ID, and which the scenarios kill and start again,
make slow or refuse with 503/429 and Retry-After, and use to push control messages to chosen
agents. Each scenario of each build has a server and agents of its own; scenarios run side by
side as long as the agents in flight stay within --max-agents.

Scenarios (all by default; --scenario NAME picks, and may be repeated):
  reconnect      N agents connected; the server killed and started again 30 s later: the
                 spread of the reconnections and the most in any one second. Then, at least
                 70 s after the last of them, a 5 s outage: the median reconnection delay after
                 the server is back.
  spread         N agents started together with a 60 s interval: the spread of their first
                 timed reports; one "settings_update" of the same interval to all 90 s after
                 the start (whose next report moved); then one to 2 minutes, and the spread of
                 the first reports after it.
  report-flood   one agent, 100 "report_now" one every 0.1 s: reports posted, index refreshes.
  update-flood   one agent, 100 "update_agent" one every 0.1 s, from 60 s after its start-up
                 version check: version requests.
  toggle-flood   one agent, 100 "integration_toggle" of docker one every 0.1 s, ending on "on":
                 the configuration's state and the restarts asked of systemctl.
  retry-report   one agent, reports answered 503 with Retry-After: 120 and a "report_now"
                 every 10 s: report requests in the 120 s after the first 503.
  retry-upgrade  one agent, its channel dropped and its upgrades answered 429 with
                 Retry-After: 60: upgrade attempts in the 60 s after the first refusal.
  slow-report    one agent, reports answered after 10 s, 30 "report_now" at once: channel
                 disconnects and reports posted in the 150 s after.
Spreads are from the 1st to the 99th percentile. Standard library only.
"""

import argparse
import fcntl
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import dev  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd"
PREFIX = "fleet-"
WS = "/api/v1/agents/ws"
REPORT = "/api/v1/hosts/update"
VERSION = "/api/v1/hosts/agent/version"

# Every process the benchmark started, so that an interrupted run leaves none behind.
LIVE = set()
LIVE_LOCK = threading.Lock()


def spawn(args, log, **kwargs):
    with open(log, "ab") as out:
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out, **kwargs)
    with LIVE_LOCK:
        LIVE.add(process)
    return process


def end(process, grace=5):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    with LIVE_LOCK:
        LIVE.discard(process)


def kill(process):
    process.kill()
    process.wait()
    with LIVE_LOCK:
        LIVE.discard(process)


def percentile(values, p):
    """Linear interpolation between the closest ranks."""
    values = sorted(values)
    if not values:
        return None
    k = (len(values) - 1) * p / 100
    low = int(k)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (k - low)


def spread(values):
    """From the 1st to the 99th percentile."""
    return percentile(values, 99) - percentile(values, 1) if values else None


def most_in_window(times, width=1.0):
    """The most of the times inside any window [t, t + width)."""
    times = sorted(times)
    most, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] >= width:
            first += 1
        most = max(most, last - first + 1)
    return most


class Records:
    """The recording server's file, read on as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.entries = []
        self.partial = b""

    def read(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as source:
                source.seek(self.offset)
                data = source.read()
            self.offset += len(data)
            lines = (self.partial + data).split(b"\n")
            self.partial = lines.pop()
            self.entries.extend(json.loads(line) for line in lines if line)
        return self.entries

    def requests(self, path, since=0.0, until=float("inf"), api_id=None, status=None):
        """Requests whose path ends with path, arrived in [since, until)."""
        return [e for e in self.read() if "p" in e and e["p"].endswith(path) and since <= e["t"] < until
                and (api_id is None or e["id"] == api_id) and (status is None or e["s"] == status)]

    def closes(self, since=0.0, until=float("inf"), api_id=None):
        return [e for e in self.read() if e.get("ev") == "closed" and since <= e["t"] < until
                and (api_id is None or e["id"] == api_id)]

    def first_per_agent(self, path, since, status=None):
        """{API ID: the arrival time of its first such request at or after since}."""
        first = {}
        for e in self.requests(path, since, status=status):
            first.setdefault(e["id"], e["t"])
        return first


class Server:
    def __init__(self, work, interval_minutes):
        self.work = work
        self.interval = interval_minutes
        self.port = 0
        self.process = None
        self.records = Records(os.path.join(work, "record.jsonl"))

    def start(self):
        port_file = os.path.join(self.work, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        env = dict(os.environ, KESTRUNE_DEV_API_KEY=API_KEY)
        for _ in range(50):  # the port of a killed server can take a moment to be free
            self.process = spawn([sys.executable, os.path.join(HERE, "fleet_server.py"), "--port", str(self.port),
                                  "--port-file", port_file, "--record", self.records.path, "--id-prefix", PREFIX,
                                  "--update-interval", str(self.interval)],
                                 os.path.join(self.work, "server.log"), env=env)
            while self.process.poll() is None and not os.path.exists(port_file):
                time.sleep(0.01)
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read())
                self.started = time.time()
                return
            time.sleep(0.1)
        raise RuntimeError("the recording server did not start")

    def kill(self):
        kill(self.process)

    def stop(self):
        end(self.process)

    def hook(self, method, path, body=None, timeout=60):
        return dev(self.port, method, path, body, timeout)

    def push(self, message, to=None, repeat=1):
        body = {"text": json.dumps(message), "repeat": repeat}
        if to is not None:
            body["to"] = to
        return self.hook("POST", "/_dev/ws/push", body)["sent"]

    def fault(self, **settings):
        self.hook("POST", "/_dev/fault", settings)

    def wait_open(self, n, timeout):
        request = {"open": n, "timeout": timeout}
        try:
            return self.hook("POST", "/_dev/ws/wait", request, timeout + 10)["met"]
        except OSError:  # 408 when the time ran out
            return False


FAKE_APT = '#!/bin/sh\necho "$(date +%%s.%%N) apt $*" >> %(dir)s/tools.log\nexit 0\n'
FAKE_DPKG_QUERY = '#!/bin/sh\nprintf "bash 5.2.15-2\\nlibc6 2.36-9\\n"\n'
FAKE_SYSTEMCTL = ('#!/bin/sh\necho "$(date +%%s.%%N) systemctl $*" >> %(dir)s/tools.log\n'
                  '[ "$1" = is-active ] && echo active\nexit 0\n')
# Inside the agent's new namespaces: its /etc and /run, then, once the gate file (if any) can be
# locked shared, serve (not exec'd: sh stays the namespace's first process, whose end ends the
# agent too).
NAMESPACE_SCRIPT = '''set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/overlay-work" /etc
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system
hostname "$3"
: > "$1/ready"
[ -z "$4" ] || flock -s "$4" true
PATH="$1/bin:/usr/sbin:/usr/bin:/sbin:/bin" TZ=UTC "$2" serve
'''


class Agent:
    def __init__(self, work, index, executable, port, docker=False):
        self.id = "%s%04d" % (PREFIX, index)
        self.dir = os.path.join(work, self.id)
        self.executable = executable
        self.process = None
        etc = os.path.join(self.dir, "upper", "kestrune")
        for sub in (etc, os.path.join(self.dir, "overlay-work"), os.path.join(self.dir, "bin")):
            os.makedirs(sub)
        # Opaque: nothing of the host's own /etc/kestrune shows through.
        os.setxattr(etc, "trusted.overlay.opaque", b"y")
        with open(os.path.join(etc, "config.yml"), "w") as out:
            out.write("kestrune_server: http://127.0.0.1:%d\nintegrations:\n    docker: %s\n"
                      % (port, "true" if docker else "false"))
        with open(os.open(os.path.join(etc, "credentials.yml"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("api_id: %s\napi_key: %s\n" % (self.id, API_KEY))
        with open(os.path.join(self.dir, "upper", "machine-id"), "w") as out:
            out.write(hashlib.md5(self.dir.encode()).hexdigest() + "\n")
        for name, text in (("apt", FAKE_APT), ("dpkg-query", FAKE_DPKG_QUERY), ("systemctl", FAKE_SYSTEMCTL)):
            path = os.path.join(self.dir, "bin", name)
            with open(path, "w") as out:
                out.write(text % {"dir": self.dir} if "%(dir)s" in text else text)
            os.chmod(path, 0o755)

    def start(self, gate=""):
        self.process = spawn(["unshare", "--mount", "--pid", "--uts", "--fork", "--mount-proc", "--kill-child", "--",
                              "sh", "-c", NAMESPACE_SCRIPT, "sh", self.dir, self.executable, self.id, gate],
                             os.path.join(self.dir, "output.log"),
                             env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})

    def stop(self):
        # unshare ignores SIGTERM while it waits; its end kills the namespace's first process
        # (--kill-child), and with it the agent.
        if self.process is not None:
            kill(self.process)

    def tool_runs(self, words, since=0.0):
        """Times of the fake tools' runs whose words begin with words, at or after since."""
        try:
            with open(os.path.join(self.dir, "tools.log")) as log:
                lines = [line.split() for line in log]
        except FileNotFoundError:
            return []
        return [float(f[0]) for f in lines if f[1:1 + len(words)] == words and float(f[0]) >= since]

    def docker_setting(self):
        with open(os.path.join(self.dir, "upper", "kestrune", "config.yml")) as config:
            text = config.read()
        return "on" if "docker: true" in text else "off" if "docker: false" in text else "absent"


class Job:
    """One scenario for one build: its own directory, server and agents."""

    def __init__(self, scenario, column, executable, n, work):
        self.scenario = scenario
        self.column = column
        self.executable = executable
        self.n = n
        self.work = os.path.join(work, "%s-%s" % (column, scenario.name))
        self.server = None
        self.agents = []
        self.results = {}
        self.error = None

    def log(self, text):
        sys.stderr.write("%s [%s %s] %s\n" % (time.strftime("%H:%M:%S"), self.column, self.scenario.name, text))
        sys.stderr.flush()

    def run(self):
        os.makedirs(self.work)
        try:
            self.scenario.run(self)
        except Exception as error:  # a scenario's failure leaves its figures blank, not the run
            self.error = "%s: %s" % (type(error).__name__, error)
            self.log("failed: " + self.error)
            traceback.print_exc()
        finally:
            for agent in self.agents:
                agent.stop()
            if self.server is not None and self.server.process is not None:
                self.server.stop()
        self.log("done")

    # Helpers of the scenarios.
    def start_server(self, interval_minutes=60):
        self.server = Server(self.work, interval_minutes)
        self.server.start()
        return self.server

    def start_agents(self, n, docker=False):
        """n more agents, started at once: each waits, its namespaces made, until all are ready.
        Returns them once all are connected; self.released is when they were let go."""
        agents = [Agent(self.work, len(self.agents) + i + 1, self.executable, self.server.port, docker)
                  for i in range(n)]
        self.agents += agents
        gate = os.path.join(self.work, "gate-%d" % len(self.agents))
        with open(gate, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for agent in agents:
                agent.start(gate)
            until = time.time() + 60
            while not all(os.path.exists(os.path.join(a.dir, "ready")) for a in agents):
                if time.time() > until or any(a.process.poll() is not None for a in agents):
                    raise RuntimeError("not every agent could set up its namespaces")
                time.sleep(0.05)
            time.sleep(0.2)  # from "ready" to the lock
            self.released = time.time()
        if not self.server.wait_open(len(self.agents), 60 + n // 4):
            raise RuntimeError("not every agent connected")
        return agents

    def settled_agent(self):
        """A server and one agent, once its start-up report's version check (about 5 s after the
        report) has been made."""
        self.start_server()
        agent, = self.start_agents(1)
        until = time.time() + 30
        while not self.server.records.requests(VERSION, api_id=agent.id) and time.time() < until:
            time.sleep(0.2)
        time.sleep(1)
        return self.server, agent

    def until_quiet(self, times, quiet=15, longest=300):
        """From now, waits until times() has had nothing new for quiet seconds (at most longest)."""
        start = time.time()
        while time.time() < start + longest:
            if time.time() - max(times() + [start]) >= quiet:
                return
            time.sleep(0.5)

    def wait_each(self, first, ids, timeout):
        """Polls first() ({API ID: time}) until it holds every ID of ids, or timeout seconds."""
        until = time.time() + timeout
        while True:
            got = first()
            if all(i in got for i in ids) or time.time() >= until:
                return {i: t for i, t in got.items() if i in ids}
            time.sleep(0.5)


class Scenario:
    name = ""
    fleet = False  # N agents; otherwise one

    def agents(self, n):
        return n if self.fleet else 1


class Reconnect(Scenario):
    name = "reconnect"
    fleet = True

    def run(self, job):
        server = job.start_server()
        agents = job.start_agents(job.n)
        ids = [a.id for a in agents]
        time.sleep(10)  # past the start-up reports
        job.log("all %d connected; killing the server for 30 s" % len(ids))
        server.kill()
        time.sleep(30)
        server.start()
        back = server.started
        got = job.wait_each(lambda: server.records.first_per_agent(WS, back, status=101), ids, 150)
        times = list(got.values())
        job.results["restart_spread"] = spread(times)
        job.results["restart_window"] = most_in_window(times)
        job.results["restart_back"] = "%d/%d" % (len(got), len(ids))
        job.log("%d reconnected, spread %.1f s" % (len(got), job.results["restart_spread"] or 0))
        # At least 70 s of stable connection for every agent, then a short outage.
        stable_from = max(times) if times else time.time()
        time.sleep(max(0.0, stable_from + 75 - time.time()))
        server.kill()
        time.sleep(5)
        server.start()
        back = server.started
        got = job.wait_each(lambda: server.records.first_per_agent(WS, back, status=101), ids, 90)
        delays = [t - back for t in got.values()] + [90.0] * (len(ids) - len(got))
        job.results["outage_median"] = statistics.median(delays)


class Spread(Scenario):
    name = "spread"
    fleet = True

    def run(self, job):
        server = job.start_server(interval_minutes=1)
        agents = job.start_agents(job.n)
        started = job.released
        ids = [a.id for a in agents]
        records = server.records
        firsts = records.first_per_agent("/api/v1/settings/update-interval", started)
        job.results["spread_started"] = max(firsts.values()) - min(firsts.values()) if firsts else None

        def nth_report(n, since):
            """{API ID: the time of its nth report at or after since}."""
            seen, nth = {}, {}
            for e in records.requests(REPORT, since, status=200):
                seen[e["id"]] = seen.get(e["id"], 0) + 1
                if seen[e["id"]] == n:
                    nth[e["id"]] = e["t"]
            return nth

        # The start-up report is the first; the first timed one the second.
        timed = job.wait_each(lambda: nth_report(2, started), ids, 150)
        job.results["spread_first"] = 100 * spread(list(timed.values())) / 60 if timed else None
        job.log("first timed reports of %d agents" % len(timed))

        # The same interval again, 90 s after the start: the next report should stay where it was.
        time.sleep(max(0.0, started + 90 - time.time()))
        pushed = time.time()
        last = {}
        for e in records.requests(REPORT, started, pushed, status=200):
            last[e["id"]] = e["t"]
        server.push({"type": "settings_update", "update_interval": 1})
        following = job.wait_each(lambda: records.first_per_agent(REPORT, pushed, status=200), ids, 100)
        shifts = [abs(following[i] - (last[i] + 60)) for i in following if i in last]
        job.results["same_moved"] = "%d/%d" % (sum(1 for s in shifts if s > 10), len(shifts))
        job.results["same_shift"] = statistics.median(shifts) if shifts else None

        # A new interval: the first reports after it should spread over it.
        pushed = time.time()
        server.push({"type": "settings_update", "update_interval": 2})
        following = job.wait_each(lambda: records.first_per_agent(REPORT, pushed, status=200), ids, 150)
        job.results["spread_after"] = 100 * spread(list(following.values())) / 120 if following else None


def push_over(server, agent, messages, seconds):
    """Pushes the messages to the agent evenly over the seconds."""
    start = time.time()
    for i, message in enumerate(messages):
        time.sleep(max(0.0, start + i * seconds / len(messages) - time.time()))
        server.push(message, to=[agent.id])


class Flood(Scenario):
    """One agent, settled after its start-up and rest seconds more; the messages pushed to it
    over 10 s; then, once watch() has had nothing new for 15 s, figures() are its results. Both
    take the job, the agent and the time the flood began."""

    def __init__(self, name, messages, watch, figures, rest=0):
        self.name = name
        self.messages = messages
        self.watch = watch
        self.figures = figures
        self.rest = rest

    def run(self, job):
        server, agent = job.settled_agent()
        time.sleep(self.rest)
        since = time.time()
        push_over(server, agent, self.messages, 10)
        job.until_quiet(lambda: self.watch(job, agent, since))
        job.results.update(self.figures(job, agent, since))


def arrivals(path):
    return lambda job, agent, since: [e["t"] for e in job.server.records.requests(path, since)]


FLOODS = [
    Flood("report-flood", [{"type": "report_now"}] * 100, arrivals(REPORT),
          lambda job, agent, since: {"flood_reports": len(job.server.records.requests(REPORT, since)),
                                     "flood_refreshes": len(agent.tool_runs(["apt", "update"], since))}),
    Flood("update-flood", [{"type": "update_agent"}] * 100, arrivals(VERSION),
          lambda job, agent, since: {"flood_versions": len(job.server.records.requests(VERSION, since))},
          rest=60),  # past the start-up check, which a recent answer would stand for
    Flood("toggle-flood", [{"type": "integration_toggle", "integration": "docker", "enabled": i % 2 == 1}
                           for i in range(100)],
          lambda job, agent, since: agent.tool_runs(["systemctl"], since),
          lambda job, agent, since: {"toggle_state": agent.docker_setting(),
                                     "toggle_restarts": len(agent.tool_runs(["systemctl", "restart"], since))}),
]


class RetryAfter(Scenario):
    """One agent, settled; the fault set on the endpoint and trigger() called: the requests to
    it in the wait that the first refusal asked for, with trigger() called again every 10 s of
    it when again is set (a report needs a reason to be sent; the channel reconnects alone)."""

    def __init__(self, name, path, fault, trigger, again, figure):
        self.name = name
        self.path = path
        self.fault = fault
        self.trigger = trigger
        self.again = again
        self.figure = figure

    def run(self, job):
        server, agent = job.settled_agent()
        since = time.time()
        server.fault(**self.fault)
        self.trigger(server, agent)
        until = time.time() + 90
        while not server.records.requests(self.path, since, status=self.fault["status"]) and time.time() < until:
            time.sleep(0.2)
        refused = server.records.requests(self.path, since, status=self.fault["status"])
        if not refused:
            raise RuntimeError("no request came to be refused")
        first, wait = refused[0]["t"], self.fault["retryAfter"]
        while time.time() < first + wait:
            if self.again:
                self.trigger(server, agent)
            time.sleep(min(10.0, max(0.0, first + wait - time.time())))
        job.results[self.figure] = len(server.records.requests(self.path, first + 0.001, first + wait))
        server.fault()


RETRIES = [
    RetryAfter("retry-report", REPORT, {"path": "hosts/update", "status": 503, "body": "busy", "retryAfter": 120},
               lambda server, agent: server.push({"type": "report_now"}, to=[agent.id]), True, "retry_report"),
    RetryAfter("retry-upgrade", WS, {"path": "agents/ws", "status": 429, "body": "busy", "retryAfter": 60},
               lambda server, agent: server.hook("POST", "/_dev/ws/drop", {"mode": "close"}), False, "retry_upgrade"),
]


class SlowReport(Scenario):
    name = "slow-report"

    def run(self, job):
        server, agent = job.settled_agent()
        server.fault(path="hosts/update", delay=10)
        since = time.time()
        server.push({"type": "report_now"}, to=[agent.id], repeat=30)
        time.sleep(150)
        job.results["slow_disconnects"] = len(server.records.closes(since, since + 150, agent.id))
        job.results["slow_reports"] = len(server.records.requests(REPORT, since, since + 150))
        server.fault()


SCENARIOS = [Reconnect(), Spread()] + FLOODS + RETRIES + [SlowReport()]

# (key, scenario, figure, target, format); the format takes the value.
FIGURES = [
    ("restart_spread", "reconnect", "server back after 30 s down: reconnections p1-p99 (s)", ">= 20", "%.1f"),
    ("restart_window", "reconnect", "server back after 30 s down: most reconnections in 1 s", "<= N/10", "%d"),
    ("restart_back", "reconnect", "server back after 30 s down: agents back within 150 s", "N/N", "%s"),
    ("outage_median", "reconnect", "5 s outage after >= 70 s up: median reconnection after (s)", "<= 5", "%.1f"),
    ("spread_started", "spread", "fleet let go at once: first requests within (s)", "<= 1", "%.2f"),
    ("spread_first", "spread", "first timed reports p1-p99 (% of 60 s)", ">= 80", "%.0f%%"),
    ("same_moved", "spread", "same-interval settings_update: next reports moved > 10 s", "0/N", "%s"),
    ("same_shift", "spread", "same-interval settings_update: median shift of next report (s)", "~0", "%.1f"),
    ("spread_after", "spread", "settings_update to 2 min: first reports p1-p99 (% of 120 s)", ">= 80", "%.0f%%"),
    ("flood_reports", "report-flood", "100 report_now, one per 0.1 s: reports posted", "<= 2", "%d"),
    ("flood_refreshes", "report-flood", "100 report_now, one per 0.1 s: index refreshes (apt update)", "<= 1", "%d"),
    ("flood_versions", "update-flood", "100 update_agent, one per 0.1 s: version requests", "<= 2", "%d"),
    ("toggle_state", "toggle-flood", "100 integration_toggle, one per 0.1 s, ending on: docker", "on", "%s"),
    ("toggle_restarts", "toggle-flood", "100 integration_toggle, one per 0.1 s: systemctl restarts", "<= 2", "%d"),
    ("retry_report", "retry-report", "report 503 + Retry-After 120: report requests in 120 s", "0", "%d"),
    ("retry_upgrade", "retry-upgrade", "upgrade 429 + Retry-After 60: upgrade attempts in 60 s", "0", "%d"),
    ("slow_disconnects", "slow-report", "report answered in 10 s, 30 report_now: disconnects in 150 s", "0", "%d"),
    ("slow_reports", "slow-report", "report answered in 10 s, 30 report_now: reports in 150 s", "<= 2", "%d"),
]


def executable_of(argument):
    """The agent executable named by a path: the file itself, or a build tree or checkout
    holding one."""
    for candidate in (argument, os.path.join(argument, "cmd", "kestrune-agent", "kestrune-agent"),
                      os.path.join(argument, "build", "default", "cmd", "kestrune-agent", "kestrune-agent")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    raise SystemExit("no kestrune-agent executable at or below " + argument)


def table(jobs, columns, n):
    done = {(j.column, j.scenario.name): j for j in jobs}
    rows = [["figure"] + [c for c, _ in columns] + ["target"]]
    for key, scenario, figure, target, form in FIGURES:
        cells = []
        for column, _ in columns:
            job = done.get((column, scenario))
            if job is None:
                break
            value = job.results.get(key)
            cells.append("failed" if job.error and value is None else "-" if value is None else form % value)
        if len(cells) == len(columns):
            rows.append([figure] + cells + [target.replace("N/10", str(max(1, n // 10))).replace("N", str(n))
                                            if scenario in ("reconnect", "spread") else target])
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for i, row in enumerate(rows):
        lines.append(" | ".join(cell.ljust(w) if c == 0 else cell.rjust(w)
                                for c, (cell, w) in enumerate(zip(row, widths))).rstrip())
        if i == 0:
            lines.append("-+-".join("-" * w for w in widths))
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    parser.add_argument("builds", nargs="+", metavar="BUILD",
                        help="agent executable, build tree or checkout (one or two: A and B)")
    parser.add_argument("--n", type=int, default=200, help="agents of the fleet scenarios (default 200, at most 500)")
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS],
                        help="run only this scenario (repeatable)")
    parser.add_argument("--max-agents", type=int, default=500, help="agents in flight at once (default 500)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (records, agents' logs)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)
    if len(args.builds) > 2:
        parser.error("one or two builds")
    if not 1 <= args.n <= 500:
        parser.error("--n is 1 to 500")
    if os.geteuid() != 0:
        raise SystemExit("fleet: run as root (namespaces and overlays)")

    work = tempfile.mkdtemp(prefix="kestrune-fleet-bench.")
    columns = []
    for column, build in zip("AB", args.builds):
        # A copy: a build tree may be rebuilt while the benchmark runs.
        copy = os.path.join(work, "kestrune-agent-" + column)
        shutil.copy2(executable_of(build), copy)
        columns.append((column, copy))
        print("%s: %s (sha256 %s)" % (column, executable_of(build),
                                      hashlib.sha256(open(copy, "rb").read()).hexdigest()[:12]))
    chosen = [s for s in SCENARIOS if not args.scenario or s.name in args.scenario]
    # Fleets first, both builds of one scenario side by side; the one-agent scenarios beside them.
    order = [s for s in chosen if s.fleet][:1] + [s for s in chosen if not s.fleet] + [s for s in chosen if s.fleet][1:]
    jobs = [Job(s, column, copy, args.n, work) for s in order for column, copy in columns]

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    started = time.time()
    running = []
    try:
        pending = list(jobs)
        while pending or running:
            running = [(job, thread) for job, thread in running if thread.is_alive()]
            in_flight = sum(job.scenario.agents(job.n) for job, _ in running)
            while pending and (not running or in_flight + pending[0].scenario.agents(args.n) <= args.max_agents):
                job = pending.pop(0)
                thread = threading.Thread(target=job.run, daemon=True)
                thread.start()
                running.append((job, thread))
                in_flight += job.scenario.agents(args.n)
            time.sleep(0.5)
    except KeyboardInterrupt:
        sys.stderr.write("interrupted; stopping every agent and server\n")
        with LIVE_LOCK:
            processes = list(LIVE)
        for process in processes:
            process.kill()
        raise SystemExit(130)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("N = %d, %.1f minutes" % (args.n, (time.time() - started) / 60))
    print(table(jobs, columns, args.n))
    if args.keep:
        print("work directory kept: " + work)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"n": args.n, "builds": dict(columns), "results": [
                {"column": j.column, "scenario": j.scenario.name, "error": j.error, "figures": j.results}
                for j in jobs]}, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
