import pytest

from harness import alive


@pytest.mark.parametrize("body, models_dir", [
    ({"models_dir": "/mnt/d/tolvanger/models dir"}, "/mnt/d/tolvanger/models dir"),
    ({"models_dir": None}, None),
    ({"models_dir": ""}, None),
    ({}, None),
])
def test_start_runs_main_py_with_the_venv_python(home, start_service, body, models_dir):
    service = start_service("--comfyui-port", "19472")
    reply = service.post("/start/comfyui", body)
    assert reply.status == 200, reply
    assert list(reply.json) == ["status", "pid", "port"]
    assert reply.json["status"] == "started"
    assert reply.json["port"] == 19472

    run = home.run_of(reply.json["pid"])
    assert run["argv"] == [str(home.comfyui / "main.py"), "--listen", "127.0.0.1", "--port", "19472",
                           "--preview-method", "auto"]
    assert run["models_dir"] == models_dir
    assert run["cwd"] == str(home.orchestrator_dir)
    assert service.backend("comfyui") == {
        "name": "comfyui", "running": True, "pid": reply.json["pid"], "port": 19472, "loaded_model": None}


def test_second_start_answers_already_running(home, service):
    pid = service.post("/start/comfyui", {}).json["pid"]
    again = service.post("/start/comfyui", {"models_dir": "/other"})
    assert again.json == {"status": "already_running", "pid": pid, "port": 9472}
    home.run_of(pid)
    assert len(home.runs("comfyui")) == 1


def test_a_missing_comfyui_folder_names_its_absolute_path(home, service):
    (home.comfyui / "main.py").unlink()
    (home.comfyui / "venv" / "bin" / "python").unlink()
    for sub in ("venv/bin", "venv"):
        (home.comfyui / sub).rmdir()
    home.comfyui.rmdir()
    reply = service.post("/start/comfyui", {})
    assert (reply.status, reply.json) == (
        500, {"detail": "ComfyUI not found at %s/.tolvanger/ComfyUI. Run the bootstrap script first." % home.root})


def test_a_missing_venv_python_fails_the_request_but_not_the_service(home, service):
    (home.comfyui / "venv" / "bin" / "python").unlink()
    assert service.post("/start/comfyui", {}).status == 500
    assert service.get("/health").status == 200
    assert service.backend("comfyui")["running"] is False


def test_stop_ends_comfyui(home, service):
    pid = service.post("/start/comfyui", {}).json["pid"]
    home.run_of(pid)
    assert service.post("/stop/comfyui").json == {"status": "stopped"}
    assert not alive(pid)
    assert service.post("/stop/comfyui").json == {"status": "not_running"}
