"""The main window's frame: maximized on a first start, 1440 by 900 when not
maximized, saved once 700 ms after a burst of moves and resizes, restored on
the next start."""

import os
import time

import pytest

from harness import WINDOW_STATE_FILE, FileWatch, app_config_folder, window_state_path

DEFAULT_SIZE = (1440, 900)
SAVE_DELAY = 0.7


def unmaximize(shell, info):
    shell.desktop.run("wmctrl", "-i", "-r", hex(info.id), "-b", "remove,maximized_vert,maximized_horz")
    return shell.wait_window(lambda w: not w.maximized, what="the window to leave the maximized state")


def test_first_start_opens_maximized_and_unmaximizes_to_default_size(launch, session, desktop):
    # A first start: no saved frame yet. (Once the window is up, its first
    # configure events may already have saved one.)
    assert not os.path.exists(window_state_path(session))
    shell = launch()
    info = shell.wait_window(lambda w: w.maximized, what="the main window to be maximized")
    assert info.width == desktop.width

    info = unmaximize(shell, info)
    info = shell.wait_window(lambda w: w.size == DEFAULT_SIZE, what=f"the inner size {DEFAULT_SIZE}")
    assert shell.eval("return [innerWidth, innerHeight]") == list(DEFAULT_SIZE)


@pytest.mark.parametrize(
    "content",
    ["", "not json", "[]", "{}", '{"popup-0": {"x": 10, "y": 10, "width": 1000, "height": 700}}'],
    ids=["empty", "garbage", "array", "no-entries", "no-main-entry"],
)
def test_state_file_without_a_main_entry_opens_maximized(launch, session, content):
    os.makedirs(app_config_folder(session), exist_ok=True)
    with open(window_state_path(session), "w") as f:
        f.write(content)
    shell = launch()
    shell.wait_window(lambda w: w.maximized, what="the main window to be maximized")


def resize_burst(shell, info, steps=20):
    """About 20 moves and resizes within half a second, in one xdotool run.
    The frame it leaves: (x, y, width, height) asked for last."""
    argv = ["xdotool"]
    for i in range(steps):
        x, y, w, h = 60 + 3 * i, 40 + 2 * i, 1000 + 10 * i, 650 + 5 * i
        argv += ["windowsize", str(info.id), str(w), str(h), "windowmove", str(info.id), str(x), str(y),
                 "sleep", "0.02"]
    shell.desktop.run(*argv[:-2])
    return w, h


def test_resize_burst_saves_once_and_next_start_restores_the_frame(launch, session):
    folder = app_config_folder(session)
    os.makedirs(folder)
    with FileWatch(folder, WINDOW_STATE_FILE) as watch:
        shell = launch()
        info = shell.wait_window(lambda w: w.maximized, what="the main window to be maximized")
        unmaximize(shell, info)
        # Let the saves of start-up and un-maximizing happen, so that only the
        # burst's save can follow.
        watch.wait_write(timeout=5)
        watch.wait_quiet(SAVE_DELAY + 0.3)

        started = time.monotonic()
        width, height = resize_burst(shell, info)
        last_event = time.monotonic()

        saved = watch.wait_write(after=started, timeout=5)
        watch.wait_quiet(SAVE_DELAY + 0.5)
        assert len(watch.writes(after=started)) == 1, "one save for the whole burst"
        # Not before the last event's wait is over (a save timed from the first
        # event would come about 0.3 s early), and not long after it.
        assert SAVE_DELAY - 0.1 <= saved - last_event <= SAVE_DELAY + 0.9

        before = shell.wait_window(lambda w: w.size == (width, height), what="the burst's last size")
        assert shell.stop() == 0

    again = launch()
    after = again.window()
    assert not after.maximized
    assert after.size == (width, height)
    assert after.position == before.position


def test_maximized_state_is_restored_with_its_normal_size(launch, session):
    folder = app_config_folder(session)
    os.makedirs(folder)
    with FileWatch(folder, WINDOW_STATE_FILE) as watch:
        shell = launch()
        info = unmaximize(shell, shell.wait_window(lambda w: w.maximized))
        shell.desktop.run("xdotool", "windowsize", str(info.id), "1100", "700")
        shell.wait_window(lambda w: w.size == (1100, 700))
        shell.desktop.run("wmctrl", "-i", "-r", hex(info.id), "-b", "add,maximized_vert,maximized_horz")
        maximized_at = time.monotonic()
        shell.wait_window(lambda w: w.maximized)
        watch.wait_write(after=maximized_at, timeout=5)
        watch.wait_quiet(SAVE_DELAY + 0.3)
        assert shell.stop() == 0

    again = launch()
    info = again.wait_window(lambda w: w.maximized, what="the main window to open maximized")
    unmaximize(again, info)
    again.wait_window(lambda w: w.size == (1100, 700), what="the saved normal size")
