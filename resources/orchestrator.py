"""Tolvanger WSL2 Orchestrator
Manages llama-server and ComfyUI processes, exposes health/status API.

Runs inside the Linux environment, listens on 127.0.0.1 only, and keeps the
two model servers as child processes: "llm" (llama.cpp's llama-server) and
"comfyui" (ComfyUI). Written to run on pydantic 1 and pydantic 2 alike.
"""

import argparse
import asyncio
import collections
import inspect
import os
import re
import shutil
import signal
import subprocess
import sys
from contextlib import asynccontextmanager
from typing import List, Optional

import psutil
import pydantic
import uvicorn
from fastapi import FastAPI, HTTPException, Query
from fastapi.responses import JSONResponse
from pydantic import BaseModel, StrictInt, StrictStr

processes = {}
loaded_models = {}
config = {}

HOME = os.path.expanduser("~")
TOLVANGER_DIR = os.path.join(HOME, ".tolvanger")
LLAMA_SERVER = os.path.join(TOLVANGER_DIR, "llama.cpp", "build", "bin", "llama-server")
COMFYUI_DIR = os.path.join(TOLVANGER_DIR, "ComfyUI")
LLM_LOG = os.path.join(TOLVANGER_DIR, "llama-server.log")
COMFYUI_LOG = os.path.join(TOLVANGER_DIR, "comfyui.log")

STOP_WAIT_SECONDS = 15
SHUTDOWN_WAIT_SECONDS = 5
LLM_START_PAUSE_SECONDS = 2
SWAP_PAUSE_SECONDS = 1

# A log name becomes part of a file path; keep it to one plain path component.
LOG_NAME = re.compile(r"^[A-Za-z0-9_-]+$")
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "[::1]"}

if int(pydantic.VERSION.split(".")[0]) >= 2:
    class _Model(BaseModel):
        # Field names such as model_path and loaded_model are part of the wire
        # format; pydantic 2 would otherwise warn about its "model_" prefix.
        model_config = {"protected_namespaces": ()}
else:
    _Model = BaseModel


class BackendStatus(_Model):
    name: str
    running: bool
    pid: Optional[int] = None
    port: int
    loaded_model: Optional[str] = None


class OrchestratorStatus(_Model):
    healthy: bool
    backends: List[BackendStatus]
    gpu_name: Optional[str] = None
    gpu_memory_used_mb: Optional[int] = None
    gpu_memory_total_mb: Optional[int] = None


# Request models use strict types: pydantic 1 would otherwise turn 4096.5 or
# "4096" into 4096 and a number into a path text instead of refusing them.
class StartLlmRequest(_Model):
    model_path: StrictStr
    context_size: StrictInt = 4096
    gpu_layers: StrictInt = -1
    # The key the chat server then asks of every client but its health
    # probe; it reaches llama-server through its environment, never its
    # command line (which every local user can read) or a log.
    api_key: Optional[StrictStr] = None


class StartComfyRequest(_Model):
    models_dir: Optional[StrictStr] = None


class StartResponse(_Model):
    status: str
    pid: Optional[int] = None
    port: Optional[int] = None


class SwapModelRequest(_Model):
    model_path: StrictStr
    context_size: StrictInt = 4096


def _running(proc):
    return proc.poll() is None


def _end_process(proc, wait_seconds):
    """Ask a child to stop, and kill it when it has not within wait_seconds."""
    try:
        proc.terminate()
        proc.wait(timeout=wait_seconds)
    except psutil.TimeoutExpired:
        try:
            proc.kill()
        except psutil.NoSuchProcess:
            pass
    except psutil.NoSuchProcess:
        pass


def _end_all_children():
    # Entries are taken out as they are ended, so a second call (the signal
    # handler after the server's own shutdown) has nothing left to wait for.
    for name in list(processes):
        proc = processes.pop(name)
        if _running(proc):
            _end_process(proc, SHUTDOWN_WAIT_SECONDS)


