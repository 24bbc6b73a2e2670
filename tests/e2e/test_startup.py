"""Start-up: the content folder and shell.json beside it, the main window's
title, the start failure, and the saved frame where positions are unknown."""

import json
import os

import pytest

from harness import PRODUCT_NAME, WINDOW_STATE_FILE, FileWatch, app_config_folder, window_state_path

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
