#!/usr/bin/env python3
"""The recording server of the fleet benchmark: the development server (tools/devserver) taking
every API ID that begins with a prefix, so that each agent of a fleet has its own, with a
listen queue deep enough for a whole fleet reconnecting at once, and a record file that keeps
what each agent asked and when.

The record file gets one JSON line per answered API request (its upgrade to the control
channel included), written as the answer goes out:
  {"t": arrival, "at": answer, "id": API ID, "m": method, "p": path without query, "s": status}
one line {"t", "id", "ev": "closed", "opened"} when an upgraded connection ends, and one line
{"t", "ev": "start", "pid"} when the server starts. The file is opened for appending, each line
written whole by one system call, so the server can be killed at any moment and started again
on the same port and file: the record goes on across restarts.

Faults (slow answers, 503 or 429 with Retry-After), pushes to chosen agents and the other test
hooks are the development server's. Standard library only.
"""

import argparse
import json
import os
import sys
import threading
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devserver"))
import devserver  # noqa: E402


class FleetHandler(devserver.Handler):
    def credentials_valid(self):
        key_valid, _ = super().credentials_valid()
        api_id = self.headers.get("X-API-ID") or ""
        return key_valid, len(api_id) > len(self.server.prefix) and api_id.startswith(self.server.prefix)

    def dispatch(self):
        self.arrived = time.time()
        super().dispatch()

    def send_response(self, code, message=None):
        super().send_response(code, message)
        # A request refused while it is parsed has no path or header fields yet.
        path = urlsplit(getattr(self, "path", "") or "").path
        if path.startswith("/_dev/"):
            return
        self.upgraded = code == 101
        headers = getattr(self, "headers", None)
        self.server.record({"t": getattr(self, "arrived", time.time()), "at": time.time(),
                            "id": headers.get("X-API-ID") if headers else None, "m": self.command, "p": path,
                            "s": code})

    def websocket(self, request, key_valid):
        self.upgraded = False
        super().websocket(request, key_valid)  # serves an upgraded connection until it ends
        if self.upgraded:
            self.server.record({"t": time.time(), "id": self.headers.get("X-API-ID"), "ev": "closed",
                                "opened": self.arrived})


class FleetServer(devserver.DevServer):
    request_queue_size = 4096  # a whole fleet may knock within a few milliseconds

    def __init__(self, args, prefix, record_path):
        super().__init__(args, FleetHandler)
        self.prefix = prefix
        self.record_fd = os.open(record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.record_lock = threading.Lock()
        self.record({"t": time.time(), "ev": "start", "pid": os.getpid()})

    def record(self, entry):
        line = (json.dumps(entry, separators=(",", ":")) + "\n").encode()
        with self.record_lock:
            os.write(self.record_fd, line)


def main(argv):
    parser = argparse.ArgumentParser(description="Recording server of the fleet benchmark")
    parser.add_argument("--port", type=int, default=0, help="loopback port; 0 picks a free one")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--record", required=True, help="JSON lines of every request, appended")
    parser.add_argument("--id-prefix", default="fleet-", help="the API IDs taken begin with this")
    parser.add_argument("--update-interval", type=int, default=60, help="minutes answered to the interval query")
    args = parser.parse_args(argv)
    # The development server's own settings: API key from KESTRUNE_DEV_API_KEY, loopback only.
    dev_args = devserver.parse_args(["--host", "127.0.0.1", "--port", str(args.port), "--api-id", args.id_prefix,
                                     "--update-interval", str(args.update_interval), "--quiet"])
    server = FleetServer(dev_args, args.id_prefix, args.record)
    return devserver.run_server(server, args.port_file, "fleet server listening on http://127.0.0.1:%d")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