def get_gpu_info():
    info = {"gpu_name": None, "gpu_memory_used_mb": None, "gpu_memory_total_mb": None}
    # Looked up first: starting a process only to learn that the tool is not
    # there costs more than the rest of the status request.
    tool = shutil.which("nvidia-smi")
    if tool is None:
        return info
    try:
        result = subprocess.run(
            [tool, "--query-gpu=name,memory.used,memory.total",
             "--format=csv,noheader,nounits"],
            capture_output=True, text=True, timeout=5,
        )
        if result.returncode != 0:
            return info
        parts = result.stdout.strip().split(", ")
        if len(parts) != 3:
            return info
        used = int(parts[1])
        total = int(parts[2])
    except (OSError, subprocess.SubprocessError, ValueError):
        return info
    info["gpu_name"] = parts[0]
    info["gpu_memory_used_mb"] = used
    info["gpu_memory_total_mb"] = total
    return info


@asynccontextmanager
async def _lifespan(_app):
    yield
    _end_all_children()


# uvicorn installs its own SIGTERM/SIGINT handlers, so the children are ended
# in the application's shutdown phase, which uvicorn runs on those signals.
if "lifespan" in inspect.signature(FastAPI.__init__).parameters:
    app = FastAPI(title="Tolvanger Orchestrator", lifespan=_lifespan)
else:
    app = FastAPI(title="Tolvanger Orchestrator")
    app.add_event_handler("shutdown", _end_all_children)


def _refusal(headers):
    """Why a request with these (lower-case name, value) byte pairs is refused; None when it is not."""
    # Loopback binding alone does not keep web pages out: a browser will send a
    # body-less POST to 127.0.0.1 from any site, and a rebound DNS name reaches
    # it under a foreign Host. A no-cors request carries no Origin, but a
    # browser still names the fetch's site and mode. Our callers are programs,
    # which send none of these.
    host = None
    for name, value in headers:
        if name == b"origin":
            return "Requests from web pages are not accepted"
        if name == b"sec-fetch-site" and value.lower() not in (b"none", b"same-origin"):
            return "Requests from web pages are not accepted"
        if name == b"sec-fetch-mode" and value.lower() == b"no-cors":
            return "Requests from web pages are not accepted"
        if name == b"host" and host is None:
            host = value.decode("latin-1")
    if host is not None:
        hostname = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        if hostname.lower() not in LOOPBACK_HOSTS:
            return "Unexpected Host header: " + host
    return None


class _LocalCallersOnly:
    """Refuses callers that are not local programs before any route runs.

    A plain ASGI wrapper: it reads the scope's headers and either answers 403
    itself or hands the untouched call on, adding no task or stream per request.
    """

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            reason = _refusal(scope["headers"])
            if reason is not None:
                await JSONResponse(status_code=403, content={"detail": reason})(scope, receive, send)
                return
        await self.app(scope, receive, send)


# No request of ours carries more than a few hundred bytes. A body is read
# before any route runs, and never more of it than this: one that is larger,
# by its Content-Length or as its chunks arrive, is answered 413.
MAX_BODY_BYTES = 1 << 20
BODY_TOO_LARGE = "Request body too large (at most 1 MiB is accepted)"


def _declared_length(headers):
    for name, value in headers:
        if name == b"content-length":
            try:
                return int(value)
            except ValueError:
                return None
    return None


class _BodyCap:
    """Reads each request's body up to MAX_BODY_BYTES before the route runs.

    The route is then handed the chunks as they came; a body past the cap is
    answered 413 without the route, and the server reads the rest of it only
    to drop it. A client that goes away mid-body gets no answer.
    """

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        declared = _declared_length(scope["headers"])
        if declared is not None and declared > MAX_BODY_BYTES:
            await self._refuse(scope, receive, send)
            return
        chunks, size = collections.deque(), 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return
            size += len(message.get("body", b""))
            if size > MAX_BODY_BYTES:
                chunks.clear()
                await self._refuse(scope, receive, send)
                return
            chunks.append(message)
            if not message.get("more_body", False):
                break
        await self.app(scope, self._replay(chunks, receive), send)

    @staticmethod
    def _replay(chunks, receive):
        async def replayed():
            if chunks:
                return chunks.popleft()
            return await receive()
        return replayed

    @staticmethod
    async def _refuse(scope, receive, send):
        await JSONResponse(status_code=413, content={"detail": BODY_TOO_LARGE})(scope, receive, send)


