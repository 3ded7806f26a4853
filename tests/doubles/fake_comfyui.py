#!/usr/bin/python3
"""A stand-in for ComfyUI's HTTP interface in tests: GET /system_stats.

Serves 127.0.0.1 at --port (0: a free port, written to --port-file once it
listens). --mode: "ok" (200 with the statistics, the default), "error" (500)
or "hang" (accepts and never answers); --stats-failures N answers the first N
/system_stats requests with 503, as a ComfyUI that is still loading. Every
request is appended to --log as one JSON line: {"method","path"}.
"""
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_fake import send_json, serve

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--port-file")
parser.add_argument("--mode", default="ok", choices=["ok", "error", "hang"])
parser.add_argument("--log")
parser.add_argument("--stats-failures", type=int, default=0)
args, _unknown = parser.parse_known_args()

lock = threading.Lock()
stats_failures_left = [args.stats_failures]


def still_loading():
    with lock:
        if stats_failures_left[0] <= 0:
            return False
        stats_failures_left[0] -= 1
        return True

STATS = {
    "system": {"os": "posix", "python_version": "3.11", "embedded_python": False},
    "devices": [{"name": "cuda:0", "type": "cuda", "index": 0, "vram_total": 1, "vram_free": 1}],
}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if args.log:
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
        if args.mode == "hang":
            time.sleep(3600)
            return
        status, payload = (200, STATS) if self.path == "/system_stats" else (404, {"error": "not found"})
        if args.mode == "error":
            status, payload = 500, {"error": "internal"}
        elif self.path == "/system_stats" and still_loading():
            status, payload = 503, {"error": "loading"}
        send_json(self, status, payload)

    def log_message(self, fmt, *a):
        pass


serve(Handler, "127.0.0.1", args.port, args.port_file)
