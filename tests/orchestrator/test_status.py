import importlib.util

import psutil
import pytest

from harness import SERVICE


def test_health_answers_ok(service):
    reply = service.get("/health")
    assert (reply.status, reply.json) == (200, {"status": "ok"})


def test_status_with_nothing_started_lists_both_backends_on_default_ports(service):
    reply = service.get("/status")
    assert reply.status == 200
    assert reply.json == {
        "healthy": True,
        "backends": [
            {"name": "llm", "running": False, "pid": None, "port": 9471, "loaded_model": None},
            {"name": "comfyui", "running": False, "pid": None, "port": 9472, "loaded_model": None},
        ],
        "gpu_name": None,
        "gpu_memory_used_mb": None,
        "gpu_memory_total_mb": None,
    }
    # Key order is part of the reply's shape.
    assert list(reply.json) == ["healthy", "backends", "gpu_name", "gpu_memory_used_mb", "gpu_memory_total_mb"]
    assert list(reply.json["backends"][0]) == ["name", "running", "pid", "port", "loaded_model"]


def test_status_reports_the_ports_given_on_the_command_line(start_service):
    service = start_service("--llm-port", "19471", "--comfyui-port", "19472", "--models-dir", "/mnt/x/models")
    assert [(b["name"], b["port"]) for b in service.get("/status").json["backends"]] == [
        ("llm", 19471), ("comfyui", 19472)]


def test_service_listens_on_loopback_only(service):
    proc = psutil.Process(service.proc.pid)
    connections = getattr(proc, "net_connections", None) or proc.connections
    listening = [c.laddr for c in connections(kind="inet") if c.status == psutil.CONN_LISTEN]
    assert [(a.ip, a.port) for a in listening] == [("127.0.0.1", service.port)]


GPU = {"gpu_name": "NVIDIA GeForce RTX 4070", "gpu_memory_used_mb": 1234, "gpu_memory_total_mb": 12282}
NO_GPU = {"gpu_name": None, "gpu_memory_used_mb": None, "gpu_memory_total_mb": None}


@pytest.mark.parametrize("mode, expected", [
    ("one", GPU),
    ("padded", GPU),
    ("two", NO_GPU),           # two GPUs: five parts after the split
    ("fail", NO_GPU),          # output present, but the tool failed
    ("not-a-number", NO_GPU),
    ("hang", NO_GPU),          # cut off after its time-out
    (None, NO_GPU),            # no nvidia-smi at all
])
def test_gpu_fields_come_from_nvidia_smi_or_stay_null(shared_home, shared_service, mode, expected):
    # The tool is looked up and run afresh for every status request.
    if mode is None:
        shared_home.remove_nvidia_smi()
    else:
        shared_home.install_nvidia_smi(mode)
    reply = shared_service.get("/status")
    assert reply.status == 200
    assert {k: reply.json[k] for k in expected} == expected
    assert reply.json["healthy"] is True


@pytest.mark.parametrize("headers", [
    {"Origin": "http://example.com"},
    {"Origin": "null"},
    {"Host": "rebound.example.com"},
    {"Host": "rebound.example.com:9470"},
    # A no-cors fetch from a page carries no Origin, but the browser names its
    # site and mode.
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},
    {"Sec-Fetch-Site": "Cross-Site"},
    {"Sec-Fetch-Mode": "no-cors"},
    {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "no-cors"},
])
def test_requests_from_web_pages_are_refused(shared_service, headers):
    for method, path in [("GET", "/status"), ("POST", "/stop/llm"), ("GET", "/no/such/route")]:
        reply = shared_service.request(method, path, headers=headers)
        assert reply.status == 403, (method, path, reply)
        assert set(reply.json) == {"detail"}, reply


@pytest.mark.parametrize("headers", [
    {},
    {"Sec-Fetch-Site": "none"},
    {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"},
    {"Sec-Fetch-Mode": "navigate"},
])
def test_requests_a_browser_makes_on_its_own_or_programs_make_are_answered(shared_service, headers):
    reply = shared_service.get("/health", headers=headers)
    assert (reply.status, reply.json) == (200, {"status": "ok"})


def test_refusals_say_why(shared_service):
    assert shared_service.get("/health", headers={"Origin": "http://example.com"}).json == {
        "detail": "Requests from web pages are not accepted"}
    assert shared_service.get("/health", headers={"Host": "rebound.example.com:9470"}).json == {
        "detail": "Unexpected Host header: rebound.example.com:9470"}


def test_no_process_is_started_when_nvidia_smi_is_not_on_path(tmp_path, monkeypatch):
    # In-process: only a look-up of the tool before the run can keep the
    # service from starting one, and a started process leaves no trace here.
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    module_spec = importlib.util.spec_from_file_location("orchestrator_under_test", SERVICE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    started = []
    monkeypatch.setattr(module.subprocess, "run", lambda *args, **kwargs: started.append(args))
    assert module.get_gpu_info() == NO_GPU
    assert started == []


@pytest.mark.parametrize("host", ["localhost", "localhost:9470", "127.0.0.1:9470", "[::1]:9470"])
def test_loopback_host_names_are_accepted(shared_service, host):
    assert shared_service.get("/health", headers={"Host": host}).status == 200
