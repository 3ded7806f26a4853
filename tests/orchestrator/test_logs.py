import pytest

from harness import wait_until

NO_LOG = {"logs": "No log file found"}


def write_lines(path, count):
    path.write_text("".join("line %d\n" % i for i in range(1, count + 1)))


@pytest.mark.parametrize("query, expected", [
    ("?lines=3", "line 58\nline 59\nline 60\n"),
    ("?lines=1", "line 60\n"),
    ("", "".join("line %d\n" % i for i in range(11, 61))),   # 50 by default
    ("?lines=500", "".join("line %d\n" % i for i in range(1, 61))),
    ("?lines=0", ""),
])
def test_tail_returns_the_last_lines_with_their_line_ends(shared_home, shared_service, query, expected):
    write_lines(shared_home.llm_log, 60)
    reply = shared_service.get("/logs/llm" + query)
    assert (reply.status, reply.json) == (200, {"logs": expected})


@pytest.mark.parametrize("content, query, expected", [
    (b"ok\n\xff\xfe broken\n", "", "ok\n\ufffd\ufffd broken\n"),
    (b"caf\xc3\xa9\r\nnext\rlast", "?lines=2", "next\nlast"),
    (b"a\r\nb\r\n", "?lines=1", "b\n"),
    (b"\xc3\n\xa9", "", "\ufffd\n\ufffd"),
])
def test_a_log_is_read_as_text_with_what_is_no_utf8_replaced(shared_home, shared_service, content, query, expected):
    shared_home.llm_log.write_bytes(content)
    reply = shared_service.get("/logs/llm" + query)
    assert (reply.status, reply.json) == (200, {"logs": expected})


def test_the_tail_of_a_long_log_is_read_from_its_end(shared_home, shared_service):
    # 64 MiB of earlier output, as a hole that takes no room on disk.
    with open(shared_home.llm_log, "wb") as f:
        f.truncate(64 << 20)
        f.seek(0, 2)
        f.write(b"\nnext to last\nlast\n")
    before = shared_service.bytes_read()
    reply = shared_service.get("/logs/llm?lines=1")
    assert (reply.status, reply.json) == (200, {"logs": "last\n"})
    assert shared_service.bytes_read() - before < (1 << 20)


# What a tail answers is bounded, whatever the line count asked for.
TAIL_LIMIT = 1 << 20


def test_a_log_without_line_ends_answers_its_last_mebibyte(shared_home, shared_service):
    # 200 MB of output without a line end, as a hole that takes no room on disk.
    with open(shared_home.llm_log, "wb") as f:
        f.truncate(200 * 1000 * 1000)
        f.seek(0, 2)
        f.write(b"end of it")
    before = shared_service.bytes_read()
    reply = shared_service.get("/logs/llm?lines=1")
    assert reply.status == 200
    assert reply.json["logs"] == "\0" * (TAIL_LIMIT - 9) + "end of it"
    assert shared_service.bytes_read() - before < 2 * TAIL_LIMIT


@pytest.mark.parametrize("content, query, expected", [
    # More lines asked for than the limit holds: the lines it holds.
    (b"abc\n" * TAIL_LIMIT, "?lines=1000000000", "abc\n" * (TAIL_LIMIT // 4)),
    # A character cut at the limit is left out, not shown as U+FFFD.
    (b"\xc3\xb6" * TAIL_LIMIT + b"x", "?lines=2", "\u00f6" * (TAIL_LIMIT // 2 - 1) + "x"),
    # The LF of a CR LF cut at the limit is no line of its own.
    (b"a\r\n" + b"z" * (TAIL_LIMIT - 1), "?lines=2", "z" * (TAIL_LIMIT - 1)),
    # Within the limit, lines as ever.
    (b"a\r\n" + b"z" * (TAIL_LIMIT - 1), "?lines=1", "z" * (TAIL_LIMIT - 1)),
    (b"x" * (TAIL_LIMIT - 2) + b"\ny", "?lines=2", "x" * (TAIL_LIMIT - 2) + "\ny"),
], ids=["more_lines_than_it_holds", "character_cut", "cr_lf_cut", "one_line_within", "two_lines_within"])
def test_a_tail_is_cut_at_the_limit_at_a_whole_character(shared_home, shared_service, content, query, expected):
    shared_home.llm_log.write_bytes(content)
    reply = shared_service.get("/logs/llm" + query)
    assert (reply.status, reply.json) == (200, {"logs": expected})


@pytest.mark.parametrize("query", ["?lines=-1", "?lines=abc", "?lines=2.5"])
def test_a_line_count_that_is_not_a_whole_number_from_zero_up_is_refused(shared_home, shared_service, query):
    write_lines(shared_home.llm_log, 5)
    assert shared_service.get("/logs/llm" + query).status == 422


def test_each_backend_has_its_own_log(home, service):
    home.llm_log.write_text("chat\n")
    home.comfyui_log.write_text("images\n")
    assert service.get("/logs/llm").json == {"logs": "chat\n"}
    assert service.get("/logs/comfyui").json == {"logs": "images\n"}


@pytest.mark.parametrize("name", ["comfyui", "llm", "nothing"])
def test_a_backend_without_a_log_file_says_so(service, name):
    reply = service.get("/logs/" + name)
    assert (reply.status, reply.json) == (200, NO_LOG)


@pytest.mark.parametrize("name", ["..", "...", "..%2F..%2Fsecret", "%2E%2E%2Fsecret", "a%00b"])
def test_a_log_name_cannot_reach_outside_the_log_folder(shared_home, shared_service, name):
    (shared_home.root / "secret.log").write_text("do not show\n")
    (shared_home.tolvanger / "...log").write_text("not a log of ours\n")
    reply = shared_service.get("/logs/" + name)
    assert reply.status in (200, 404), reply
    assert "do not show" not in reply.text and "not a log of ours" not in reply.text
    if reply.status == 200:
        assert reply.json == NO_LOG


def test_starting_a_server_empties_its_log_and_captures_both_output_streams(home, service):
    model = home.model("a.gguf")
    home.llm_log.write_text("from an earlier run\n")
    service.post("/start/llm", {"model_path": model})
    wait_until(lambda: "ready" in service.get("/logs/llm").json["logs"], "the fake's lines in the log")
    assert service.get("/logs/llm").json == {"logs": (
        "llama-server fake: model mode run\n"
        "llama-server fake: stderr line\n"
        "llama-server fake: ready\n")}

    home.comfyui_log.write_text("from an earlier run\n")
    service.post("/start/comfyui", {})
    wait_until(lambda: "ready" in service.get("/logs/comfyui").json["logs"], "the fake's lines in the log")
    assert service.get("/logs/comfyui").json == {"logs": "comfyui fake: ready\n"}
