"""The local control endpoint in the real binary: the demo hub's MCP server behind
it, driven by the official MCP client, and the hub's panel."""

import http.client
import json
import os
import shutil
import subprocess
import time

import pytest

from harness import PageError

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CONTROL_JS = os.path.join(REPO, "demo", "suite", "app", "control.js")
HUB = os.path.join(HERE, "fixtures", "suite_hub")
MCP = os.path.join(HERE, "mcp")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def hub_files(extra=None):
    files = {"index.html": read(os.path.join(HUB, "index.html")), "control.js": read(CONTROL_JS)}
    files.update(extra or {})
    return files


def hub_config():
    return json.loads(read(os.path.join(HUB, "shell.json")))


def start_hub(launch, **options):
    shell = launch(files=hub_files(options.pop("files", None)), shell_json=hub_config(), **options)
    info = shell.eval("return await orvaneDesktop.control.start()")
    assert info["running"] is True
    return shell, info


def post(info, body, headers=None, path="/control", timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=timeout)
    try:
        all_headers = {"Authorization": "Bearer " + info["token"], "Content-Type": "application/json"}
        all_headers.update(headers or {})
        conn.request("POST", path, body=json.dumps(body), headers=all_headers)
        r = conn.getresponse()
        data = r.read()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), json.loads(data) if data else None
    finally:
        conn.close()


def mcp_client(info, steps, timeout=60):
    if shutil.which("node") is None or not os.path.isdir(os.path.join(MCP, "node_modules", "@modelcontextprotocol")):
        pytest.fail("the MCP client is not installed: run scripts/deps")
    done = subprocess.run(["node", os.path.join(MCP, "client.mjs"), info["url"], info["token"], json.dumps(steps)],
                          capture_output=True, text=True, timeout=timeout, cwd=MCP)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_official_mcp_client_talks_to_the_hub(launch):
    shell, info = start_hub(launch)
    assert list(info) == ["running", "url", "port", "token"]
    assert shell.eval("return await orvaneDesktop.control.start()") == info, "a second start changes nothing"
    out = mcp_client(info, [
        {"list": True},
        {"call": "echo", "args": {"text": "héllo ✓"}},
        {"call": "no_such_tool", "args": {}},
        {"call": "list_windows"},
        {"ping": True},
        {"close": True},
    ])
    assert "connect" not in out, out
    assert out["server"]["name"] == "halden-hub"
    assert len(out["session"]) == 32
    listed, echo, unknown, windows, ping, close = out["steps"]
    assert {t["name"] for t in listed["value"]["tools"]} == {"list_windows", "open_app", "focus_window", "echo"}
    assert echo["value"]["content"] == [{"type": "text", "text": "héllo ✓"}]
    assert unknown["ok"] is False and unknown["code"] == -32602, unknown
    # The error ended nothing: the next calls use the same session.
    assert windows["ok"] and ping["ok"], (windows, ping)
    assert close == {"ok": True, "value": "closed"}

    # The session is gone from the endpoint too.
    status, _, body = post(info, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, path="/mcp",
                           headers={"Mcp-Session-Id": out["session"]})
    assert (status, body["error"]["message"]) == (404, "This session has ended; initialize again")


def test_the_open_app_tool_opens_a_window(launch):
    app = "<!doctype html><title>Notes</title><script src=\"/harness.js\"></script><p>notes</p>"
    shell, info = start_hub(launch, files={"apps/notes/index.html": app})
    before = len(shell.windows())
    out = mcp_client(info, [{"call": "open_app", "args": {"app": "notes", "search": "?harness=notes"}}])
    step = out["steps"][0]
    assert step["ok"] and not step["value"].get("isError"), step
    label = json.loads(step["value"]["content"][0]["text"])["id"]
    assert label.startswith("app-notes-")
    shell.wait_window(lambda w: True, title="Notes", timeout=20)
    assert len(shell.windows()) == before + 1

    # The app window is not the hub: it can neither steer the endpoint nor answer for the hub.
    shell.wait_connected("notes", timeout=20)
    for command, args in (("ov_control_start", "{}"), ("ov_control_reply", "{id: 1, answer: 1}")):
        with pytest.raises(PageError, match="not_allowed: only the hub"):
            shell.eval(f"return await window.__ovInvoke('{command}', {args})", window="notes")


