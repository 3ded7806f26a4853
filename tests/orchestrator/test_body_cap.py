import json

import pytest

MIB = 1 << 20
TOO_LARGE = {"detail": "Request body too large (at most 1 MiB is accepted)"}


def start_body(model, size):
    """A valid start request padded with a member the route does not read to exactly `size` bytes."""
    head = json.dumps({"model_path": model, "pad": ""}).encode()
    return head[:-2] + b"x" * (size - len(head)) + head[-2:]


# Plain and chunked, in large chunks and in small ones: a body past the cap is
# answered before the route, so nothing is started, and the service's peak
# memory does not grow with the body.
@pytest.mark.parametrize("size", [2 * MIB, 64 * MIB])
@pytest.mark.parametrize("chunk_size", [None, 256 * 1024, 4096])
def test_a_body_over_one_mib_is_refused_before_the_route(home, service, size, chunk_size):
    body = start_body(home.model("a.gguf"), size)
    rss, _ = service.memory()
    service.reset_peak_memory()
    reply = service.send_body("POST", "/start/llm", body, chunk_size)
    _, peak = service.memory()
    assert (reply.status, reply.json) == (413, TOO_LARGE)
    assert home.runs() == []
    # What a body under the cap may cost, not what this one would: the
    # service would hold three copies of a body it read whole.
    assert peak - rss < 4 * MIB
    # The connection's rest is dropped, the service goes on answering.
    assert service.get("/status").json["backends"][0]["running"] is False


@pytest.mark.parametrize("chunk_size", [None, 4096])
def test_a_body_of_one_mib_reaches_the_route(home, service, chunk_size):
    reply = service.send_body("POST", "/start/llm", start_body(home.model("a.gguf"), MIB), chunk_size)
    assert (reply.status, reply.json["status"]) == (200, "started"), reply
    assert len(home.runs("llm")) == 1


# A route that reads no body is held to the cap as well.
def test_the_cap_holds_for_a_route_without_a_body(shared_service):
    for chunk_size in (None, 4096):
        reply = shared_service.send_body("POST", "/stop/llm", b"x" * (2 * MIB), chunk_size)
        assert (reply.status, reply.json) == (413, TOO_LARGE)


# A caller the service refuses is refused for that, before its body is looked at.
def test_a_web_page_is_refused_before_its_body_is_read(shared_service):
    reply = shared_service.send_body("POST", "/stop/llm", b"x" * (2 * MIB), headers={"Origin": "http://example.com"})
    assert (reply.status, reply.json) == (403, {"detail": "Requests from web pages are not accepted"})
