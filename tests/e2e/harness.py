"""Drives the real shell binary for the end-to-end tests.

A loopback HTTP harness server hands JavaScript snippets to the pages and takes
their results back: every page of the fixture app loads `harness.js`, which
long-polls the server under a window name ("main" unless the page's URL has
`?harness=NAME`). `start_shell` copies the fixture app into a fresh content
folder, starts the binary in a desktop session and waits until the main page
has connected.

    shell = start_shell(session, files={"x.txt": "hi"}, shell_json={"name": "Notes"})
    shell.eval("return document.title")             # in the page named "main"
    shell.window().maximized                          # facts from the X server
    shell.stop()
"""

import collections
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass

from desktop import WaitTimeout, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURE_APP = os.path.join(HERE, "fixtures", "app")
CLIENT_SCRIPT = os.path.join(HERE, "fixtures", "harness_client.js")
ATSPI_TOOL = os.path.join(HERE, "atspi.py")
APP_ID = "com.orvane.draxel"
PRODUCT_NAME = "Draxel"
WINDOW_STATE_FILE = ".window-state.json"

# Set by conftest from --shell-bin; else ORVANE_SHELL_BIN; else the usual build tree.
shell_binary = os.environ.get("ORVANE_SHELL_BIN") or os.path.join(REPO, "build", "orvane-desktop")

# How long a page's poll is held open before it is answered "nothing yet".
POLL_HOLD = 15.0


class PageError(Exception):
    """A snippet threw or rejected. `message` is the Error's message, or the
    thrown value itself when it was not an Error (a string as it is, anything
    else as JSON); `name` is the Error's name, None for a non-Error."""

    def __init__(self, message, name=None, stack="", window="main"):
        super().__init__(message)
        self.message = message
        self.name = name
        self.stack = stack
        self.window = window


