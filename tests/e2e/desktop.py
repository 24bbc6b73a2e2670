"""A desktop for real windows: a virtual X display with a window manager, and
private sessions (D-Bus session bus, fresh home and XDG folders) to run
programs in. Used by the end-to-end tests and by the benchmarks.

    desktop = start_desktop()
    session = Session(desktop)
    subprocess.run([...], env={**os.environ, **session.env})
    session.close()
    desktop.close()
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

__all__ = ["Desktop", "WaylandDesktop", "Session", "start_desktop", "wait_until", "WaitTimeout"]


class WaitTimeout(AssertionError):
    pass


def wait_until(check, timeout=10.0, interval=0.02, what=None):
    """Calls `check` until it returns something truthy and returns that; raises
    WaitTimeout (with the last value seen) when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {timeout} s waiting for {what or check}; last value: {value!r}")
        time.sleep(interval)


def _stop_process(proc, timeout=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _kill_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


class Desktop:
    """A running Xvfb display with openbox managing its windows."""

    wayland = False

    def __init__(self, display, xvfb, wm, folder, width, height, monitors):
        self.display = display  # like ":7"
        self.width = width
        self.height = height
        self.monitors = monitors  # [(x, y, width, height)], one per monitor
        self._xvfb = xvfb
        self._wm = wm
        self._folder = folder

    def env(self):
        """Variables to merge into a child's environment to put it on this display."""
        return {"DISPLAY": self.display, "GDK_BACKEND": "x11", "XDG_SESSION_TYPE": "x11"}

    def run(self, *argv, check=True, timeout=10):
        """Runs an X tool (xdotool, xprop, ...) against this display; its stdout."""
        env = dict(os.environ)
        env.update(self.env())
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
        return done.stdout

    def screenshot(self, path):
        """Saves the whole screen as an image (the format follows the file name)."""
        self.run("import", "-window", "root", str(path), timeout=30)
        return path

    def wm_running(self):
        return self._wm.poll() is None

    def close(self):
        _stop_process(self._wm)
        _stop_process(self._xvfb)
        shutil.rmtree(self._folder, ignore_errors=True)


def start_desktop(width=1920, height=1080, monitors=None, timeout=15):
    """Starts Xvfb on a free display and openbox on it; returns when the window
    manager has announced itself on the root window. With ORVANE_E2E_SESSION=wayland
    in the environment: a headless Wayland compositor instead (one monitor).

    `monitors`: None for one monitor filling the screen, else a list of
    (width, height) placed left to right, or of (x, y, width, height); the screen
    is then the smallest one that holds them all."""
    if monitors:
        monitors = [tuple(m) for m in monitors]
        placed, left = [], 0
        for m in monitors:
            if len(m) == 2:
                placed.append((left, 0, m[0], m[1]))
                left += m[0]
            else:
                placed.append(m)
        monitors = placed
        width = max(x + w for x, y, w, h in monitors)
        height = max(y + h for x, y, w, h in monitors)
    else:
        monitors = [(0, 0, width, height)]
    if os.environ.get("ORVANE_E2E_SESSION") == "wayland":
        return start_wayland_desktop(width, height, timeout)

    folder = tempfile.mkdtemp(prefix="orvane-desktop-")
    read_end, write_end = os.pipe()
    log = open(os.path.join(folder, "xvfb.log"), "wb")
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
         "-nolisten", "tcp", "-noreset", "+extension", "RANDR"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    os.close(write_end)
    log.close()
    wm = None
    try:
        # Xvfb writes the display number once it accepts connections.
        number = b""
        deadline = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start: " + _tail(os.path.join(folder, "xvfb.log")))
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                continue
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start: " + _tail(os.path.join(folder, "xvfb.log")))
            number += chunk
        os.close(read_end)
        read_end = None
        display = ":" + number.decode().strip()

        desktop = Desktop(display, xvfb, None, folder, width, height, monitors)
        if len(monitors) > 1:
            _set_monitors(desktop, monitors)

        env = dict(os.environ)
        env.update(desktop.env())
        env.pop("WAYLAND_DISPLAY", None)
        wm_log = open(os.path.join(folder, "openbox.log"), "wb")
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                              stdout=wm_log, stderr=wm_log, start_new_session=True)
        wm_log.close()
        desktop._wm = wm

        def wm_ready():
            if wm.poll() is not None:
                raise RuntimeError("openbox exited: " + _tail(os.path.join(folder, "openbox.log")))
            out = desktop.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
            return "window id #" in out

        wait_until(wm_ready, timeout, what="openbox to manage the display")
        return desktop
    except BaseException:
        if read_end is not None:
            os.close(read_end)
        _stop_process(wm)
        _stop_process(xvfb)
        shutil.rmtree(folder, ignore_errors=True)
        raise


