"""The shell core's commands and the rejections every command shares, called
from the main page through window.__ovInvoke and through the byte path."""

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

CALL_BOTH_WAYS = """
const out = [];
for (const [command, callArgs] of args) {
  const relay = await window.__ovInvoke(command, callArgs === null ? undefined : callArgs).then(
    (value) => ({ value }), (error) => ({ type: typeof error, error: String(error) }));
  const response = await fetch('orvane-ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST', body: JSON.stringify(callArgs === null ? {} : callArgs), headers: { 'x-ov-body': 'json' } });
  out.push({ relay, kind: response.headers.get('x-ov-kind'), text: await response.text() });
}
return out;
"""


def test_bad_calls_are_rejected_before_the_command_runs(shell):
    answers = shell.eval(CALL_BOTH_WAYS, args=[[c, a] for c, a, _ in BAD_CALLS])
    for (command, args, expected), answer in zip(BAD_CALLS, answers):
        relay = answer["relay"]
        assert "value" not in relay, f"{command} {args} answered {relay}"
        assert relay["type"] == "string", f"{command} {args}: the rejection is the error string itself"
        if expected.endswith("..."):
            assert relay["error"].startswith(expected[:-3]), f"{command} {args}: {relay['error']}"
        else:
            assert relay["error"] == expected, f"{command} {args}"
        # The byte path rejects with the same text.
        assert (answer["kind"], answer["text"]) == ("error", relay["error"]), f"{command} {args} by fetch"
    # None of the refused ov_set_fullscreen calls reached the window.
    hold(lambda: not shell.find_window().fullscreen, 0.3, what="not fullscreen")


def test_unreadable_calls_are_refused(shell):
    answers = shell.eval("""
      const post = async (command, body) => {
        const r = await fetch('orvane-ipc://localhost/' + command, { method: 'POST', body, headers: { 'x-ov-body': 'json' } });
        return [r.headers.get('x-ov-kind'), await r.text()];
      };
      return [await post('ov_info', '{not json'), await post('ov%20info', '{}')];""")
    assert answers == [["error", "the call could not be read"], ["error", "command ov info not found"]]


def test_arguments_nested_too_deep_are_refused_and_the_shell_lives_on(shell):
    # The JSON text goes out as it is, past the page's own JSON.stringify: through
    # the relay (the event the channel's entry point sends) and the byte path.
    answers = shell.eval("""
      const nested = (depth) => '{"on":' + '['.repeat(depth - 1) + ']'.repeat(depth - 1) + '}';
      let id = 900000;
      // `name`: the command name as JSON text.
      const relayText = (name, text) => new Promise((resolve) => {
        const mine = String(++id);
        window.addEventListener('__ov-answer', function answer(event) {
          const cut = event.detail.indexOf('\\n');
          if (event.detail.slice(0, cut) !== mine) return;
          window.removeEventListener('__ov-answer', answer);
          resolve(event.detail.slice(cut + 1));
        });
        window.dispatchEvent(new CustomEvent('__ov-call', { detail: mine + '\\n' + name + '\\n' + text }));
      });
      const relay = (command, text) => relayText(JSON.stringify(command), text);
      const post = async (command, body) => {
        const r = await fetch('orvane-ipc://localhost/' + command, { method: 'POST', body, headers: { 'x-ov-body': 'json' } });
        return '1' + await r.text();
      };
      const out = {};
      for (const [name, depth] of [['limit', 512], ['past', 513], ['deep', 200000]]) {
        out[name] = [await relay('ov_set_fullscreen', nested(depth)), await post('ov_set_fullscreen', nested(depth))];
      }
      // The dialog's options are copied on the way: this one used to end the shell.
      const opts = '{"opts":{"title":' + '['.repeat(200000) + ']'.repeat(200000) + '}}';
      out.opts = [await relay('ov_open_dialog', opts), await post('ov_open_dialog', opts)];
      out.name = await relayText('['.repeat(200000) + ']'.repeat(200000), '{}');
      return out;""", timeout=30)
    usual = "1invalid args `on` for command `ov_set_fullscreen`: invalid type: an array, expected a boolean"
    assert answers["limit"] == [usual, usual]
    unreadable = "1the call could not be read"
    assert answers["past"] == [unreadable, unreadable]
    assert answers["deep"] == [unreadable, unreadable]
    assert answers["opts"] == [unreadable, unreadable]
    assert answers["name"] == unreadable
    assert shell.eval("return (await window.__ovInvoke('ov_info')).windowId") == "main"
    assert shell.proc.poll() is None


def test_write_file_with_a_path_but_json_arguments_asks_for_raw_bytes(shell):
    text = shell.eval("""
      const r = await fetch('orvane-ipc://localhost/ov_write_file', { method: 'POST', body: '{}',
        headers: { 'x-ov-body': 'json', 'x-ov-path': encodeURIComponent('/tmp/never-written.txt') } });
      return [r.headers.get('x-ov-kind'), await r.text()];""")
    assert text == ["error", "expected raw bytes"]
