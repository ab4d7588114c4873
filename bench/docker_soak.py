#!/usr/bin/env python3
"""Service-mode soak against a private Docker daemon (run by bench/docker_soak.sh, as root).

`kestrune-agent serve` with the Docker integration on, against the development server, while
200 containers are each started and stopped ten times over about ten minutes, and the daemon
is restarted twice in between (with containers running, 20 of them with --restart always).
Beside it, the daemon's own client (`docker events`, subscribed again with --since after each
restart) records every event. At the end:
- every state change the daemon recorded must have reached the server as a "docker_status"
  message (same container, event type and second); replays show as duplicates, which are
  harmless;
- the peak resident set size of serve against its idle figure.
Standard library only; everything on this machine (Unix socket and loopback).
"""

import calendar
import collections
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import Serve, dev, engine, status_kib, wait_until

API_ID = "kestrune_soak"
API_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd"
DOCKERD = "/usr/sbin/dockerd"
CLI = "/usr/bin/docker"  # not the docker that may come first on PATH
# The environment can shrink the soak for a quick trial of the script itself.
CONTAINERS = int(os.environ.get("KESTRUNE_SOAK_CONTAINERS", "200"))
ALWAYS = CONTAINERS // 10  # of them with --restart always
ROUNDS = int(os.environ.get("KESTRUNE_SOAK_ROUNDS", "10"))
ROUND_SECONDS = float(os.environ.get("KESTRUNE_SOAK_ROUND_SECONDS", "60"))
# The rounds (from 0) whose running containers meet a daemon restart.
RESTART_AFTER_START_OF = (ROUNDS * 3 // 10, ROUNDS * 7 // 10)
WORKERS = 16
STATUS_ACTIONS = {"start", "stop", "die", "pause", "unpause", "kill", "destroy"}


class Daemon:
    """The private daemon: its own data, exec root and socket, stopped by its PID."""

    def __init__(self, work):
        self.dir = work
        self.sock = os.path.join(work, "s")
        self.host = "unix://" + self.sock
        self.process = None

    def start(self):
        log = open(os.path.join(self.dir, "dockerd.log"), "a")
        self.process = subprocess.Popen(
            [DOCKERD, "--data-root", self.dir + "/data", "--exec-root", self.dir + "/exec", "--host", self.host,
             "--pidfile", self.dir + "/dockerd.pid", "--storage-driver=vfs", "--iptables=false", "--ip6tables=false",
             "--bridge=none", "--log-level=warn", "--shutdown-timeout=1"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)

        def answers():
            try:
                return engine(self.sock, "GET", "/_ping")[0] == 200
            except OSError:
                return False

        wait_until(answers, 90, "dockerd")

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def cli(self, *args, check=True):
        return subprocess.run([CLI, "-H", self.host] + list(args), check=check, capture_output=True, text=True).stdout


class Recorder:
    """`docker events` for the whole soak: subscribed again after each restart, from the new
    daemon's start on (its history begins there)."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.events = []
        self.lock = threading.Lock()
        self.process = None
        self.thread = None

    def start(self, since):
        args = [CLI, "-H", self.daemon.host, "events", "--format", "{{json .}}"]
        if since is not None:
            args += ["--since", "%.9f" % since]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self.read, args=(self.process,), daemon=True)
        self.thread.start()

    def read(self, process):
        for line in process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def stop(self, ended=False):
        """ended: the daemon has gone, so the client ends by itself once it has written all."""
        if self.process is None:
            return
        try:
            self.process.wait(15 if ended else 0.001)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait()
        self.thread.join(5)
        self.process = None


class Sampler:
    """VmRSS of serve twice a second."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_rss = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.peak_rss = max(self.peak_rss, status_kib(self.pid).get("VmRSS", 0))
            except OSError:
                return
            time.sleep(0.5)

    def stop(self):
        self.done.set()
        self.thread.join()


def import_busybox(daemon, work):
    root = os.path.join(work, "busybox-root")
    os.makedirs(root + "/bin")
    shutil.copy("/bin/busybox", root + "/bin/busybox")
    os.symlink("busybox", root + "/bin/sleep")
    subprocess.run(["tar", "-C", root, "-cf", work + "/busybox.tar", "."], check=True)
    daemon.cli("import", work + "/busybox.tar", "local/busybox:1.35")


def run_all(pool, sock, ids, action):
    """POST /containers/<id>/<action> for every container, WORKERS at a time; failures counted."""
    path = "/containers/%s/" + action + ("?t=0" if action == "stop" else "")

    def one(cid):
        try:
            status, _ = engine(sock, "POST", path % cid)
            return status < 300 or status == 304
        except OSError:
            return False

    return sum(1 for ok in pool.map(one, ids) if not ok)


def rfc3339_seconds(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


def main():
    agent = sys.argv[1]
    work = tempfile.mkdtemp(prefix="/tmp/kdks-")  # short: the socket path must fit sun_path
    daemon = Daemon(work)
    recorder = Recorder(daemon)
    server = serve = None
    port_file = os.path.join(work, "port")
    try:
        daemon.start()
        import_busybox(daemon, work)
        ids = []
        for i in range(CONTAINERS):
            args = ["create", "--network", "host", "--name", "soak%d" % i]
            if i < ALWAYS:
                args += ["--restart", "always"]
            ids.append(daemon.cli(*(args + ["local/busybox:1.35", "sleep", "36000"])).strip())

        server = subprocess.Popen([sys.executable, "tools/devserver/devserver.py", "--port", "0", "--port-file",
                                   port_file, "--api-id", API_ID, "--quiet"],
                                  env=dict(os.environ, KESTRUNE_DEV_API_KEY=API_KEY))
        wait_until(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, 10, "the development server")
        port = int(open(port_file).read())
        serve = Serve(agent, work, port, daemon.host, API_ID, API_KEY)
        dev(port, "POST", "/_dev/ws/wait", {"open": 1, "timeout": 60})
        wait_until(lambda: "Starting Docker event monitoring..." in serve.log(), 60, "monitoring")
        time.sleep(10)
        idle = status_kib(serve.process.pid)
        sampler = Sampler(serve.process.pid)

        begin = time.time()
        recorder.start(begin - 1)
        time.sleep(1)
        failures = restarts = 0
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for round_ in range(ROUNDS):
                slot_end = begin + (round_ + 1) * ROUND_SECONDS
                failures += run_all(pool, daemon.sock, ids, "start")
                if round_ in RESTART_AFTER_START_OF:
                    # With the containers running: the daemon stops them on its way down and
                    # starts the restart-policy ones on its way up, before anyone subscribed.
                    daemon.stop()
                    recorder.stop(ended=True)
                    relaunched = time.time()
                    daemon.start()
                    recorder.start(relaunched)
                    restarts += 1
                failures += run_all(pool, daemon.sock, ids, "stop")
                print("  round %d done at %.0f s" % (round_ + 1, time.time() - begin), flush=True)
                if time.time() < slot_end:
                    time.sleep(slot_end - time.time())
        end = time.time()

        # Quiet for a while, so that everything sent has arrived.
        time.sleep(20)
        sampler.stop()
        final = status_kib(serve.process.pid)
        time.sleep(1)
        recorder.stop()

        wanted = collections.Counter()
        for event in recorder.events:
            if event.get("Type") == "container" and event.get("Action") in STATUS_ACTIONS:
                wanted[(event["Actor"]["ID"], "container_" + event["Action"], int(event["time"]))] += 1
        got = collections.Counter()
        for message in dev(port, "GET", "/_dev/ws/state")["messages"]:
            status = json.loads(message["text"])
            got[(status["container_id"], status["event"]["type"], rfc3339_seconds(status["event"]["timestamp"]))] += 1
        missing = wanted - got
        extra = got - wanted
        log = serve.log()

        print("== soak: %d containers (%d with --restart always), %d rounds of start and stop, %d daemon restarts"
              % (CONTAINERS, ALWAYS, ROUNDS, restarts))
        print("  span %.0f s; failed container requests %d" % (end - begin, failures))
        print("  state changes recorded by docker events: %d; status messages at the server: %d"
              % (sum(wanted.values()), sum(got.values())))
        print("  missing at the server: %d; extra (replayed) at the server: %d"
              % (sum(missing.values()), sum(extra.values())))
        for key, count in list(missing.items())[:10]:
            print("    missing: %s %s at %d (x%d)" % (key[0][:12], key[1], key[2], count))
        print("  agent log: %d \"Docker event error\", %d \"Event channel full, dropping event\", "
              "%d \"Skipping undecodable Docker event\"" % (log.count('msg="Docker event error"'),
                                                            log.count('msg="Event channel full, dropping event"'),
                                                            log.count('msg="Skipping undecodable Docker event"')))
        print("  serve memory: idle VmRSS %d KiB, VmHWM %d KiB; during the soak VmRSS at most %d KiB; "
              "at the end VmRSS %d KiB, VmHWM %d KiB" % (idle["VmRSS"], idle["VmHWM"], sampler.peak_rss,
                                                          final["VmRSS"], final["VmHWM"]))
        print("  peak over idle: VmHWM +%d KiB, sampled VmRSS +%d KiB"
              % (final["VmHWM"] - idle["VmHWM"], sampler.peak_rss - idle["VmRSS"]))
        return 0 if not missing else 1
    finally:
        recorder.stop()
        if serve is not None:
            serve.stop()
        if server is not None:
            server.terminate()
            server.wait()
        try:
            if daemon.process is not None:
                daemon.cli("kill", *daemon.cli("ps", "-q").split(), check=False)
        except OSError:
            pass
        daemon.stop()
        # What the daemon leaves mounted under its directories.
        for mount in ("/exec/netns/default", "/data"):
            subprocess.run(["umount", work + mount], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
