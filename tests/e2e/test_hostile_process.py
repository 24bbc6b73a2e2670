"""A compromised web process speaks the channel itself (the hostile extension
stands for the renderer exploit): whatever it sends, the shell answers with a
value or a clear error, never reaches further than the window the message
arrived on, and keeps answering."""

import pytest

SEND = "return await __ovHostile.send(args)"


@pytest.fixture
def hostile(launch):
    return launch(hostile=True)


def send(shell, options, window="main"):
    return shell.eval(SEND, window=window, args=options, timeout=20)


def test_what_it_sends_gets_an_answer_or_a_clear_error(hostile):
    info = hostile.eval("return __ovHostile.info()")
    assert [p["uri"] for p in info["pages"]] == ["orvane://localhost/index.html"], info

    cases = [
        ({"name": "ov_info"}, "json", '"windowId":"main"'),
        ({"name": "ov_nothing"}, "error", "command ov_nothing not found"),
        ({"name": "ov_info", "shape": "wrong"}, "error", "the call could not be read"),
        ({"name": "ov_info", "shape": "none"}, "error", "the call could not be read"),
        ({"name": "ov_info", "message": "ov.elsewhere"}, "unreachable", ""),
        ({"name": "ov_info", "page": info["page"] + 1000}, "unreachable", "no page"),
        ({"name": "ov_stat", "args": "{not json"}, "error", "the call could not be read"),
        ({"name": "ov_write_file", "body": {"size": 4, "socket": False}}, "error", "the call could not be read"),
    ]
    for options, kind, text in cases:
        got = send(hostile, options)
        assert got["kind"] == kind and text in got["text"], (options, got)
    # Many at once, each answered.
    got = send(hostile, {"name": "ov_info", "count": 20})
    assert [g["kind"] for g in got] == ["json"] * 20, got
    assert hostile.eval("return (await window.orvaneDesktop.info()).windowId") == "main"
