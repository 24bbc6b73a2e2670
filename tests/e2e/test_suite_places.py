"""Where suite app windows open, on a desktop with two monitors: each app's
window comes back where it was last closed, on a monitor that still exists,
never smaller than 960 by 600; a damaged places.json means no places."""

import json

import pytest

from desktop import start_desktop
from harness import wait_until
from suite_support import open_app, places_path, suite, write_places  # noqa: F401

LEFT = (0, 0, 1920, 1080)
RIGHT = (1920, 0, 1280, 1024)


@pytest.fixture(scope="module")
def desktop():
    d = start_desktop(monitors=[LEFT, RIGHT])
    yield d
    d.close()


def test_a_moved_and_resized_window_reopens_where_it_was_closed(suite, session):
    shell = suite()
    open_app(shell, "draxel", "d")
    first = shell.wait_window(lambda w: w.maximized, title="draxel", what="a maximized first window")
    assert first.size == (1920, 1080 - first.frame[2] - first.frame[3])

    run = shell.desktop.run
    run("wmctrl", "-i", "-r", hex(first.id), "-b", "remove,maximized_vert,maximized_horz")
    # Restored to the default size first.
    shell.wait_window(lambda w: not w.maximized and w.size == (1440, 900), title="draxel",
                      what="the 1440 by 900 restore size")
    run("xdotool", "windowsize", "--sync", str(first.id), "1200", "700")
    run("xdotool", "windowmove", "--sync", str(first.id), "1950", "130")
    moved = shell.wait_window(lambda w: w.size == (1200, 700) and w.x >= 1950 and w.y >= 130,
                              title="draxel", what="the window on the right monitor")
    shell.eval("await orvaneDesktop.windows.closeSelf()", window="d")
    wait_until(lambda: len(shell.windows()) == 1, what="the app window to close")

    with open(places_path(session)) as f:
        text = f.read()
    place = json.loads(text)["draxel"]
    assert text == json.dumps({"draxel": place}, separators=(",", ":"))
    assert list(place) == ["x", "y", "w", "h", "maximized"]
    assert (place["x"], place["y"]) == (moved.x - moved.frame[0], moved.y - moved.frame[2])
    assert (place["w"], place["h"], place["maximized"]) == (1200, 700, False)

    open_app(shell, "draxel", "d2")
    again = shell.wait_window(lambda w: w.size == (1200, 700), title="draxel", what="the remembered size")
    assert (again.x, again.y, again.maximized) == (moved.x, moved.y, False)

    # It survives a restart too.
    shell.stop()
    shell = suite()
    open_app(shell, "draxel", "d")
    later = shell.wait_window(lambda w: w.size == (1200, 700), title="draxel", what="the size after a restart")
    assert (later.x, later.y, later.maximized) == (moved.x, moved.y, False)


@pytest.mark.parametrize("place, monitors, expect", [
    ([100, 80, 1200, 700, False], None, ((100, 80), (1200, 700))),
    ({"x": 2000, "y": 100, "w": 1000, "h": 700, "maximized": False}, None, ((2000, 100), (1000, 700))),
    ([100, 80, 300, 200, False], None, ((100, 80), (960, 600))),
    ([2000, 100, 1000, 700, False], "left only", "default"),
    ([1920 - 63, 100, 1000, 700, False], "left only", "default"),
    ([200, 100, 4294967295, 4294967295, False], None, "held to the desktop"),
], ids=["as-closed", "object-form", "below-minimum", "monitor-removed", "63-px-visible", "huge-size"])
def test_remembered_places_where_they_can_be_seen(suite, session, desktop, place, monitors, expect):
    write_places(session, {"draxel": place})
    if monitors:
        # The right monitor is gone when the shell starts.
        desktop.run("xrandr", "--delmonitor", "M1")
    try:
        check_place(suite(), expect)
    finally:
        if monitors:
            desktop.run("xrandr", "--setmonitor", "M1", "1280/320x1024/256+1920+0", "none")


def check_place(shell, expect):
    open_app(shell, "draxel", "d")
    if expect == "default":
        shown = shell.wait_window(lambda w: w.maximized, title="draxel", what="a maximized window")
        assert shown.x < 1920
    elif expect == "held to the desktop":
        shown = shell.wait_window(lambda w: w.width > 960, title="draxel", what="a big window")
        assert shown.width <= 3200 and shown.height <= 1080
        assert shell.eval("return innerWidth <= 3200 && innerHeight <= 1080", window="d")
    else:
        (x, y), size = expect
        shown = shell.wait_window(lambda w: w.size == size, title="draxel", what=f"a {size} window")
        assert (shown.x - shown.frame[0], shown.y - shown.frame[2], shown.maximized) == (x, y, False)


@pytest.mark.parametrize("text", [
    '{"draxel":[100,80,1200,70',
    '{"draxel":{"x":100,"y":80,"w":"1200","h":700,"maximized":false}}',
    '{"draxel":[100,80,-1200,700,false]}',
    '{"draxel":[' + ",".join(["100"] * 10000) + "]}",
], ids=["truncated", "wrong-type", "negative-size", "10000-entries"])
def test_a_damaged_places_file_means_no_places(suite, session, text):
    write_places(session, text)
    shell = suite()
    open_app(shell, "draxel", "d")
    shell.wait_window(lambda w: w.maximized, title="draxel", what="the default maximized window")