# The last added runs first: callers are checked before any body is read.
app.add_middleware(_BodyCap)
app.add_middleware(_LocalCallersOnly)


@app.get("/health")
async def health():
    return {"status": "ok"}


@app.get("/status")
async def status():
    backends = []
    for name in ("llm", "comfyui"):
        port = config.get(name + "_port", 0)
        proc = processes.get(name)
        if proc is None:
            backends.append(BackendStatus(name=name, running=False, pid=None, port=port, loaded_model=None))
            continue
        running = _running(proc)
        backends.append(BackendStatus(
            name=name,
            running=running,
            pid=proc.pid if running else None,
            port=port,
            loaded_model=loaded_models.get(name),
        ))
    return OrchestratorStatus(healthy=True, backends=backends, **get_gpu_info())


async def _start_llm(model_path, context_size, gpu_layers, api_key=None):
    current = processes.get("llm")
    if current is not None and _running(current):
        return StartResponse(status="already_running", pid=current.pid, port=config["llm_port"])

    if not os.path.exists(LLAMA_SERVER):
        raise HTTPException(
            status_code=500,
            detail="llama-server not found at {}. Run the bootstrap script first.".format(LLAMA_SERVER),
        )
    if not os.path.exists(model_path):
        raise HTTPException(status_code=400, detail="Model file not found: {}".format(model_path))

    port = config["llm_port"]
    args = [
        LLAMA_SERVER,
        "--model", model_path,
        "--port", str(port),
        "--ctx-size", str(context_size),
        "--n-gpu-layers", str(gpu_layers),
        "--host", "127.0.0.1",
    ]
    env = dict(os.environ)
    env.pop("LLAMA_API_KEY", None)
    if api_key:
        env["LLAMA_API_KEY"] = api_key
    with open(LLM_LOG, "w") as log:
        proc = psutil.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    processes["llm"] = proc
    loaded_models["llm"] = os.path.basename(model_path)

    await asyncio.sleep(LLM_START_PAUSE_SECONDS)
    if not _running(proc):
        raise HTTPException(
            status_code=500,
            detail="llama-server exited immediately. Check ~/.tolvanger/llama-server.log",
        )
    return StartResponse(status="started", pid=proc.pid, port=port)


@app.post("/start/llm")
async def start_llm(req: StartLlmRequest):
    return await _start_llm(req.model_path, req.context_size, req.gpu_layers, req.api_key)


@app.post("/swap/llm")
async def swap_llm(req: SwapModelRequest):
    current = processes.get("llm")
    if current is not None and _running(current):
        _end_process(current, STOP_WAIT_SECONDS)
        del processes["llm"]
    await asyncio.sleep(SWAP_PAUSE_SECONDS)
    return await _start_llm(req.model_path, req.context_size, -1)


@app.post("/start/comfyui")
async def start_comfyui(req: StartComfyRequest):
    current = processes.get("comfyui")
    if current is not None and _running(current):
        return StartResponse(status="already_running", pid=current.pid, port=config["comfyui_port"])

    if not os.path.isdir(COMFYUI_DIR):
        raise HTTPException(
            status_code=500,
            detail="ComfyUI not found at {}. Run the bootstrap script first.".format(COMFYUI_DIR),
        )

    env = dict(os.environ)
    if req.models_dir:
        env["TOLVANGER_MODELS_DIR"] = req.models_dir

    port = config["comfyui_port"]
    args = [
        os.path.join(COMFYUI_DIR, "venv", "bin", "python"),
        os.path.join(COMFYUI_DIR, "main.py"),
        "--listen", "127.0.0.1",
        "--port", str(port),
        "--preview-method", "auto",
    ]
    with open(COMFYUI_LOG, "w") as log:
        proc = psutil.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    processes["comfyui"] = proc
    return StartResponse(status="started", pid=proc.pid, port=port)