def test_hub_pages_that_cannot_answer_are_answered_at_once(launch):
    shell = launch(files={"index.html": read(os.path.join(HUB, "index.html")).replace(
        '<script src="control.js"></script>', "")}, shell_json=hub_config())
    info = shell.eval("return await orvaneDesktop.control.start()")
    not_listening = {"jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "Halden's hub is not listening"}}
    message = {"jsonrpc": "2.0", "id": 5, "method": "ping"}

    # The bridge is there but nobody listens.
    started = time.monotonic()
    assert post(info, message)[::2] == (200, not_listening)
    # No bridge at all: the relay's own fallback answers.
    shell.eval("delete window.__ovDesktopControl; return null")
    assert post(info, message)[::2] == (200, not_listening)
    assert time.monotonic() - started < 20

    # A listener that throws, and one that answers twice: the first answer counts.
    seen = len(shell.harness.connections("main"))
    # Later than the answer to this snippet, which a reload would cut off.
    shell.eval("setTimeout(() => location.reload(), 1000); return null")
    shell.wait_connected("main", after=seen)
    shell.eval("orvaneDesktop.control.onRequest(() => { throw new Error('boom'); }); return null")
    status, _, body = post(info, message)
    assert (status, body) == (200, {"jsonrpc": "2.0", "id": 5, "error": {"code": -32603, "message": "Internal error"}})
    shell.eval("orvaneDesktop.control.onRequest((m, s, reply) => { reply({first: s.id}); reply({second: 1}); }); "
               "return null")
    status, _, body = post(info, message, headers={"X-Orvane-Session": "my-tool"})
    assert (status, body) == (200, {"first": "control:my-tool"})


def test_control_commands_outside_the_suite_are_off(shell):
    for command in ("ov_control_start", "ov_control_server", "ov_control_stop", "ov_control_new_token"):
        with pytest.raises(PageError, match="off: not the suite"):
            shell.eval(f"return await window.__ovInvoke('{command}', {{}})")
    assert shell.eval("return window.orvaneDesktop.control === undefined")


def test_the_panel_starts_stops_and_rekeys(launch):
    shell = launch(files=hub_files(), shell_json=hub_config())
    panel = """
        const p = document.getElementById('control-panel');
        return {running: p.dataset.running, url: document.getElementById('control-url').textContent,
                token: document.getElementById('control-token').textContent,
                message: document.getElementById('control-message').textContent};"""

    def wait_panel(running):
        deadline = time.monotonic() + 10
        while True:
            state = shell.eval(panel)
            if state["running"] == running or time.monotonic() > deadline:
                return state
            time.sleep(0.1)

    assert wait_panel("false")["url"] == "—"
    shell.eval("document.getElementById('control-toggle').click(); return null")
    state = wait_panel("true")
    info = shell.eval("return await orvaneDesktop.control.server()")
    assert (state["url"], state["token"]) == (info["url"], info["token"])
    assert state["url"].startswith("http://127.0.0.1:")

    shell.eval("document.getElementById('control-new-token').click(); return null")
    deadline = time.monotonic() + 10
    while shell.eval(panel)["token"] == info["token"] and time.monotonic() < deadline:
        time.sleep(0.1)
    fresh = shell.eval(panel)["token"]
    assert fresh != info["token"] and len(fresh) == 43
    status, _, _ = post(info, {"jsonrpc": "2.0", "id": 1, "method": "ping"})
    assert status == 401

    shell.eval("document.getElementById('control-toggle').click(); return null")
    assert wait_panel("false")["token"] == "—"
    with pytest.raises(OSError):
        post(info, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, timeout=5)
