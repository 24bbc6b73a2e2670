"""Shared pieces of the bench drivers: the programs, a loopback server the pages
report to, process-tree memory, and the desktop they run on."""

import array
import http.server
import json
import os
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
BUILD = Path(os.environ.get("ORVANE_BUILD", ROOT / "build"))
SHELL = BUILD / "orvane-desktop"
SHELL_BENCH = BUILD / "bench" / "orvane-desktop-bench"
BARE = BUILD / "bench" / "bench-bare-window"
E2E = ROOT / "tests" / "e2e"

SCREEN = (1920, 1080)


def need_binaries(*paths):
    missing = [str(p) for p in paths if not p.exists()]
    if missing:
        sys.exit("not built: " + ", ".join(missing) +
                 "\nbuild with: cmake -S %s -B %s && make -C %s -j3" % (ROOT, BUILD, BUILD))


def app_id():
    """The shell's application identifier, which names its per-user folders."""
    config = BUILD / "generated" / "build_config.h"
    match = re.search(r'app_id = "([^"]+)"', config.read_text()) if config.exists() else None
    return match.group(1) if match else None


def median(values):
    return statistics.median(values)


# --- the desktop -------------------------------------------------------------

def load_desktop_module(wait_s=0):
    """tests/e2e/desktop.py (Xvfb + openbox, private D-Bus session)."""
    deadline = time.monotonic() + wait_s
    while not (E2E / "desktop.py").exists() and time.monotonic() < deadline:
        time.sleep(5)
    if not (E2E / "desktop.py").exists():
        sys.exit("tests/e2e/desktop.py is missing: the drivers run on its desktop and session")
    sys.path.insert(0, str(E2E))
    import desktop  # noqa: E402
    return desktop


# --- the loopback server the pages report to --------------------------------

class Reports:
    """A loopback HTTP server; each POST from a page becomes (path, time, body)."""

    def __init__(self, keep=()):
        self.queue = queue.Queue()
        # Posts on the paths in `keep` are also kept, in order, in `kept`:
        # (path, time, body), for marks a driver reads after the run.
        self.keep = set(keep)
        self.kept = []
        # path -> function run before the POST is answered, so a page can await
        # something the driver does (such as pinning its processes).
        self.actions = {}
        reports = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "POST")

            def do_OPTIONS(self):  # noqa: N802
                self.send_response(204)
                self._cors()
                self.end_headers()

            def do_POST(self):  # noqa: N802
                at = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                action = reports.actions.get(self.path.lstrip("/"))
                if action:
                    action()
                self.send_response(204)
                self._cors()
                self.end_headers()
                path = self.path.lstrip("/")
                if path in reports.keep:
                    reports.kept.append((path, at, body))
                reports.queue.put((path, at, body))

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, path, timeout, alive=None):
        """The first report on `path` within `timeout` seconds: (time, body)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s report within %.0f s" % (path, timeout))
            if alive is not None and alive.poll() is not None:
                raise RuntimeError("the program exited (status %s) before reporting %s" % (alive.returncode, path))
            try:
                got, at, body = self.queue.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            if got == path:
                return at, body

    def drain(self):
        while not self.queue.empty():
            self.queue.get_nowait()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fill_page(template, port, **values):
    text = (BENCH / "pages" / template).read_text().replace("__PORT__", str(port))
    for key, value in values.items():
        text = text.replace("__%s__" % key.upper(), value)
    return text


class Content:
    """A throwaway content folder per program: the shell's app/ + shell.json, and
    the bare window's single page file."""

    def __init__(self, page_text):
        self.dir = Path(tempfile.mkdtemp(prefix="orvane-bench-"))
        self.shell_root = self.dir / "shell" / "app"
        self.shell_root.mkdir(parents=True)
        (self.shell_root / "index.html").write_text(page_text)
        (self.dir / "shell" / "shell.json").write_text(
            json.dumps({"app": "bench", "name": "Bench", "version": "0.0.0"}))
        self.bare_page = self.dir / "bare.html"
        self.bare_page.write_text(page_text)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# --- processes and their memory --------------------------------------------

