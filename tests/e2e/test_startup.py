"""Start-up: the content folder and shell.json beside it, the main window's
title, the start failure, the saved frame where positions are unknown, and
WebKit's sandbox where it cannot run or a file says it cannot."""

import json
import os
import shutil
import stat

import pytest

import harness
from desktop_program import web_processes
from harness import APP_ID, PRODUCT_NAME, WINDOW_STATE_FILE, FileWatch, app_config_folder, window_state_path

QUILL = {"app": "quill", "name": "Quill Notes", "version": "2.1.0"}


@pytest.mark.parametrize(
    "shell_json, files, title",
    [
        (None, None, PRODUCT_NAME),
        (QUILL, None, "Quill Notes"),
        ({"name": "Ærø — 日本語"}, None, "Ærø — 日本語"),
        ({"name": ""}, None, PRODUCT_NAME),
        # One key of the wrong type makes the whole file count as invalid.
        ({"name": "Quill Notes", "suite": "yes"}, None, PRODUCT_NAME),
        ({"name": "Quill Notes", "headers": {"X-A": 1}}, None, PRODUCT_NAME),
        ('{"name": "Quill Notes",', None, PRODUCT_NAME),
        # shell.json is read beside the content folder, never from inside it.
        (None, {"shell.json": '{"name": "Inside"}'}, PRODUCT_NAME),
        # Nested deeper than any JSON the shell reads may be: defaults, not a crash.
        ('{"name": "Quill Notes", "updates": ' + "[" * 200000 + "]" * 200000 + "}", None, PRODUCT_NAME),
    ],
    ids=["no-file", "named", "unicode", "empty-name", "wrong-type", "wrong-header-type", "broken-json",
         "inside-content", "nested-too-deep"],
)
def test_main_window_title(launch, shell_json, files, title):
    shell = launch(shell_json=shell_json, files=files)
    assert shell.window().title == title
    # The page that connected is the content folder's index.html.
    assert shell.eval("return location.href") == "orvane://localhost/index.html"