class WaylandDesktop:
    """weston on its headless backend. Programs here use GTK's Wayland backend.
    X tools have nothing to talk to: `run` refuses them, and window facts come
    from the accessibility tree instead (harness.py)."""

    wayland = True

    def __init__(self, socket, weston, folder, width, height):
        self.display = socket  # the compositor's socket, an absolute path
        self.width = width
        self.height = height
        self.monitors = [(0, 0, width, height)]
        self._weston = weston
        self._folder = folder

    def env(self):
        return {"WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland", "XDG_SESSION_TYPE": "wayland"}

    def run(self, *argv, check=True, timeout=10):
        raise RuntimeError(f"{argv[0]} needs an X display; this is a Wayland session")

    def screenshot(self, path):
        raise RuntimeError("no screenshots in the Wayland session")

    def wm_running(self):
        return self._weston.poll() is None

    def close(self):
        _stop_process(self._weston)
        shutil.rmtree(self._folder, ignore_errors=True)


def start_wayland_desktop(width=1920, height=1080, timeout=15):
    """Starts weston --backend=headless-backend.so on a socket of its own; returns
    once the socket accepts connections. The output must be larger than the
    shell's smallest window: weston ends a client whose maximized window would
    not fit."""
    folder = tempfile.mkdtemp(prefix="orvane-wayland-")
    os.chmod(folder, 0o700)
    socket = os.path.join(folder, "wayland-0")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["XDG_RUNTIME_DIR"] = folder
    log = open(os.path.join(folder, "weston.log"), "wb")
    weston = subprocess.Popen(
        ["weston", "--backend=headless-backend.so", "--socket=wayland-0", f"--width={width}",
         f"--height={height}", "--idle-time=0"],
        env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    log.close()
    try:
        def ready():
            if weston.poll() is not None:
                raise RuntimeError("weston exited: " + _tail(os.path.join(folder, "weston.log")))
            return os.path.exists(socket)
        wait_until(ready, timeout, what="weston to listen")
        return WaylandDesktop(socket, weston, folder, width, height)
    except BaseException:
        _stop_process(weston)
        shutil.rmtree(folder, ignore_errors=True)
        raise


def _set_monitors(desktop, monitors):
    # RandR 1.5 monitors: what GTK reads as the monitor list. The first takes
    # over Xvfb's one output, the rest are outputless.
    for i, (x, y, w, h) in enumerate(monitors):
        output = "screen" if i == 0 else "none"
        desktop.run("xrandr", "--setmonitor", f"M{i}", f"{w}/{w // 4}x{h}/{h // 4}+{x}+{y}", output)


def _tail(path, size=2000):
    try:
        with open(path, "rb") as f:
            return f.read()[-size:].decode(errors="replace")
    except OSError:
        return ""


class Session:
    """A private desktop session on `desktop`: a D-Bus session bus of its own and
    fresh, empty home and XDG folders. `env` holds what a program started in
    it needs; `close()` stops the bus and removes the folders."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.root = tempfile.mkdtemp(prefix="orvane-session-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        for folder in (self.data_home, self.config_home, self.cache_home):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self._bus_pid = None

        base = {
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            # No accessibility bus: it costs start-up time and nothing here reads it.
            "NO_AT_BRIDGE": "1",
        }
        if desktop.wayland:
            # There the accessibility tree is how windows are found and driven;
            # GTK's settings come from a file, so the choosers can be told to
            # show their location field.
            del base["NO_AT_BRIDGE"]
            base["GSETTINGS_BACKEND"] = "keyfile"
            settings = os.path.join(self.config_home, "glib-2.0", "settings")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "keyfile"), "w") as f:
                f.write("[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\n")
        env = dict(os.environ)
        env.update(desktop.env())
        env.update(base)
        done = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"],
            env=env, capture_output=True, text=True, timeout=10)
        lines = done.stdout.split()
        if done.returncode != 0 or len(lines) < 2:
            shutil.rmtree(self.root, ignore_errors=True)
            raise RuntimeError("dbus-daemon did not start: " + done.stderr.strip())
        self.bus_address = lines[0]
        self._bus_pid = int(lines[1])

        self.env = dict(desktop.env())
        self.env.update(base)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def child_env(self, extra=None):
        """The whole environment for a program started in this session."""
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_PID", "XAUTHORITY", "SESSION_MANAGER",
                     "ORVANE_DESKTOP_ROOT", "DESKTOP_STARTUP_ID", "GTK_MODULES"):
            env.pop(name, None)
        env.update(self.env)
        if extra:
            env.update(extra)
        return env

    def close(self):
        if self._bus_pid:
            _kill_pid(self._bus_pid)
            self._bus_pid = None
        shutil.rmtree(self.root, ignore_errors=True)
