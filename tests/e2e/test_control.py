"""The local control endpoint in the real binary: the demo hub's MCP server behind
it, driven by the official MCP client, and the hub's panel."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from desktop import wait_until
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


# --- hostile and slow clients ------------------------------------------------

def raw_head(info, length, path="/control", token=True):
    auth = f"Authorization: Bearer {info['token']}\r\n" if token else ""
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{info['port']}\r\n{auth}"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()


class Tricklers:
    """Connections that each send the start of a request, then a byte now and then,
    for as long as the server lets them."""

    def __init__(self, info, count, every):
        self.sockets = []
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", info["port"]), timeout=5)
            head = raw_head(info, 100000, token=False)
            s.sendall(head if i % 2 else head[:20])  # in the body, or still in the headers
            self.sockets.append(s)
        self.opened = time.monotonic()
        self.cut = {}  # socket index -> seconds after opening
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(every,), daemon=True)
        self._thread.start()

    def _run(self, every):
        while not self._stop.is_set():
            for i, s in enumerate(self.sockets):
                if i in self.cut:
                    continue
                try:
                    s.send(b"x")
                    s.setblocking(False)
                    ended = s.recv(1) == b""
                except BlockingIOError:
                    ended = False
                except OSError:
                    ended = True
                finally:
                    s.setblocking(True)
                if ended:
                    self.cut[i] = time.monotonic() - self.opened
            self._stop.wait(every)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.sockets:
            s.close()


def test_the_hub_gets_every_member_as_sent(launch):
    shell, info = start_hub(launch)
    shell.eval("""orvaneDesktop.control.onRequest((m, s, reply) => reply({jsonrpc: '2.0', id: m.id, result: {
        own: Object.keys(m.params), plain: Object.getPrototypeOf(m.params) === Object.prototype,
        inherited: 'polluted' in m.params, text: JSON.stringify(m)}}));
        return null""")
    body = b'{"method":"x","id":1,"jsonrpc":"2.0","params":{"__proto__":{"polluted":true},"a":"\\u2028"}}'
    conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=30)
    conn.request("POST", "/control", body=body, headers={"Authorization": "Bearer " + info["token"],
                                                         "Content-Type": "application/json"})
    r = conn.getresponse()
    assert r.status == 200
    result = json.loads(r.read())["result"]
    conn.close()
    assert result == {"own": ["__proto__", "a"], "plain": True, "inherited": False,
                      "text": '{"id":1,"jsonrpc":"2.0","method":"x","params":{"__proto__":{"polluted":true},'
                              '"a":"\u2028"}}'}


def test_a_body_past_the_limit_is_refused_before_it_is_sent(launch):
    shell, info = start_hub(launch)
    for length, blind in ((4 * 1024 * 1024 + 1, False), (100 * 1024 * 1024, False),
                          (4 * 1024 * 1024 + 1, True), (100 * 1024 * 1024, True)):
        with socket.create_connection(("127.0.0.1", info["port"]), timeout=10) as s:
            s.sendall(raw_head(info, length))
            if blind:
                # A client that sends it all before it reads still gets to read the refusal.
                s.sendall(b" " * length)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, body = answer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 413 "), answer
        assert json.loads(body) == {"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": "Too large"}}


def test_slow_clients_are_cut_off_and_never_lock_tools_out(launch):
    shell, info = start_hub(launch)
    # More connections than the server once took in all, each kept busy without a token.
    slow = Tricklers(info, 200, every=1.0)
    try:
        time.sleep(2)
        status, _, body = post(info, {"jsonrpc": "2.0", "id": 7, "method": "ping"})
        assert (status, body) == (200, {"jsonrpc": "2.0", "id": 7, "result": {}})
        wait_until(lambda: len(slow.cut) == 200, 20, what="every slow client cut off")
        assert 9 <= min(slow.cut.values()) and max(slow.cut.values()) <= 14, sorted(slow.cut.values())
    finally:
        slow.close()
    shell.check_alive()


def close_window(shell, title=None):
    shell.desktop.run("wmctrl", "-i", "-c", hex(shell.window(title).id), check=False)


def test_closing_the_last_window_waits_for_no_client(launch):
    shell, info = start_hub(launch)
    shell.eval("orvaneDesktop.control.onRequest(() => {}); return null")  # never answers
    slow = Tricklers(info, 4, every=0.5)
    waiting = []
    thread = threading.Thread(target=lambda: waiting.append(
        post(info, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, timeout=60)), daemon=True)
    thread.start()
    time.sleep(1)
    try:
        closed = time.monotonic()
        close_window(shell)
        shell.wait(6)  # well before the slow clients' deadline
        assert time.monotonic() - closed < 6
    finally:
        slow.close()
    thread.join(10)
    assert not thread.is_alive()


def test_closing_the_hub_answers_waiting_requests_at_once(launch):
    app = "<!doctype html><title>Notes</title><script src=\"/harness.js\"></script><p>notes</p>"
    shell, info = start_hub(launch, files={"apps/notes/index.html": app})
    shell.eval("return (await orvaneDesktop.windows.open({app: 'notes', search: '?harness=notes'})).id")
    shell.wait_connected("notes")
    shell.eval("orvaneDesktop.control.onRequest(() => {}); return null")  # never answers
    answers = []
    threads = [threading.Thread(target=lambda i=i: answers.append(
        post(info, {"jsonrpc": "2.0", "id": i, "method": "ping"}, timeout=60)[::2]), daemon=True) for i in range(3)]
    for t in threads:
        t.start()
    time.sleep(1)
    closed = time.monotonic()
    close_window(shell)
    for t in threads:
        t.join(30)
    assert time.monotonic() - closed < 10
    assert sorted(answers, key=lambda a: a[1]["id"]) == [
        (200, {"jsonrpc": "2.0", "id": i, "error": {"code": -32603, "message": "Internal error"}}) for i in range(3)]
    shell.check_alive()
    # With no hub, the next request fails at once too.
    assert post(info, {"jsonrpc": "2.0", "id": 9, "method": "ping"}, timeout=10)[::2] == (
        200, {"jsonrpc": "2.0", "id": 9, "error": {"code": -32603, "message": "Internal error"}})
