"""The harness itself: how page outcomes come back, and pages addressed by name."""

import pytest

from harness import PageError


def test_outcomes_and_named_pages(shell):
    assert shell.eval("return args.n + 1", args={"n": 41}) == 42
    assert shell.eval("await new Promise((r) => setTimeout(r, 10))") is None

    with pytest.raises(PageError) as raised:
        shell.eval("null.x")
    assert raised.value.name == "TypeError"
    with pytest.raises(PageError) as raised:
        shell.eval("throw 'plain text'")
    assert (raised.value.message, raised.value.name) == ("plain text", None)

    # More pages connect under the name their address gives, else "frame" for
    # an inner frame; the main page keeps its own.
    shell.eval("""for (const src of ['/sub/index.html?harness=sub', '/sub/index.html']) {
                    const frame = document.createElement('iframe');
                    frame.src = src;
                    document.body.append(frame);
                  }""")
    shell.wait_connected("sub")
    shell.wait_connected("frame")
    assert shell.eval("return location.search", window="sub") == "?harness=sub"
    assert shell.eval("return location.search", window="frame") == ""
    assert shell.eval("return location.pathname") == "/index.html"
