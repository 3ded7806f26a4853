"""Runs the real orchestrator service against fake model servers.

The fake home holds a fake llama-server, a fake ComfyUI (main.py run by a
fake venv python) and a bin folder that is the service's whole PATH, so a
fake nvidia-smi there is the only one it can find. Every fake appends one
JSON line per run to $HOME/fake-runs.jsonl (argv, pid, cwd, models folder).
"""

import http.client
import json
import os
import signal
import socket
import stat
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

PYTHON = "/usr/bin/python3"
SERVICE = Path(__file__).resolve().parents[2] / "resources" / "orchestrator.py"

# What a fake chat server does is chosen by the content of the model file it
# is given: "run" (serve until signalled), "exit" (fail at once) or
# "ignore-term" (carry on after SIGTERM). The stubborn one records every
# signal it can catch in $HOME/fake-signals.jsonl and carries on, so the only
# way it ends is a signal it cannot catch: SIGKILL.
FAKE_LLAMA_SERVER = r'''#!/usr/bin/python3 -S
import json, os, signal, sys, time
args = sys.argv[1:]
with open(args[args.index("--model") + 1]) as f:
    mode = f.read().strip()
def record_and_carry_on(signum, frame):
    with open(os.path.join(os.environ["HOME"], "fake-signals.jsonl"), "a") as log:
        log.write(json.dumps({"pid": os.getpid(), "signal": signal.Signals(signum).name}) + "\n")
if mode == "ignore-term":
    for caught in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(caught, record_and_carry_on)
with open(os.path.join(os.environ["HOME"], "fake-runs.jsonl"), "a") as runs:
    runs.write(json.dumps({"kind": "llm", "argv": args, "pid": os.getpid(), "cwd": os.getcwd(),
                           "api_key": os.environ.get("LLAMA_API_KEY")}) + "\n")
print("llama-server fake: model mode " + mode, flush=True)
print("llama-server fake: stderr line", file=sys.stderr, flush=True)
if mode == "exit":
    sys.exit(1)
print("llama-server fake: ready", flush=True)
while True:
    time.sleep(3600)
'''

FAKE_COMFYUI_MAIN = r'''import json, os, sys, time
with open(os.path.join(os.environ["HOME"], "fake-runs.jsonl"), "a") as runs:
    runs.write(json.dumps({
        "kind": "comfyui", "argv": sys.argv, "pid": os.getpid(), "cwd": os.getcwd(),
        "models_dir": os.environ.get("TOLVANGER_MODELS_DIR"),
    }) + "\n")
print("comfyui fake: ready", flush=True)
while True:
    time.sleep(3600)
'''

# The venv's python: hands main.py and its options to the real interpreter in
# the same process, so the pid the service reports is the fake's.
FAKE_VENV_PYTHON = '#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n'

EXPECTED_SMI_ARGS = ["--query-gpu=name,memory.used,memory.total", "--format=csv,noheader,nounits"]

FAKE_NVIDIA_SMI = r'''#!/usr/bin/python3 -S
import os, sys, time
mode = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "nvidia-smi.mode")).read().strip()
if sys.argv[1:] != %r:
    sys.exit(2)
line = "NVIDIA GeForce RTX 4070, 1234, 12282"
if mode == "one":
    print(line)
elif mode == "padded":
    print("\n  " + line + "  \n")
elif mode == "two":
    print(line)
    print(line)
elif mode == "fail":
    print(line)
    sys.exit(9)
elif mode == "not-a-number":
    print("NVIDIA GeForce RTX 4070, [N/A], 12282")
elif mode == "hang":
    time.sleep(120)
    print(line)
''' % (EXPECTED_SMI_ARGS,)


def _write_executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class FakeHome:
    def __init__(self, root):
        self.root = Path(root)
        self.tolvanger = self.root / ".tolvanger"
        self.llama_server = self.tolvanger / "llama.cpp" / "build" / "bin" / "llama-server"
        self.comfyui = self.tolvanger / "ComfyUI"
        self.orchestrator_dir = self.tolvanger / "orchestrator"
        self.bin = self.root / "bin"
        self.models = self.root / "models"
        self.llm_log = self.tolvanger / "llama-server.log"
        self.comfyui_log = self.tolvanger / "comfyui.log"
        self.runs_file = self.root / "fake-runs.jsonl"
        self.signals_file = self.root / "fake-signals.jsonl"

        _write_executable(self.llama_server, FAKE_LLAMA_SERVER)
        _write_executable(self.comfyui / "venv" / "bin" / "python", FAKE_VENV_PYTHON)
        (self.comfyui / "main.py").write_text(FAKE_COMFYUI_MAIN)
        self.orchestrator_dir.mkdir(parents=True)
        self.bin.mkdir()
        self.models.mkdir()
        for sub in ("config", "data"):
            (self.root / sub).mkdir()

    def model(self, name, mode="run"):
        path = self.models / name
        path.write_text(mode + "\n")
        return str(path)

    def install_nvidia_smi(self, mode):
        _write_executable(self.bin / "nvidia-smi", FAKE_NVIDIA_SMI)
        (self.bin / "nvidia-smi.mode").write_text(mode)

    def remove_nvidia_smi(self):
        (self.bin / "nvidia-smi").unlink(missing_ok=True)

    def runs(self, kind=None):
        if not self.runs_file.exists():
            return []
        records = [json.loads(line) for line in self.runs_file.read_text().splitlines() if line]
        return [r for r in records if kind is None or r["kind"] == kind]

    def signals_of(self, pid):
        """The names of the signals a stubborn fake caught, in order."""
        if not self.signals_file.exists():
            return []
        records = [json.loads(line) for line in self.signals_file.read_text().splitlines() if line]
        return [r["signal"] for r in records if r["pid"] == pid]

    def run_of(self, pid):
        """The record of the fake with this pid, once it has written it."""
        found = []

        def written():
            found[:] = [r for r in self.runs() if r["pid"] == pid]
            return bool(found)

        wait_until(written, "fake with pid %d to record its run" % pid)
        return found[0]


