"""Who may call the shell: the app's top frame, and no inner frame from
another origin."""

import urllib.parse

import pytest

INFO = '{"windowId":"main","suite":false,"shell":"0.4.0","app":"","name":"","version":"","platform":"linux"}'

FRAME_PAGE = '<!doctype html><meta charset="utf-8"><script src="/harness.js"></script><p>frame</p>'

PROBE = """
const result = {
  invoke: typeof window.__ovInvoke,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ov),
};
try {
  const response = await fetch('orvane-ipc://localhost/ov_info', {
    method: 'POST', body: '{}', headers: { 'x-ov-body': 'json' } });
  result.fetch = { status: response.status, kind: response.headers.get('x-ov-kind'), text: await response.text() };
} catch (e) {
  result.fetch = { failed: String(e) };
}
return result;
"""


def test_the_top_frame_calls_through_the_relay_and_the_byte_path(shell):
    # The message handler lives in the channel's own script world: a page
    # script reaches the shell only through the relay or the byte path.
    probe = shell.eval(PROBE)
    assert probe["invoke"] == "function"
    assert probe["handler"] == "undefined"
    assert (probe["fetch"].get("status"), probe["fetch"].get("kind")) == (200, "json"), probe["fetch"]
    assert probe["fetch"]["text"] == INFO
    assert shell.eval("return JSON.stringify(await window.__ovInvoke('ov_info'))") == INFO


def frame_address(shell, kind):
    harness = shell.harness
    if kind == "app-host":
        # Another server on the loopback interface, whatever its name says.
        harness.serve("/frame.html", FRAME_PAGE)
        return f"http://orvane.localhost:{harness.port}/frame.html?harness=frame"
    # An opaque origin.
    page = (f'<!doctype html><meta charset="utf-8"><script>window.__ovHarness = {{ window: "frame" }};</script>'
            f'<script src="{harness.url}/harness.js"></script>')
    return "data:text/html," + urllib.parse.quote(page)


@pytest.mark.parametrize("kind", ["app-host", "opaque"])
def test_a_cross_origin_frame_cannot_call(shell, kind):
    address = frame_address(shell, kind)
    shell.eval("""const frame = document.createElement('iframe');
                  frame.src = args;
                  document.body.append(frame);""", args=address)
    try:
        shell.wait_connected("frame", timeout=10)
    except AssertionError as e:
        raise AssertionError(f"the frame at {address[:80]} never ran; requests the harness saw: "
                             f"{shell.harness.requests}") from e

    probe = shell.eval(PROBE, window="frame")
    assert probe["invoke"] == "undefined"
    assert probe["handler"] == "undefined"
    assert probe["fetch"].get("kind") != "json", probe["fetch"]
    assert "windowId" not in probe["fetch"].get("text", ""), probe["fetch"]
    # The top frame still calls.
    assert shell.eval("return (await window.__ovInvoke('ov_info')).windowId") == "main"


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_a_body_length_the_page_overstates_reserves_nothing(shell):
    # The page's word for a body's length is only a hint: three 3-byte bodies
    # that claim a GiB each must not make the shell hold three GiB.
    before = memory_kib(shell.pid, "VmRSS")
    with open(f"/proc/{shell.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    answers = shell.eval("""
      const post = () => fetch('orvane-ipc://localhost/ov_write_file', {
        method: 'POST', body: new Uint8Array([1, 2, 3]),
        headers: { 'x-ov-body': 'raw', 'x-ov-length': String(2 ** 30) } }).then((r) => r.text());
      return await Promise.all([post(), post(), post()]);""", timeout=30)
    assert answers == ["missing path"] * 3
    grown_mib = (memory_kib(shell.pid, "VmHWM") - before) / 1024
    assert grown_mib < 256, f"the shell's peak grew by {grown_mib:.0f} MiB"
