"""The shell core's commands and the rejections every command shares, called
from the main page through window.__ovInvoke."""

import pytest

from harness import hold

INFO_DEFAULTS = '{"windowId":"main","suite":false,"shell":"0.4.0","app":"","name":"","version":"","platform":"linux"}'


@pytest.mark.parametrize(
    "shell_json, expected",
    [
        (None, INFO_DEFAULTS),
        ({"app": "quill", "name": "Quill Notes", "version": "2.1.0", "suite": False, "account": False},
         '{"windowId":"main","suite":false,"shell":"0.4.0","app":"quill","name":"Quill Notes",'
         '"version":"2.1.0","platform":"linux"}'),
    ],
    ids=["no-shell-json", "configured"],
)
def test_info_answers_the_record_in_order(launch, shell_json, expected):
    shell = launch(shell_json=shell_json)
    # Serialised in the page, so the key order is the one the shell sent.
    assert shell.eval("return JSON.stringify(await window.__ovInvoke('ov_info'))") == expected
    assert shell.eval("return JSON.stringify(await window.__ovInvoke('ov_info', {}))") == expected


def test_close_window_leaves_the_main_window_open(shell):
    assert shell.eval("return await window.__ovInvoke('ov_close_window')") is None
    # A close would have happened before the answer: the page still answers and
    # the window is still on screen.
    assert shell.eval("return (await window.__ovInvoke('ov_info')).windowId") == "main"
    assert shell.proc.poll() is None
    assert shell.find_window() is not None


def test_set_fullscreen_twice_then_off(shell, desktop):
    shell.wait_window(lambda w: w.maximized)
    answers = shell.eval("""
        const a = await window.__ovInvoke('ov_set_fullscreen', { on: true });
        const b = await window.__ovInvoke('ov_set_fullscreen', { on: true });
        return [a, b];""")
    assert answers == [None, None]
    screen = (0, 0, desktop.width, desktop.height)
    shell.wait_window(lambda w: w.fullscreen and (w.x, w.y, w.width, w.height) == screen,
                      what="the window to cover the screen")
    # The second call must not have undone the first.
    hold(lambda: shell.find_window().fullscreen, 0.5, what="fullscreen")

    assert shell.eval("return await window.__ovInvoke('ov_set_fullscreen', { on: false })") is None
    shell.wait_window(lambda w: not w.fullscreen, what="the window to leave fullscreen")
    assert shell.eval("return await window.__ovInvoke('ov_set_fullscreen', { on: false })") is None
    hold(lambda: not shell.find_window().fullscreen, 0.5, what="not fullscreen")


INVALID_ON = "invalid args `on` for command `ov_set_fullscreen`"

# (command, args or None for none, exact rejection or a prefix ending in "...")
BAD_CALLS = [
    ("ov_nope", None, "command ov_nope not found"),
    ("OV_INFO", None, "command OV_INFO not found"),
    ("Ov_Info", {}, "command Ov_Info not found"),
    ("ov_info_", {}, "command ov_info_ not found"),
    ("ov_set_fullscreen", {"on": "yes"}, INVALID_ON + "..."),
    ("ov_set_fullscreen", {"on": 1}, INVALID_ON + "..."),
    ("ov_set_fullscreen", {"on": None}, INVALID_ON + "..."),
    ("ov_set_fullscreen", {}, INVALID_ON + "..."),
    ("ov_set_fullscreen", None, INVALID_ON + "..."),
]

CALL = """
const out = [];
for (const [command, callArgs] of args) {
  out.push(await window.__ovInvoke(command, callArgs === null ? undefined : callArgs).then(
    (value) => ({ value }), (error) => ({ type: typeof error, error: String(error) })));
}
return out;
"""


def test_bad_calls_are_rejected_before_the_command_runs(shell):
    answers = shell.eval(CALL, args=[[c, a] for c, a, _ in BAD_CALLS])
    for (command, args, expected), answer in zip(BAD_CALLS, answers):
        assert "value" not in answer, f"{command} {args} answered {answer}"
        assert answer["type"] == "string", f"{command} {args}: the rejection is the error string itself"
        if expected.endswith("..."):
            assert answer["error"].startswith(expected[:-3]), f"{command} {args}: {answer['error']}"
        else:
            assert answer["error"] == expected, f"{command} {args}"
    # None of the refused ov_set_fullscreen calls reached the window.
    hold(lambda: not shell.find_window().fullscreen, 0.3, what="not fullscreen")


def test_arguments_nested_too_deep_are_refused_and_the_shell_lives_on(shell):
    answers = shell.eval("""
      const nested = (depth) => {
        let v = [];
        for (let i = 1; i < depth - 1; i++) v = [v];
        return v;
      };
      const call = (command, value) => window.__ovInvoke(command, value).then(
        () => 'answered', (e) => String(e));
      const out = {};
      for (const [name, depth] of [['limit', 512], ['past', 513], ['deep', 200000]]) {
        out[name] = await call('ov_set_fullscreen', { on: nested(depth) });
      }
      // The dialog's options are copied on the way: this one used to end the shell.
      out.opts = await call('ov_open_dialog', { opts: { title: nested(200000) } });
      out.name = await call('['.repeat(200000), {});
      out.unnamed = await call(undefined, {});
      return out;""", timeout=30)
    assert answers["limit"] == "invalid args `on` for command `ov_set_fullscreen`: invalid type: an array, expected a boolean"
    assert answers["past"] == "the call could not be read"
    # Too deep for the page to write down, or for the shell to read.
    unreadable = {"the call could not be read", "the call's arguments could not be read"}
    assert answers["deep"] in unreadable
    assert answers["opts"] in unreadable
    assert answers["name"].startswith("command [[[") and answers["name"].endswith(" not found")
    assert answers["unnamed"] == "command undefined not found"
    assert shell.eval("return (await window.__ovInvoke('ov_info')).windowId") == "main"
    assert shell.proc.poll() is None


def test_write_file_with_a_path_but_json_arguments_asks_for_raw_bytes(shell):
    text = shell.eval("""
      return await window.__ovInvoke('ov_write_file', {},
        { headers: { 'x-ov-path': encodeURIComponent('/tmp/never-written.txt') } }).then(() => 'written', String);""")
    assert text == "expected raw bytes"
