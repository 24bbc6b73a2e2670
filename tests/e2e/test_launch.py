"""Files named on the command line reach the page once: at start through
launchFiles(), and from a second launch (which hands its arguments to the
running shell and ends) through onOpenFiles, or through launchFiles() when the
page has not asked yet. A second launch also brings the main window back."""

import os
import shlex
import subprocess

import time

import pytest

import harness
from harness import APP_ID, hold, live_processes, wait_until

LISTEN = "window.opened = []; orvaneDesktop.onOpenFiles((paths) => opened.push(paths));"


def make_files(root, names):
    paths = []
    for name in names:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"content of {name}")
        paths.append(path)
    return paths


def read_texts(shell, paths):
    return shell.eval("""
      const out = [];
      for (const p of args) out.push(new TextDecoder().decode(await orvaneDesktop.readFile(p)));
      return out;""", args=paths)


def second_launch(shell, args, cwd):
    """Runs the binary again in the shell's session, as the desktop would for a
    double-clicked file; the finished process."""
    env = shell.session.child_env({"ORVANE_DESKTOP_ROOT": shell.content})
    return subprocess.run([harness.shell_binary, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)


def from_folder(session, folder, remove):
    """A program that runs the shell binary in `folder`, which it first removes
    when `remove` is set, as after `cd X; rmdir X`."""
    path = os.path.join(session.root, f"run-in-{len(os.listdir(session.root))}")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"cd {shlex.quote(folder)} || exit 97\n"
                + (f"rmdir {shlex.quote(folder)} || exit 98\n" if remove else "")
                + f'exec {shlex.quote(harness.shell_binary)} "$@"\n')
    os.chmod(path, 0o755)
    return path


def minimize(shell):
    main = shell.window()
    shell.desktop.run("xdotool", "windowminimize", "--sync", str(main.id))
    shell.wait_window(lambda w: w.hidden, what="the main window to be minimized")
    return main


def wait_forward(shell, main):
    """Waits until the main window is back on screen and has the focus."""
    shell.wait_window(lambda w: not w.hidden, what="the main window to be restored")
    wait_until(lambda: shell.desktop.run("xdotool", "getactivewindow", check=False).strip() == str(main.id),
               10, what="the main window to be the active window")


def test_files_named_at_start_reach_the_page_once(launch, session):
    one, sheet_set, sheet = make_files(session.home, ["docs/one.dxf", "book/plan.ovsheets", "book/sheet.dxf"])
    args = [
        "--new-window", one, "-v",
        "app/two.dxf",  # relative to the working folder, which holds the content folder app/
        os.path.join(session.home, "docs"),  # a folder
        os.path.join(session.home, "missing.dxf"),
        "app/../app/two.dxf",  # ".." is never taken
        sheet_set,
    ]
    shell = launch(files={"two.dxf": "content of two"}, args=args)
    two = os.path.join(shell.folder, "app", "two.dxf")

    assert shell.eval("return await orvaneDesktop.launchFiles()") == [one, two, sheet_set]
    assert shell.eval("return await orvaneDesktop.launchFiles()") == []
    # Granted, and a sheet set with its folder.
    assert read_texts(shell, [one, two, sheet]) == ["content of docs/one.dxf", "content of two",
                                                    "content of book/sheet.dxf"]


def test_a_second_launch_hands_its_file_to_the_page_and_brings_the_window_back(launch, session):
    (plan,) = make_files(session.home, ["plans/a.dxf"])
    shell = launch()
    assert shell.eval(LISTEN + "return await orvaneDesktop.launchFiles();") == []
    main = minimize(shell)

    done = second_launch(shell, ["--new-window", "plans/a.dxf"], cwd=session.home)
    assert done.returncode == 0, done.stderr
    # Resolved against the second launch's working folder, pushed once.
    wait_until(lambda: shell.eval("return opened") == [[plan]], 10, what="the page to be handed the file")
    wait_forward(shell, main)
    hold(lambda: shell.eval("return opened.length") == 1, 0.5, what="a single hand-over")
    assert read_texts(shell, [plan]) == ["content of plans/a.dxf"]
    assert shell.eval("return await orvaneDesktop.launchFiles()") == []
    # Still the one shell with its one window.
    assert [w.id for w in shell.windows()] == [main.id]

    # Without files a second launch only brings the window forward.
    minimize(shell)
    done = second_launch(shell, [], cwd=session.home)
    assert done.returncode == 0, done.stderr
    wait_forward(shell, main)
    assert shell.eval("return opened") == [[plan]]