def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # comm may hold spaces and parentheses: the fields after the last ')'.
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def descendants(pid):
    children = _children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        return Path("/proc/%d/comm" % pid).read_text().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def _resident_frames(pid, frames):
    """Adds the physical frames of every resident page of `pid` to `frames`.
    Needs root (elsewhere the kernel hides frame numbers); False if unreadable."""
    ranges, current = [], None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 2)
                if not head[0].endswith(":"):
                    start, end = head[0].split("-")
                    current = (int(start, 16), int(end, 16))
                elif head[0] == "Rss:" and head[1] != "0":
                    ranges.append(current)
        fd = os.open("/proc/%d/pagemap" % pid, os.O_RDONLY)
    except OSError:
        return False
    present, frame_mask, chunk = 1 << 63, (1 << 55) - 1, 1 << 20
    try:
        for start, end in ranges:
            for page in range(start // 4096, end // 4096, chunk):
                count = min(chunk, end // 4096 - page)
                entries = array.array("Q")
                entries.frombytes(os.pread(fd, count * 8, page * 8))
                frames.update(e & frame_mask for e in entries if e & present)
    except OSError:
        return False
    finally:
        os.close(fd)
    return True


def tree_memory(pid):
    """Memory in MB (10^6 bytes) over the process and its descendants:
      pss: summed PSS;
      resident: every page the processes have resident, each counted once
        however many of them map it (None where frame numbers are hidden);
      parts: PSS by process name.
    Sandbox helpers (bwrap, dbus proxies), if any, are counted too: they exist
    only because of the web processes. PSS splits a shared page among all its
    users, other programs on the machine included, so it moves with whatever
    else runs (other WebKit programs share the library code); `resident` does
    not."""
    parts, frames, readable = {}, set(), True
    for p in descendants(pid):
        name = comm(p)
        parts[name] = parts.get(name, 0) + pss_kib(p) * 1024 / 1e6
        readable = _resident_frames(p, frames) and readable
    if readable and frames and not any(frames):
        readable = False
    return {"pss": sum(parts.values()), "resident": len(frames) * 4096 / 1e6 if readable else None,
            "parts": parts}


def memfd_mb(pids):
    """MB of memory held in memfds the processes have open, each counted once:
    shared memory no PSS shows while nobody maps it. One that is also mapped
    while it is measured counts twice (the figure errs high)."""
    seen, total = set(), 0
    for p in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % p)
        except OSError:
            continue
        for fd in fds:
            try:
                if not os.readlink("/proc/%d/fd/%s" % (p, fd)).startswith("/memfd:"):
                    continue
                info = os.stat("/proc/%d/fd/%s" % (p, fd))
            except OSError:
                continue
            if info.st_ino not in seen:
                seen.add(info.st_ino)
                total += info.st_blocks * 512
    return total / 1e6


def pss_tree(pid):
    """Summed PSS in MB of the process and its descendants, and by process name,
    with the memory of their unmapped memfds as the part "memfd"."""
    parts = {}
    pids = descendants(pid)
    for p in pids:
        name = comm(p)
        parts[name] = parts.get(name, 0) + pss_kib(p) * 1024 / 1e6
    held = memfd_mb(pids)
    if held:
        parts["memfd"] = held
    return sum(parts.values()), parts


class MemorySampler:
    """Samples the summed PSS of a process tree every `interval` seconds on a
    thread of its own, so a driver can ask afterwards for the peak between two
    times. PSS splits shared pages among their users, so memory that two of the
    processes share (IPC buffers) counts once."""

    def __init__(self, pid, interval=0.05):
        self.samples = []  # (time, total MB, parts)
        self._pid = pid
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            at = time.monotonic()
            total, parts = pss_tree(self._pid)
            self.samples.append((at, total, parts))
            self._stop.wait(self._interval)

    def close(self):
        self._stop.set()
        self._thread.join()

    def before(self, at):
        """The last sample taken before `at`: (total, parts), or None."""
        found = None
        for sample in self.samples:
            if sample[0] > at:
                break
            found = sample
        return found[1:] if found else None

    def peak(self, start, end):
        """The largest sample between `start` and `end` (and the first after
        `end`, which may have caught the peak): (total, parts), or None."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        after = [s for s in self.samples if s[0] > end][:1]
        found = max(inside + after, key=lambda s: s[1], default=None)
        return found[1:] if found else None


def set_affinity(pid, cpus):
    """Moves every thread of the process and its descendants onto `cpus`."""
    for p in descendants(pid):
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass


def stop(proc, timeout=10):
    """Ends a program this driver started, and whatever it started, by pid."""
    if proc.poll() is not None:
        return
    tree = descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 5
    for p in tree[1:]:
        while Path("/proc/%d" % p).exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        if Path("/proc/%d" % p).exists() and comm(p) != "?":
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


def fresh_user_folders(env, base):
    """Per-run data, config and temporary folders, so each start is a first run;
    remove the returned folder once the run's processes are gone (a network
    process may still write there after its UI process has exited). The cache
    folder is kept, so GL shader and font caches are warm for both programs
    alike; only the shell's own cache folder is removed."""
    run = Path(tempfile.mkdtemp(prefix="run-", dir=base))
    env = dict(env)
    env["XDG_DATA_HOME"] = str(run / "data")
    env["XDG_CONFIG_HOME"] = str(run / "config")
    env["TMPDIR"] = str(run / "tmp")
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"):
        Path(env[key]).mkdir(parents=True)
    ident = app_id()
    cache = env.get("XDG_CACHE_HOME") or os.path.join(env.get("HOME", "/nonexistent"), ".cache")
    if ident:
        shutil.rmtree(os.path.join(cache, ident), ignore_errors=True)
    return env, run