def scaled(seconds):
    """`seconds` at the suite's one wait factor (CTest sets it from the
    machine's cores and load; 1 for a run by hand)."""
    try:
        factor = float(os.environ.get("TOLVANGER_TEST_WAIT_SCALE", "1"))
    except ValueError:
        factor = 1.0
    return seconds * factor if factor >= 1 else seconds


def wait_until(condition, what, timeout=30.0):
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def working_folder(pid):
    try:
        return os.readlink("/proc/%d/cwd" % pid)
    except OSError:
        return None


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] != "Z"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, status, body):
        self.status = status
        self.text = body
        try:
            self.json = json.loads(body)
        except ValueError:
            self.json = None

    def __repr__(self):
        return "Reply(%d, %s)" % (self.status, self.text)


class Service:
    """One orchestrator process on a free loopback port."""

    def __init__(self, home, args=()):
        self.home = home
        self.port = free_port()
        self.output = home.root / "service-output.log"
        env = {
            "HOME": str(home.root),
            "PATH": str(home.bin),
            "XDG_CONFIG_HOME": str(home.root / "config"),
            "XDG_DATA_HOME": str(home.root / "data"),
        }
        with open(self.output, "ab") as out:
            self.proc = subprocess.Popen(
                [PYTHON, str(SERVICE), "--port", str(self.port), *args],
                cwd=str(home.orchestrator_dir), env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            )
        try:
            wait_until(self._answers, "the service to answer /health")
        except AssertionError:
            self.close()
            raise AssertionError("service did not come up:\n" + self.output.read_text())

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("service exited with %s:\n%s" % (self.proc.returncode, self.output.read_text()))
        try:
            return self.get("/health", timeout=2).status == 200
        except OSError:
            return False

    def request(self, method, path, body=None, raw=None, headers=None, timeout=60):
        data = raw
        hdrs = dict(headers or {})
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=scaled(timeout)) as resp:
                return Reply(resp.status, resp.read().decode())
        except urllib.error.HTTPError as err:
            with err:
                return Reply(err.code, err.read().decode())

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def send_body(self, method, path, body, chunk_size=None, headers=None):
        """A request whose body goes out as it is (with its Content-Length),
        or with chunk_size as chunks of that size without one. The reply is
        read whether or not the service read the whole body."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            hdrs = {"Content-Type": "application/json", **(headers or {})}
            if chunk_size is None:
                conn.request(method, path, body=body, headers=hdrs)
            else:
                chunks = (body[i:i + chunk_size] for i in range(0, len(body), chunk_size))
                conn.request(method, path, body=chunks, headers=hdrs, encode_chunked=True)
            resp = conn.getresponse()
            return Reply(resp.status, resp.read().decode())
        finally:
            conn.close()

    def _status_field(self, name):
        with open("/proc/%d/status" % self.proc.pid) as f:
            line = next(line for line in f if line.startswith(name + ":"))
        return int(line.split()[1]) * 1024

    def reset_peak_memory(self):
        """Makes the peak of the service's resident memory its present size."""
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def memory(self):
        """The service's resident memory now and its peak since the last reset, in bytes."""
        return self._status_field("VmRSS"), self._status_field("VmHWM")

    def bytes_read(self):
        """How many bytes the service has read so far, from files and sockets."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])

    def backend(self, name):
        reply = self.get("/status")
        assert reply.status == 200, reply
        return next(b for b in reply.json["backends"] if b["name"] == name)

    def signal_and_wait(self, sig):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=scaled(60))
        except subprocess.TimeoutExpired:
            raise AssertionError("service did not exit on signal %d" % sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Whatever a faulty service left behind must not outlive the test.
        # Ids are soon reused on a busy machine: a fake that ended long ago
        # may have left its id to another test's process, which runs
        # elsewhere.
        for run in self.home.runs():
            if alive(run["pid"]) and working_folder(run["pid"]) == run["cwd"]:
                try:
                    os.kill(run["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