class ShellExited(RuntimeError):
    pass


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page that went away (reload, closed window) drops its poll.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class HarnessServer:
    """The loopback HTTP server the pages connect to.

    Routes: POST /hello (a page announces its window name), GET /poll (held
    until a snippet is queued for that window), POST /result, GET /harness.js
    (the client, for pages from this server's origin), and whatever `serve()`
    added. Every answer allows any origin, so app pages can reach it."""

    def __init__(self):
        self._cond = threading.Condition()
        self._ids = itertools.count(1)
        self._current = {}  # window name -> page id of its latest connection
        self._connections = []  # (window, page, href), in order of arrival
        self._queues = collections.defaultdict(collections.deque)
        self._results = {}
        self._taken = set()  # snippet ids a page has picked up
        self._routes = {}
        self._closing = False
        self.requests = []  # (method, path) of every request other than the harness's own traffic

        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out as separate writes; with Nagle's algorithm
            # each answer would wait for a delayed ACK.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_OPTIONS(self):
                self._answer(204, b"")

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path not in ("/poll", "/hello", "/result"):
                    server.requests.append((self.command, self.path))
                if url.path == "/poll":
                    query = urllib.parse.parse_qs(url.query)
                    job = server._take(query.get("window", ["main"])[0], query.get("page", [""])[0])
                    if job is None:
                        return self._answer(204, b"")
                    if job is False:
                        return self._answer(410, b"")
                    return self._answer(200, json.dumps(job).encode(), "application/json")
                route = server._routes.get(url.path)
                if route is None:
                    return self._answer(404, b"Not found", "text/plain")
                status, content_type, body, headers = route
                self._answer(status, body, content_type, headers)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                url = urllib.parse.urlsplit(self.path)
                try:
                    message = json.loads(body or b"null")
                except ValueError:
                    return self._answer(400, b"bad JSON", "text/plain")
                if url.path == "/hello":
                    server._hello(message)
                elif url.path == "/result":
                    server._result(message)
                else:
                    server.requests.append((self.command, self.path))
                    return self._answer(404, b"Not found", "text/plain")
                self._answer(204, b"")

            def _answer(self, status, body, content_type=None, headers=None):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Cache-Control", "no-store")
                if content_type:
                    self.send_header("Content-Type", content_type)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

        self._httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        with open(CLIENT_SCRIPT, "rb") as f:
            self.serve("/harness.js", f.read(), "text/javascript; charset=utf-8")
        # A short poll interval: close() waits for the loop to notice.
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), name="harness-http",
                                        daemon=True)
        self._thread.start()

    def serve(self, path, body, content_type="text/html; charset=utf-8", status=200, headers=None):
        """Adds a page at `path` (for example a cross-origin frame's page)."""
        if isinstance(body, str):
            body = body.encode()
        self._routes[path] = (status, content_type, body, headers or {})
        return self.url + path

    # --- page side -------------------------------------------------------

    def _hello(self, message):
        with self._cond:
            window, page = str(message.get("window")), str(message.get("page"))
            self._current[window] = page
            self._connections.append((window, page, message.get("href")))
            self._cond.notify_all()

    def _take(self, window, page):
        """The next snippet for `window`; None after the hold; False when the
        asking page is no longer the window's current page."""
        deadline = time.monotonic() + POLL_HOLD
        with self._cond:
            while True:
                if self._closing or self._current.get(window) != page:
                    return False
                queue = self._queues[window]
                if queue:
                    job = queue.popleft()
                    self._taken.add(job["id"])
                    return job
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def _result(self, message):
        with self._cond:
            self._results[message.get("id")] = message
            self._cond.notify_all()

    # --- test side -------------------------------------------------------

    def connections(self, window=None):
        """[(window, page id, href)] of every page that connected, oldest first."""
        with self._cond:
            return [c for c in self._connections if window is None or c[0] == window]

    def wait_connected(self, window="main", after=0, timeout=10.0, alive=None):
        """Waits until `window` has connected more than `after` times (pass
        len(connections(window)) taken before a reload or navigation); returns
        that connection. `alive`, if given, is checked while waiting and may raise."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                mine = [c for c in self._connections if c[0] == window]
                if len(mine) > after:
                    return mine[after]
                if alive:
                    alive()
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise WaitTimeout(f"no page named {window!r} connected to the harness within {timeout} s")
                self._cond.wait(min(remaining, 0.1))

    def eval(self, js, window="main", timeout=10.0, args=None, alive=None):
        """Runs `js` as the body of an async function (with `args` bound to the
        name `args`) in the page named `window`; its awaited value, through JSON."""
        job = {"id": next(self._ids), "js": js, "args": args}
        deadline = time.monotonic() + timeout
        with self._cond:
            self._queues[window].append(job)
            self._cond.notify_all()
            while job["id"] not in self._results:
                if alive:
                    alive()
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    taken = job["id"] in self._taken
                    if not taken:
                        self._queues[window].remove(job)
                    raise WaitTimeout(
                        f"no answer from page {window!r} within {timeout} s "
                        + ("(the page took the snippet)" if taken else "(no page took the snippet)")
                        + f": {js[:200]}")
                self._cond.wait(min(remaining, 0.1))
            result = self._results.pop(job["id"])
        if result.get("ok"):
            return result.get("value")
        error = result.get("error") or {}
        is_error = error.get("thrown") == "error"
        raise PageError(error.get("message", ""), error.get("name") if is_error else None,
                        error.get("stack", ""), window)

    def close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._httpd.shutdown()
        self._httpd.server_close()


# --- windows on the X server -------------------------------------------------


@dataclass(frozen=True)
class WindowInfo:
    """What the X server and the window manager say about one top-level window.
    x, y, width, height: the client area (without the WM's frame) in root coordinates."""

    id: int
    pid: int
    title: str
    states: frozenset
    x: int
    y: int
    width: int
    height: int
    frame: tuple  # _NET_FRAME_EXTENTS: left, right, top, bottom

    @property
    def maximized(self):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.states

    @property
    def fullscreen(self):
        return "_NET_WM_STATE_FULLSCREEN" in self.states

    @property
    def hidden(self):
        return "_NET_WM_STATE_HIDDEN" in self.states

    @property
    def size(self):
        return (self.width, self.height)

    @property
    def position(self):
        return (self.x, self.y)


_PROPS = ("_NET_WM_PID", "_NET_WM_NAME", "_NET_WM_STATE", "_NET_FRAME_EXTENTS")


def atspi(session, *args, timeout=20):
    """Runs atspi.py in `session`; its JSON answer."""
    done = subprocess.run([sys.executable, ATSPI_TOOL, *map(str, args)], env=session.child_env(),
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"atspi.py {' '.join(map(str, args))} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def client_windows(desktop):
    """Ids of the windows the window manager manages, oldest first."""
    out = desktop.run("xprop", "-root", "-notype", "_NET_CLIENT_LIST", check=False)
    return [int(h, 16) for h in re.findall(r"0x[0-9a-fA-F]+", out)]


def window_info(desktop, wid):
    """Facts about window `wid`, or None when it is gone."""
    # The title as hex bytes: no quoting or locale rules to undo.
    props = desktop.run("xprop", "-id", str(wid), "-notype", "-f", "_NET_WM_NAME", "8x", " = $0+\n", *_PROPS,
                        check=False)
    geometry = desktop.run("xwininfo", "-id", str(wid), check=False)
    found = {}
    for line in props.splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            found[name.strip()] = value.strip()
    numbers = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", geometry)}
    if len(numbers) < 4 or "_NET_WM_PID" not in found:
        return None
    title = bytes(int(h, 16) for h in re.findall(r"0x[0-9a-fA-F]+", found.get("_NET_WM_NAME", "")))
    states = frozenset(s.strip() for s in found.get("_NET_WM_STATE", "").split(",") if s.strip())
    frame = tuple(int(n) for n in re.findall(r"\d+", found.get("_NET_FRAME_EXTENTS", "")))
    return WindowInfo(
        id=wid, pid=int(found["_NET_WM_PID"]), title=title.decode("utf-8", "replace"), states=states,
        x=numbers["Absolute upper-left X"], y=numbers["Absolute upper-left Y"],
        width=numbers["Width"], height=numbers["Height"], frame=frame or (0, 0, 0, 0))


# --- waiting ---------------------------------------------------------------


def hold(check, seconds, interval=0.03, what=None):
    """Asserts that `check` stays truthy for `seconds` (for things that must not
    change, like a state that a second call must leave alone)."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        assert value, f"{what or check} stopped holding: {value!r}"
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class FileWatch:
    """Records when a file in `folder` is written, with inotifywait: a write is a
    close after writing, or a rename onto the name (an atomic replace).

        with FileWatch(folder, ".window-state.json") as watch:
            ...
            watch.wait_write(after=t)"""

    def __init__(self, folder, name):
        self.name = name
        self._cond = threading.Condition()
        self._writes = []  # time.monotonic() of each write
        self._proc = subprocess.Popen(
            ["inotifywait", "-m", "-e", "close_write,moved_to", "--format", "%e %f", folder],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # It says so on stderr once the watch is in place.
        for line in self._proc.stderr:
            if b"Watches established" in line:
                break
        else:
            raise RuntimeError(f"inotifywait could not watch {folder}")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._proc.stdout:
            now = time.monotonic()
            events, _, name = line.decode(errors="replace").rstrip("\n").partition(" ")
            if name == self.name and ("CLOSE_WRITE" in events or "MOVED_TO" in events):
                with self._cond:
                    self._writes.append(now)
                    self._cond.notify_all()

    def writes(self, after=float("-inf")):
        with self._cond:
            return [t for t in self._writes if t > after]

    def wait_write(self, after=float("-inf"), timeout=5.0):
        """The time of the first write after `after`, waiting up to `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                later = [t for t in self._writes if t > after]
                if later:
                    return later[0]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise WaitTimeout(f"{self.name} was not written within {timeout} s")
                self._cond.wait(remaining)

    def wait_quiet(self, seconds, timeout=10.0):
        """Waits until `seconds` have passed with no write, counted from this
        call or from the last write, whichever is later."""
        start = time.monotonic()
        deadline = start + timeout
        with self._cond:
            while True:
                quiet_since = max([start] + self._writes[-1:])
                now = time.monotonic()
                if now - quiet_since >= seconds:
                    return
                if now >= deadline:
                    raise WaitTimeout(f"{self.name} kept being written for {timeout} s")
                self._cond.wait(min(quiet_since + seconds, deadline) - now)

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- the shell process -------------------------------------------------------


def app_config_folder(session):
    return os.path.join(session.config_home, APP_ID)


def app_data_folder(session):
    return os.path.join(session.data_home, APP_ID)


def window_state_path(session):
    return os.path.join(app_config_folder(session), WINDOW_STATE_FILE)


class ShellProcess:
    """One running shell binary with its content folder and harness server."""

    def __init__(self, session, proc, folder, harness):
        self.session = session
        self.desktop = session.desktop
        self.proc = proc
        self.pid = proc.pid
        self.folder = folder  # holds app/ (the content folder) and shell.json
        self.content = os.path.join(folder, "app")
        self.harness = harness
        self._stderr_path = os.path.join(folder, "stderr.txt")
        self._closed = False

    @property
    def stderr(self):
        try:
            with open(self._stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def check_alive(self):
        code = self.proc.poll()
        if code is not None:
            raise ShellExited(f"the shell exited with status {code}; its stderr:\n{self.stderr}")

    def wait_connected(self, window="main", after=0, timeout=15.0):
        return self.harness.wait_connected(window, after, timeout, alive=self.check_alive)

    def eval(self, js, window="main", timeout=10.0, args=None):
        """Runs `js` as the body of an async function in the page named `window`
        and returns its awaited value (through JSON). A throw or rejection raises
        PageError carrying the message."""
        return self.harness.eval(js, window, timeout, args, alive=self.check_alive)

    def windows(self):
        """Facts about every managed top-level window of this process, oldest first.
        In the Wayland session only titles are known (from the accessibility
        tree); the rest of each WindowInfo is empty."""
        if self.desktop.wayland:
            return [WindowInfo(id=i, pid=self.pid, title=w["title"], states=frozenset(), x=None, y=None,
                               width=None, height=None, frame=(0, 0, 0, 0))
                    for i, w in enumerate(atspi(self.session, "windows", self.pid))]
        found = []
        for wid in client_windows(self.desktop):
            info = window_info(self.desktop, wid)
            if info and info.pid == self.pid:
                found.append(info)
        return found

    def find_window(self, title=None):
        """The main window (this process's oldest managed window), or the one
        titled `title`; None when there is none."""
        for info in self.windows():
            if title is None or info.title == title:
                return info
        return None

    def window(self, title=None, timeout=10.0):
        """Like find_window, waiting up to `timeout` seconds for it to appear."""
        def look():
            self.check_alive()
            return self.find_window(title)
        return wait_until(look, timeout, what=f"the shell's window {title or '(main)'}")

    def wait_window(self, predicate, title=None, timeout=10.0, what=None):
        """Waits until the window's facts satisfy `predicate`; returns them."""
        def look():
            self.check_alive()
            info = self.find_window(title)
            return info if info and predicate(info) else None
        try:
            return wait_until(look, timeout, what=what or "the window to change")
        except WaitTimeout as e:
            raise WaitTimeout(f"{e}; the window now: {self.find_window(title)}") from None

    def wait(self, timeout=10.0):
        """Waits for the process to end; its exit status."""
        return self.proc.wait(timeout)

    def stop(self, timeout=5.0, settle=True):
        """Closes the windows through the window manager, as a person would; sends
        SIGTERM if the process is still there after `timeout`. The exit status.

        settle: let the web processes finish on their own (what they store is
        on disk then, for a next start in the same session); False kills them
        at once, for a session about to be thrown away."""
        if self.proc.poll() is None:
            windows = [] if self.desktop.wayland else self.windows()
            for info in windows:
                self.desktop.run("wmctrl", "-i", "-c", hex(info.id), check=False)
            if not windows:
                self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(3)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.close(settle)
        return self.proc.returncode

    def close(self, settle=True):
        """Kills what is left (the web processes end with the shell; after up
        to 2 s, or at once without `settle`, they are killed) and stops the
        harness server. Leaves the folders to the session."""
        if self._closed:
            return
        self._closed = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        _end_group(self.pid, 2.0 if settle else 0.0)
        self.harness.close()


def live_processes():
    """{pid: (ppid, pgrp, name)} of every live (not zombie) process."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # After the command name (which may hold spaces): state, ppid, pgrp.
        name = stat[stat.find(b"(") + 1:stat.rfind(b")")].decode(errors="replace")
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 2 and fields[0] not in (b"Z", b"X"):
            found[int(entry)] = (int(fields[1]), int(fields[2]), name)
    return found


def _group_alive(pgid):
    """Whether a live (not zombie) process is in process group `pgid`."""
    return any(pgrp == pgid for _, pgrp, _ in live_processes().values())


def _end_group(pgid, patience):
    # The shell leads its own process group; its web processes are in it too.
    try:
        wait_until(lambda: not _group_alive(pgid), patience, interval=0.02)
    except WaitTimeout:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def testing_binary():
    """The test-only build beside the shell binary under test."""
    return os.path.join(os.path.dirname(shell_binary), "orvane-desktop-testing")


def hostile_extension_home():
    """The folder whose webext/ holds the real extension and the hostile one."""
    return os.path.join(os.path.dirname(shell_binary), "hostile")


def start_shell(session, files=None, shell_json=None, args=(), env_extra=None, binary=None,
                wait=True, timeout=20.0, hostile=False):
    """Starts the shell binary on a copy of the fixture app.

    files: extra content files {relative path: bytes or str}; None as a value
        removes a fixture file.
    shell_json: dict (written as JSON), str (written as it is) or None (no file).
    args: command-line arguments after the program name.
    env_extra: variables to set (None as a value removes one).
    wait: wait until the main page has connected to the harness.
    hostile: the test build, its web processes loading the hostile extension
        beside the real one: every frame gets window.__ovHostile (see README)."""
    if hostile:
        binary = binary or testing_binary()
        env_extra = dict(env_extra or {}, ORVANE_TEST_WEB_EXTENSION_HOME=hostile_extension_home())
    binary = binary or shell_binary
    if not os.access(binary, os.X_OK):
        raise FileNotFoundError(f"no shell binary at {binary} (build it, or pass --shell-bin)")
    folder = tempfile.mkdtemp(prefix="shell-", dir=session.root)
    content = os.path.join(folder, "app")
    shutil.copytree(FIXTURE_APP, content)
    harness = HarnessServer()
    try:
        with open(CLIENT_SCRIPT, "r", encoding="utf-8") as f:
            client = f.read()
        _write(os.path.join(content, "harness.js"),
               f"window.__ovHarness = {{ url: {json.dumps(harness.url)} }};\n" + client)
        for path, data in (files or {}).items():
            target = os.path.join(content, path)
            if data is None:
                os.remove(target)
            else:
                _write(target, data)
        if shell_json is not None:
            _write(os.path.join(folder, "shell.json"),
                   shell_json if isinstance(shell_json, (str, bytes)) else json.dumps(shell_json))

        extra = {"ORVANE_DESKTOP_ROOT": content}
        extra.update(env_extra or {})
        env = session.child_env({k: v for k, v in extra.items() if v is not None})
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
        with open(os.path.join(folder, "stdout.txt"), "wb") as out, \
                open(os.path.join(folder, "stderr.txt"), "wb") as err:
            proc = subprocess.Popen([binary, *args], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
    except BaseException:
        harness.close()
        raise
    shell = ShellProcess(session, proc, folder, harness)
    if wait:
        try:
            shell.wait_connected("main", timeout=timeout)
        except BaseException:
            shell.stop()
            raise
    return shell
