#!/usr/bin/python3
"""A stand-in for the orchestrator service in launch and client tests.

Listens on 127.0.0.1 at --port, answers GET /health with {"status": "ok"},
POST /stop/<name> with --stop-status (200 unless given), anything else 404.
In its working folder it writes "orchestrator.pid", "argv.json" (its
arguments), one JSON line per request to "requests.jsonl" and one per
accepted connection, {"peer": [host, port]}, to "connections.jsonl".
"""
import argparse
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--models-dir", default="")
parser.add_argument("--llm-port", type=int, default=0)
parser.add_argument("--comfyui-port", type=int, default=0)
parser.add_argument("--stop-status", type=int, default=200)
args, _unknown = parser.parse_known_args()

with open("argv.json", "w", encoding="utf-8") as f:
    json.dump(sys.argv[1:], f)
with open("orchestrator.pid", "w", encoding="utf-8") as f:
    f.write(str(os.getpid()))


class Handler(BaseHTTPRequestHandler):
    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with open("requests.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

    def _answer(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._record()
        if self.path == "/health":
            self._answer(200, {"status": "ok"})
        else:
            self._answer(404, {"detail": "Not Found"})

    def do_POST(self):
        self._record()
        if self.path.startswith("/stop/"):
            self._answer(args.stop_status, {"stopped": self.path[len("/stop/"):]})
        else:
            self._answer(404, {"detail": "Not Found"})

    def log_message(self, fmt, *a):
        print(fmt % a, flush=True)


class Server(ThreadingHTTPServer):
    def verify_request(self, request, client_address):
        with open("connections.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps({"peer": list(client_address)}) + "\n")
        return True


server = Server(("127.0.0.1", args.port), Handler)
print(f"fake orchestrator listening on {args.port}", flush=True)
server.serve_forever()
