"""The service benchmark's reference: a bare FastAPI app with the same two
routes and answers of the same shape, run under the same uvicorn, options and
interpreter as the orchestrator service.

  /usr/bin/python3 bench/bare_app.py --port N
"""
import argparse

import uvicorn
from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
async def health():
    return {"status": "ok"}


@app.get("/status")
async def status():
    backends = [{"name": n, "running": False, "pid": None, "port": p, "loaded_model": None}
                for n, p in (("llm", 9471), ("comfyui", 9472))]
    return {"healthy": True, "backends": backends, "gpu_name": None, "gpu_memory_used_mb": None,
            "gpu_memory_total_mb": None}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    uvicorn.run(app, host="127.0.0.1", port=parser.parse_args().port, log_level="info")