@app.post("/stop/{backend}")
async def stop_backend(backend: str):
    proc = processes.get(backend)
    if proc is None:
        return {"status": "not_running"}
    if _running(proc):
        _end_process(proc, STOP_WAIT_SECONDS)
    del processes[backend]
    loaded_models.pop(backend, None)
    return {"status": "stopped"}


# A log only grows, and may hold any bytes a server printed: its tail is read
# from the end, a block at a time, and decoded with invalid bytes replaced.
# No more than LOG_TAIL_LIMIT bytes are read, whatever the line count asked
# for: a server that prints without line ends gets the last bytes of its log.
LOG_BLOCK = 64 * 1024
LOG_TAIL_LIMIT = 1 << 20
LINE_END = re.compile(rb"\r\n|\n|\r")


def _cut_tail(tail, before):
    """A tail cut at the limit, `before` the byte in front of it: without the
    continuation bytes that open it (at most three), which belong to a
    character cut there, or the LF of a CR LF cut in two."""
    if before == b"\r" and tail.startswith(b"\n"):
        return tail[1:]
    start = 0
    while start < min(3, len(tail)) and 0x80 <= tail[start] <= 0xBF:
        start += 1
    return tail[start:]


def _log_tail(path, count):
    """The last `count` lines of the file as text mode reads them: every line
    end (CR LF, LF or CR) as LF, each invalid UTF-8 sequence as U+FFFD; at
    most the last LOG_TAIL_LIMIT bytes of the file."""
    if count <= 0:
        return ""
    blocks = []
    with open(path, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        floor = max(0, size - LOG_TAIL_LIMIT)
        pos, found, after = size, 0, b""
        while pos > floor and found < count:
            step = min(LOG_BLOCK, pos - floor)
            pos -= step
            f.seek(pos)
            block = f.read(step)
            ends = [m.end() for m in LINE_END.finditer(block)]
            # A CR that closes the block with an LF after it is half of one line end.
            if block.endswith(b"\r") and after.startswith(b"\n"):
                ends.pop()
            after = block
            # Each line end (but one closing the file) starts a line after it.
            for end in reversed(ends):
                if pos + end == size:
                    continue
                found += 1
                if found == count:
                    block = block[end:]
                    break
            blocks.append(block)
        tail = b"".join(reversed(blocks))
        if found < count and pos > 0:
            f.seek(pos - 1)
            tail = _cut_tail(tail, f.read(1))
    text = tail.decode("utf-8", errors="replace")
    return text.replace("\r\n", "\n").replace("\r", "\n")


@app.get("/logs/{backend}")
async def get_logs(backend: str, lines: int = Query(50, ge=0)):
    if backend == "llm":
        path = LLM_LOG
    elif LOG_NAME.match(backend):
        path = os.path.join(TOLVANGER_DIR, backend + ".log")
    else:
        return {"logs": "No log file found"}
    if not os.path.exists(path):
        return {"logs": "No log file found"}
    return {"logs": _log_tail(path, lines)}


def cleanup(signum=None, frame=None):
    _end_all_children()
    sys.exit(0)


def main():
    parser = argparse.ArgumentParser(description="Tolvanger WSL2 Orchestrator")
    parser.add_argument("--port", type=int, default=9470)
    parser.add_argument("--models-dir", type=str, default="/mnt/d/tolvanger/models")
    parser.add_argument("--llm-port", type=int, default=9471)
    parser.add_argument("--comfyui-port", type=int, default=9472)
    args = parser.parse_args()

    config["port"] = args.port
    config["models_dir"] = args.models_dir
    config["llm_port"] = args.llm_port
    config["comfyui_port"] = args.comfyui_port

    # Covers a signal before the server has its own handlers, and servers that
    # give the signal back to the previous handler once they have shut down.
    signal.signal(signal.SIGTERM, cleanup)
    signal.signal(signal.SIGINT, cleanup)
    try:
        uvicorn.run(app, host="127.0.0.1", port=args.port, log_level="info")
    finally:
        _end_all_children()
    sys.exit(0)


if __name__ == "__main__":
    main()