def test_a_second_launch_before_the_page_asks_waits_behind_the_start_files(launch, session):
    one, two = make_files(session.home, ["one.dxf", "two.dxf"])
    shell = launch(args=[one])
    shell.eval(LISTEN)

    done = second_launch(shell, [two], cwd=session.home)
    assert done.returncode == 0, done.stderr
    # The running shell had taken the file when the second process ended;
    # nothing goes to a page that has not asked.
    hold(lambda: shell.eval("return opened.length") == 0, 0.5, what="nothing pushed")
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [one, two]
    assert shell.eval("return await orvaneDesktop.launchFiles()") == []
    assert read_texts(shell, [one, two]) == ["content of one.dxf", "content of two.dxf"]
    assert shell.eval("return opened") == []


# GLib names "/" as the working folder when the real one is gone: relative
# arguments must then count for nothing, not for files under "/".
@pytest.mark.parametrize("where", ["removed", "root"])
def test_relative_arguments_at_start_need_a_working_folder_that_exists(launch, session, where):
    (plan,) = make_files(session.home, ["plans/a.dxf"])
    relative = plan.lstrip("/")  # names the plan from "/"
    if where == "removed":
        folder = os.path.join(session.root, "gone")
        os.makedirs(folder)
        shell = launch(binary=from_folder(session, folder, remove=True), args=["etc/hostname", relative, plan])
        assert shell.eval("return await orvaneDesktop.launchFiles()") == [plan]
        assert shell.eval("""try { await orvaneDesktop.readFile('/etc/hostname'); return 'read'; }
                             catch (e) { return e.code; }""") == "not_allowed"
    else:
        # A working folder that really is "/" is one like any other.
        shell = launch(binary=from_folder(session, "/", remove=False), args=[relative])
        assert shell.eval("return await orvaneDesktop.launchFiles()") == [plan]
    assert read_texts(shell, [plan]) == ["content of plans/a.dxf"]


def test_relative_arguments_of_a_second_launch_need_a_working_folder_that_exists(launch, session):
    (plan,) = make_files(session.home, ["plans/a.dxf"])
    relative = plan.lstrip("/")
    shell = launch()
    assert shell.eval(LISTEN + "return await orvaneDesktop.launchFiles();") == []
    env = shell.session.child_env({"ORVANE_DESKTOP_ROOT": shell.content})

    def second(folder, remove, args):
        done = subprocess.run([from_folder(session, folder, remove), *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr

    gone = os.path.join(session.root, "gone")
    os.makedirs(gone)
    second(gone, True, ["etc/hostname", relative])
    # The running shell has handled a second launch when that process ends: the
    # next one's file is the first the page sees.
    second("/", False, [relative])
    wait_until(lambda: shell.eval("return opened") == [[plan]], 10, what="the page to be handed the file")
    hold(lambda: shell.eval("return opened.length") == 1, 0.5, what="a single hand-over")
    assert shell.eval("""try { await orvaneDesktop.readFile('/etc/hostname'); return 'read'; }
                         catch (e) { return e.code; }""") == "not_allowed"


def owns_the_name(session):
    done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{APP_ID}"],
                          env=session.child_env(), capture_output=True, text=True, timeout=10)
    return "boolean true" in done.stdout


def test_second_launches_during_start_up_hand_their_files_over_and_start_no_web_process(launch, session):
    first, *later = make_files(session.home, ["start.dxf", "a.dxf", "b.dxf", "c.dxf"])
    shell = launch(args=[first], wait=False)
    # The shell has the name from before its page exists: launches from then on
    # are second launches, though its set-up may still be under way.
    wait_until(lambda: owns_the_name(session), 30, interval=0.005, what="the shell to register")
    env = shell.session.child_env({"ORVANE_DESKTOP_ROOT": shell.content})
    seconds = [subprocess.Popen([harness.shell_binary, path], env=env, cwd=session.home, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for path in later]
    launching = {p.pid for p in seconds}
    started = set()  # the names of what runs below a second launch
    try:
        while any(p.poll() is None for p in seconds):
            table = live_processes()
            for parent, _, name in table.values():
                while parent not in launching and parent in table and parent > 1:
                    parent = table[parent][0]
                if parent in launching:
                    started.add(name)
            time.sleep(0.005)
    finally:
        for p in seconds:
            if p.poll() is None:
                p.kill()
    assert [(p.wait(30), p.stderr.read()) for p in seconds] == [(0, b"")] * len(later)
    # A second launch is over before it would need a page: no web process, no sandbox.
    assert not [name for name in started if name.startswith(("WebKit", "bwrap", "xdg-dbus-proxy"))], started

    shell.wait_connected("main", timeout=30)
    got = shell.eval(LISTEN + "return await orvaneDesktop.launchFiles();")
    # Each second launch had handed its file over when it ended; in the order
    # they reached the shell, after the start's own.
    assert got[0] == first and sorted(got[1:]) == sorted(later) and len(got) == 1 + len(later)
    hold(lambda: shell.eval("return opened.length") == 0, 0.5, what="nothing pushed as well")
    assert read_texts(shell, got) == ["content of " + os.path.basename(path) for path in got]
    assert len(shell.windows()) == 1