def _free_display():
    for number in range(150, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise RuntimeError("no free display number")


def test_start_failure_is_reported_on_stderr(launch, session):
    nowhere = {"WAYLAND_DISPLAY": "/nonexistent/wayland-0"} if session.desktop.wayland else {"DISPLAY": _free_display()}
    shell = launch(env_extra=nowhere, wait=False)
    status = shell.wait(timeout=15)
    assert status != 0
    lines = shell.stderr.splitlines()
    assert any(line.startswith("Orvane desktop shell failed to start: ") for line in lines), shell.stderr


@pytest.mark.x11_only("a clean exit closes the window through the window manager; Wayland has no outside close")
def test_website_data_lives_with_the_app_and_persists(launch, session):
    first = launch()
    first.eval("localStorage.setItem('kept', 'across runs')")
    assert first.stop() == 0
    webkit_data = os.path.join(session.data_home, "com.orvane.draxel", "webkit")
    assert os.path.isdir(webkit_data)
    assert not os.path.exists(os.path.join(session.data_home, "orvane-desktop"))

    second = launch()
    assert second.eval("return localStorage.getItem('kept')") == "across runs"


@pytest.mark.parametrize("root", ["app", "./app/"])
def test_a_relative_content_folder_reads_the_configuration_beside_it(launch, root):
    shell = launch(shell_json=QUILL, env_extra={"ORVANE_DESKTOP_ROOT": root})
    assert shell.window().title == "Quill Notes"


def test_arguments_are_never_options_of_the_toolkit(launch, session):
    # Options GApplication or GTK would take as theirs: a service with no window
    # that swallows later launches, help text, another display. All are the
    # person's arguments, and those starting with "-" are skipped.
    plan = os.path.join(session.home, "plan.dxf")
    with open(plan, "w") as f:
        f.write("plan")
    shell = launch(args=["--gapplication-service", "--help", "--display", ":0", plan])
    assert shell.window().title == PRODUCT_NAME
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [plan]


def test_on_wayland_the_saved_frame_keeps_its_size_and_the_position_it_cannot_see(launch, session):
    # Wayland tells a window nothing of where it is: the frame saved there keeps
    # the position the last X11 session saved, and the size is restored.
    if not session.desktop.wayland:
        pytest.skip("X11 knows positions: test_window_state.py covers them there")
    saved = {"x": 300, "y": 200, "width": 1000, "height": 700, "maximized": False, "visible": True,
             "decorated": True, "fullscreen": False}
    folder = app_config_folder(session)
    os.makedirs(folder, exist_ok=True)
    with open(window_state_path(session), "w") as f:
        json.dump({"main": saved}, f)
    with FileWatch(folder, WINDOW_STATE_FILE) as watch:
        shell = launch()
        # The window's first configure event is a resize: saved 700 ms later.
        watch.wait_write(timeout=15)
    with open(window_state_path(session)) as f:
        assert json.load(f) == {"main": saved}
    assert shell.eval("return innerWidth") == 1000


# --- WebKit's sandbox ----------------------------------------------------------

WEBKIT_BWRAP = "/usr/bin/bwrap"  # the only bubblewrap WebKit runs
BWRAP_SAYS = "bwrap: No permissions to create a new namespace here."
SAID_WITHOUT = ("Orvane desktop shell: web pages run without a sandbox: "
                "bubblewrap cannot make a sandbox on this machine: " + BWRAP_SAYS)


def sandbox_memo(session):
    """Where the shell remembers, for this boot, that the sandbox failed."""
    return os.path.join(session.runtime_dir, APP_ID + ".sandbox-failed")


def sandbox_lines(shell):
    return [line for line in shell.stderr.splitlines() if "sandbox" in line]


def pages_see(shell, path):
    """Whether any web process of the shell sees `path` in its file system."""
    web = web_processes(shell)
    assert web
    return any(os.path.exists(f"/proc/{pid}/root{path}") for pid in web)


def broken_bwrap(session, proxy_starts):
    """A launcher of the shell on a machine where bubblewrap cannot make a
    sandbox: in a mount namespace of its own, /usr/bin/bwrap is a program that
    fails as bubblewrap does there, every time or (proxy_starts) for everything
    but WebKit's D-Bus proxy. It logs each run. (launcher, log)"""
    folder = os.path.join(session.root, "broken-bwrap")
    os.makedirs(folder)
    real = os.path.join(folder, "real-bwrap")
    shutil.copy2(WEBKIT_BWRAP, real)
    log = os.path.join(folder, "runs.log")
    fake = os.path.join(folder, "bwrap")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\n"
                f'echo "$*" >> "{log}"\n'
                + (f'case " $* " in *xdg-dbus-proxy*) exec "{real}" "$@";; esac\n' if proxy_starts else "")
                + f'echo "{BWRAP_SAYS}" >&2\nexit 1\n')
    launcher = os.path.join(folder, "launch")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\n"
                "exec unshare --mount sh -c 'mount --bind \"$1\" /usr/bin/bwrap && shift && exec \"$0\" \"$@\"' "
                f'"{harness.shell_binary}" "{fake}" "$@"\n')
    for path in (fake, launcher):
        os.chmod(path, 0o755)
    return launcher, log


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="standing in for /usr/bin/bwrap takes a mount namespace: root only")
@pytest.mark.parametrize("proxy_starts", [False, True], ids=["no-namespaces", "only-the-bus-proxy-starts"])
def test_where_the_sandbox_cannot_run_the_shell_starts_without_it_and_says_why_once(launch, session, proxy_starts):
    launcher, log = broken_bwrap(session, proxy_starts)
    plan = os.path.join(session.home, "plan.dxf")
    with open(plan, "w") as f:
        f.write("plan")
    # WebKit gives up on the whole program when it cannot start a process in
    # the sandbox: the shell starts again without it, its file still its own.
    shell = launch(binary=launcher, args=[plan], timeout=60)
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [plan]
    assert shell.eval("return new TextDecoder().decode(await orvaneDesktop.readFile(args))", args=plan) == "plan"
    assert sandbox_lines(shell) == [SAID_WITHOUT]
    assert os.path.isfile(sandbox_memo(session))
    shell.stop(settle=False)

    # The rest of this boot remembers: WebKit is not made to try again, only
    # bubblewrap itself is asked, beside start-up.
    with open(log, "w"):
        pass
    again = launch(binary=launcher)
    assert again.eval("return (await orvaneDesktop.info()).windowId") == "main"
    assert sandbox_lines(again) == [SAID_WITHOUT]
    with open(log) as f:
        runs = f.read().splitlines()
    assert len(runs) == 1 and not any(name in runs[0] for name in ("xdg-dbus-proxy", "WebKit")), runs


def forged_failure(session):
    """The record of a failure for this boot and this bubblewrap, as the shell writes it."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    found = os.stat(WEBKIT_BWRAP)
    return (f"sandbox failed\nboot {boot}\nbwrap {WEBKIT_BWRAP} {found.st_dev} {found.st_ino} {found.st_size} "
            f"{found.st_mtime_ns}\n")


@pytest.mark.parametrize("memo", ["forged-failure", "noise", "pipe", "link-to-zeros", "folder"])
def test_what_the_runtime_folder_says_never_turns_off_a_sandbox_that_works(launch, session, memo):
    # The runtime folder is every program of the person's: whatever is there
    # under the remembered failure's name, the sandbox stays on.
    path = sandbox_memo(session)
    if memo == "forged-failure":
        with open(path, "w") as f:
            f.write(forged_failure(session))
    elif memo == "noise":
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20))
    elif memo == "pipe":
        os.mkfifo(path)
    elif memo == "link-to-zeros":
        os.symlink("/dev/zero", path)
    else:
        os.makedirs(path)
    secret = os.path.join(session.home, "notes.txt")
    with open(secret, "w") as f:
        f.write("not for pages")
    shell = launch()
    assert shell.eval("return (await orvaneDesktop.info()).windowId") == "main"
    assert sandbox_lines(shell) == []
    assert not pages_see(shell, secret)
    if memo == "forged-failure":
        # Looked at again, found working, forgotten.
        assert not os.path.lexists(path)
    elif memo == "pipe":
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
