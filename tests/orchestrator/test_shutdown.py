import signal

import pytest

from harness import alive, wait_until


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signalled_service_ends_its_children_and_exits_cleanly(home, service, sig):
    llm = service.post("/start/llm", {"model_path": home.model("a.gguf")}).json["pid"]
    comfyui = service.post("/start/comfyui", {}).json["pid"]
    home.run_of(llm)
    home.run_of(comfyui)

    assert service.signal_and_wait(sig) == 0
    assert not alive(llm)
    assert not alive(comfyui)


def test_a_child_that_ignores_sigterm_is_killed_at_shutdown(home, service):
    pid = service.post("/start/llm", {"model_path": home.model("stubborn.gguf", mode="ignore-term")}).json["pid"]
    home.run_of(pid)  # its handlers are in place once it has recorded its run
    assert service.signal_and_wait(signal.SIGTERM) == 0
    # It caught the one SIGTERM and carried on; being gone now, it was ended
    # by the only signal it cannot catch, sent after that.
    assert home.signals_of(pid) == ["SIGTERM"]
    # SIGKILL is sent without waiting for the end, which the kernel brings a
    # moment later.
    wait_until(lambda: not alive(pid), "the killed server to end")


def test_children_that_already_exited_do_not_hold_up_shutdown(home, service):
    service.post("/start/llm", {"model_path": home.model("broken.gguf", mode="exit")})
    assert service.signal_and_wait(signal.SIGTERM) == 0
