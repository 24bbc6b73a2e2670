"""The control endpoint under load in the real binary: 64 clients at once for a
bounded time, hostile requests mixed in, every answer checked; afterwards the
shell has as many threads and descriptors as before the server ran."""

import http.client
import json
import os
import socket
import threading
import time

from desktop import wait_until
from test_control import hub_config, hub_files

CLIENTS = 64
SECONDS = float(os.environ.get("ORVANE_LOAD_SECONDS", "20"))


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def counts(pid):
    """The endpoint's share of the process: the HTTP server's threads (it names
    them; GLib and WebKit start and end theirs as they please) and socket
    descriptors (WebKit opens files of its own)."""
    threads = sum(1 for t in os.listdir(f"/proc/{pid}/task")
                  if (_read(f"/proc/{pid}/task/{t}/comm") or "").startswith("MHD-"))
    sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return threads, sockets


def refusal(message, code=-32000):
    return {"jsonrpc": "2.0", "id": None, "error": {"code": code, "message": message}}


class Client(threading.Thread):
    """One client: a fixed cycle of good and hostile requests until the time is up."""

    def __init__(self, number, info, until):
        super().__init__(daemon=True)
        self.number = number
        self.info = info
        self.until = until
        self.wrong = []
        self.answered = 0

    def headers(self, **extra):
        h = {"Host": f"127.0.0.1:{self.info['port']}", "Authorization": "Bearer " + self.info["token"],
             "Content-Type": "application/json", "X-Orvane-Session": f"load-{self.number}"}
        h.update(extra)
        return {k: v for k, v in h.items() if v is not None}

    def request(self, headers, body, path="/control"):
        conn = http.client.HTTPConnection("127.0.0.1", self.info["port"], timeout=60)
        try:
            conn.putrequest("POST", path, skip_host=True, skip_accept_encoding=True)
            for name, value in headers.items():
                conn.putheader(name, value)
            data = body if isinstance(body, bytes) else body.encode()
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            r = conn.getresponse()
            text = r.read()
            return r.status, json.loads(text) if text else None
        finally:
            conn.close()

    def echo(self, n):
        text = f"client {self.number} message {n} ✓"
        body = {"jsonrpc": "2.0", "id": n, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": text}}}
        return self.request(self.headers(), json.dumps(body)), (200, {"jsonrpc": "2.0", "id": n,
                                                                     "result": {"content": [{"type": "text", "text": text}]}})

    def slow(self, n):
        # Sends its request a few bytes at a time, then expects the right answer.
        body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "ping"}).encode()
        head = (f"POST /control HTTP/1.1\r\nHost: 127.0.0.1:{self.info['port']}\r\n"
                f"Authorization: Bearer {self.info['token']}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        with socket.create_connection(("127.0.0.1", self.info["port"]), timeout=60) as s:
            for i in range(0, len(head), 16):
                s.sendall(head[i:i + 16])
                time.sleep(0.02)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        status = int(answer.split(b" ", 2)[1])
        return (status, json.loads(answer.split(b"\r\n\r\n", 1)[1])), (200, {"jsonrpc": "2.0", "id": n, "result": {}})

    def run(self):
        port = self.info["port"]
        cycle = [
            lambda n: self.echo(n),
            lambda n: (self.request(self.headers(Host=f"evil.example:{port}"), "{}"), (403, refusal("Forbidden host"))),
            lambda n: self.echo(n),
            lambda n: (self.request(self.headers(Origin="https://evil.example"), "{}"),
                       (403, refusal("Requests from web pages are refused"))),
            lambda n: (self.request(self.headers(Authorization="Bearer " + "x" * 43), "{}"),
                       (401, refusal("A valid token is needed (Authorization: Bearer …)"))),
            lambda n: self.echo(n),
            lambda n: (self.request(self.headers(), "{\"jsonrpc\":"), (400, refusal("Parse error", -32700))),
            lambda n: self.slow(n),
        ]
        # A few clients also send bodies past the limit now and then.
        if self.number % 16 == 0:
            cycle.append(lambda n: (self.request(self.headers(), b" " * (4 * 1024 * 1024 + 1)), (413, refusal("Too large"))))
        n = 0
        while time.monotonic() < self.until:
            step = cycle[n % len(cycle)]
            n += 1
            try:
                got, expected = step(n)
            except Exception as e:  # a dropped connection is a wrong answer too
                got, expected = repr(e), "an answer"
            if got != expected:
                self.wrong.append((got, expected))
            else:
                self.answered += 1


def test_sixty_four_clients_with_hostile_ones(launch):
    shell = launch(files=hub_files(), shell_json=hub_config())
    # One run first, so that what the first start sets up for good is not counted.
    shell.eval("await orvaneDesktop.control.start(); await orvaneDesktop.control.stop(); return null")
    time.sleep(1)
    before = counts(shell.pid)

    info = shell.eval("return await orvaneDesktop.control.start()")
    running = counts(shell.pid)
    # The measure sees the server: its listening thread and socket.
    assert running[0] > before[0] and running[1] > before[1], (before, running)
    until = time.monotonic() + SECONDS
    clients = [Client(i, info, until) for i in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(SECONDS + 120)
    assert not any(c.is_alive() for c in clients), "a client hung"
    wrong = [w for c in clients for w in c.wrong]
    answered = sum(c.answered for c in clients)
    print(f"{answered} answers checked, {len(wrong)} wrong")
    assert not wrong, wrong[:5]
    assert answered > CLIENTS * 8

    shell.check_alive()
    shell.eval("await orvaneDesktop.control.stop(); return null")
    # Connections and their threads go once their last answer is out.
    wait_until(lambda: counts(shell.pid) == before, 30, what=f"threads and sockets back at {before}")
