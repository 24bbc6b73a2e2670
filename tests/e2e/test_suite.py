"""The suite edition on a desktop with two monitors: the hub opens one window per
app, lists and focuses them, hears them open, close and gain focus, hands them
files, and each app's window comes back where it was last closed."""

import json
import os

import pytest

from desktop import start_desktop
from harness import app_data_folder, hold, wait_until

LEFT = (0, 0, 1920, 1080)
RIGHT = (1920, 0, 1280, 1024)

# An app page with no title of its own, so its window keeps the app name as title.
APP_PAGE = '<!doctype html><meta charset="utf-8"><script src="/harness.js"></script><p>an app</p>'
SUITE_FILES = {
    "apps/draxel/index.html": APP_PAGE,
    "apps/viewer/index.html": APP_PAGE,
    "apps/empty/notes.txt": "a folder without a page",
    "apps/folder/index.html/page.html": APP_PAGE,
    "apps/halden/index.html": APP_PAGE,
}
SUITE = {"suite": True}
EVENTS = "window.events = []; orvaneDesktop.windows.onChange((e) => events.push(e));"


@pytest.fixture(scope="module")
def desktop():
    d = start_desktop(monitors=[LEFT, RIGHT])
    yield d
    d.close()


@pytest.fixture
def suite(launch):
    """launch() for the suite on the fixture hub with two apps."""
    def start(**options):
        files = dict(SUITE_FILES)
        files.update(options.pop("files", {}))
        return launch(shell_json=options.pop("shell_json", SUITE), files=files, **options)
    return start


def places_path(session):
    return os.path.join(app_data_folder(session), "places.json")


def write_places(session, text):
    os.makedirs(app_data_folder(session), exist_ok=True)
    with open(places_path(session), "w") as f:
        f.write(text if isinstance(text, str) else json.dumps(text))


def open_app(shell, app, name, paths=(), search=None):
    """Opens an app window from the hub; its page answers to `name`. The new id."""
    made = shell.eval("return (await orvaneDesktop.windows.open(args)).id",
                      args={"app": app, "paths": list(paths), "search": search or f"?harness={name}"})
    shell.wait_connected(name)
    return made


def failure(shell, call, window="main", args=None):
    """The rejection message of `call` (an expression), or 'resolved: VALUE'."""
    return shell.eval(f"""
      try {{ return 'resolved: ' + JSON.stringify(await {call}); }}
      catch (e) {{ return typeof e === 'string' ? e : e.message; }}""", window=window, args=args)


def listed(shell):
    return shell.eval("return await orvaneDesktop.windows.list()")


def x_window(shell, title):
    return shell.window(title=title)


def test_windows_are_numbered_across_apps_and_listed_hub_first(suite):
    shell = suite()
    assert open_app(shell, "draxel", "d") == "app-draxel-1"
    assert open_app(shell, "viewer", "v") == "app-viewer-2"
    assert open_app(shell, "draxel", "d2") == "app-draxel-3"
    # A popup of the hub is no suite window.
    shell.eval("window.open('/index.html?harness=pop', '', 'width=400,height=300')")
    shell.wait_connected("pop")

    windows = wait_until(lambda: len(shell.windows()) == 5 and listed(shell), what="five windows")
    assert [(w["id"], w["app"]) for w in windows] == [
        ("main", "halden"), ("app-draxel-1", "draxel"), ("app-draxel-3", "draxel"), ("app-viewer-2", "viewer")]
    assert [w["title"] for w in windows[1:]] == ["draxel", "draxel", "viewer"]
    # Its title follows the page.
    shell.eval("document.title = 'Plan B'", window="v")
    wait_until(lambda: listed(shell)[3]["title"] == "Plan B", what="the viewer's title in the list")
    x_window(shell, "Plan B")
    # Each app window shows its own app's page, with the search string as given.
    assert shell.eval("return location.href", window="v") == "orvane://localhost/apps/viewer/index.html?harness=v"
    assert shell.eval("return (await orvaneDesktop.info()).windowId", window="d2") == "app-draxel-3"


def test_refusals_come_in_order_and_take_no_window_number(suite, session):
    granted = os.path.join(session.home, "plan.dxf")
    with open(granted, "w") as f:
        f.write("plan")
    shell = suite(args=[granted])
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [granted]
    cases = [
        ({"app": ""}, "unknown app"),
        ({"app": "Draxel"}, "unknown app"),
        ({"app": "dra-xel"}, "unknown app"),
        ({"app": "a" * 33}, "unknown app"),
        ({"app": "halden"}, "unknown app"),
        ({"app": "../draxel"}, "unknown app"),
        ({"app": "empty"}, "unknown app empty"),
        ({"app": "folder"}, "unknown app folder"),
        ({"app": "nothere", "search": "x=1"}, "unknown app nothere"),
        ({"app": "draxel", "search": "x=1"}, "bad search"),
        ({"app": "draxel", "search": "?a b"}, "bad search"),
        ({"app": "draxel", "search": "?a#b"}, "bad search"),
        ({"app": "draxel", "search": "?a\\b"}, "bad search"),
        ({"app": "draxel", "search": "?" + "a" * 512}, "bad search"),
        ({"app": "draxel", "search": "x", "paths": ["/etc/passwd"]}, "bad search"),
        ({"app": "draxel", "paths": [granted, "/etc/passwd"]}, "not_allowed: /etc/passwd"),
        ({"app": "draxel", "paths": [granted + "/../plan.dxf"]}, f"not_allowed: {granted}/../plan.dxf"),
    ]
    got = shell.eval("""
      const out = [];
      for (const a of args) {
        try { await orvaneDesktop.windows.open(a); out.push('opened'); } catch (e) { out.push(e.message); }
      }
      return out;""", args=[a for a, _ in cases])
    assert got == [expected for _, expected in cases]
    assert [w.title for w in shell.windows()] == [shell.window().title]

    # Accepted edges; and the first window after all the refusals is number 1.
    assert open_app(shell, "draxel", "d", search="?file=a&mode=view&harness=d") == "app-draxel-1"
    assert open_app(shell, "viewer", "v", search="?harness=v&" + "a" * 500) == "app-viewer-2"
    assert failure(shell, "orvaneDesktop.windows.open({ app: 'viewer' })", window="d") == \
        "not_allowed: only the hub opens windows"
    assert failure(shell, "orvaneDesktop.windows.focus('account')") == "unknown window"
    assert failure(shell, "orvaneDesktop.windows.focus('popup-0')") == "unknown window"
    assert failure(shell, "orvaneDesktop.windows.focus('app-draxel-7')") == "unknown window"
    assert failure(shell, "window.__ovInvoke('ov_windows_open', { args: { paths: [] } })").startswith(
        "invalid args `args` for command `ov_windows_open`")
    # A refusal from an app window took no number either.
    assert open_app(shell, "draxel", "d3") == "app-draxel-3"


def test_every_command_is_off_outside_the_suite(launch):
    shell = launch(files=SUITE_FILES)
    calls = {
        "open": "__ovInvoke('ov_windows_open', { args: { app: 'draxel' } })",
        "list": "__ovInvoke('ov_windows_list', {})",
        "focus": "__ovInvoke('ov_windows_focus', { id: 'main' })",
        "focusHub": "__ovInvoke('ov_windows_focus_hub', {})",
    }
    for name, call in calls.items():
        assert failure(shell, "window." + call) == "off: not the suite", name
    assert [w.title for w in shell.windows()] == [shell.window().title]


def test_events_reach_the_hub_and_never_name_it(suite):
    shell = suite()
    shell.eval(EVENTS)
    events = lambda: shell.eval("return events")  # noqa: E731
    draxel = open_app(shell, "draxel", "d")
    viewer = open_app(shell, "viewer", "v")
    wait_until(lambda: {"id": viewer, "type": "focus"} in events(), what="the new viewer window to gain focus")

    shell.eval("await orvaneDesktop.windows.focusHub()", window="v")
    wait_until(lambda: listed(shell)[0]["focused"], what="the hub to have the focus")
    shell.eval("await orvaneDesktop.windows.focus(args)", args=draxel)
    wait_until(lambda: events()[-1] == {"id": draxel, "type": "focus"}, what="a focus event for draxel")
    wait_until(lambda: [w["focused"] for w in listed(shell)] == [False, True, False], what="draxel focused")

    shell.eval("await orvaneDesktop.windows.closeSelf()", window="v")
    wait_until(lambda: events()[-1] == {"id": viewer, "type": "closed"}, what="a closed event")
    shell.desktop.run("wmctrl", "-i", "-c", hex(x_window(shell, "draxel").id))
    wait_until(lambda: events()[-1] == {"id": draxel, "type": "closed"}, what="a closed event for draxel")

    seen = events()
    assert all(e["id"] != "main" for e in seen), seen
    for made in (draxel, viewer):
        mine = [e["type"] for e in seen if e["id"] == made]
        assert mine[0] == "opened" and mine[-1] == "closed" and "focus" in mine, (made, mine)
        assert mine.count("opened") == 1 and mine.count("closed") == 1, (made, mine)
    assert [w["id"] for w in listed(shell)] == ["main"]


def test_close_window_closes_app_windows_and_never_the_hub(suite):
    shell = suite()
    open_app(shell, "draxel", "d")
    shell.eval("window.open('/index.html?harness=pop', '', 'width=400,height=300')")
    shell.wait_connected("pop")
    wait_until(lambda: len(shell.windows()) == 3, what="hub, app window and popup")
    assert shell.eval("return await orvaneDesktop.windows.closeSelf()") is None
    assert shell.eval("return await orvaneDesktop.windows.closeSelf()", window="d") is None
    wait_until(lambda: len(shell.windows()) == 2, what="the app window to close")
    hold(lambda: len(shell.windows()) == 2, 1.0, what="the hub and the popup to stay")
    assert [w["id"] for w in listed(shell)] == ["main"]


def test_launch_files_reach_the_new_window_once_and_go_first_in_the_grants(suite, session):
    paths = []
    for name in ("one.dxf", "two.dxf", "three.dxf"):
        paths.append(os.path.join(session.home, name))
        with open(paths[-1], "w") as f:
            f.write(name)
    shell = suite(args=paths)
    assert shell.eval("return await orvaneDesktop.launchFiles()") == paths

    handed = [paths[2], paths[0]]
    open_app(shell, "viewer", "v", paths=handed)
    assert shell.eval("return await orvaneDesktop.launchFiles()", window="v") == handed
    assert shell.eval("return await orvaneDesktop.launchFiles()", window="v") == []
    with open(os.path.join(app_data_folder(session), "grants.json")) as f:
        # Granted in the order handed, each going to the front: the last is first.
        assert json.load(f)["files"] == [paths[0], paths[2], paths[1]]
    assert shell.eval("return new TextDecoder().decode(await orvaneDesktop.readFile(args))",
                      window="v", args=paths[2]) == "three.dxf"
    # A window opened without paths has none, and the hub's own are not its.
    open_app(shell, "draxel", "d")
    assert shell.eval("return await orvaneDesktop.launchFiles()", window="d") == []
    assert shell.eval("return await orvaneDesktop.launchFiles()") == []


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
    '{"draxel":[100,80,1200,4294967296,false]}',
    '{"draxel":[' + ",".join(["100"] * 10000) + "]}",
    '{"viewer":[0,0,1000,700,false],"draxel":[100,80,1200,700]}',
    '{"draxel":[100,80,1200,700,false]} x',
], ids=["truncated", "wrong-type", "negative-size", "too-big", "10000-entries", "one-bad-app", "trailing-text"])
def test_a_damaged_places_file_means_no_places(suite, session, text):
    write_places(session, text)
    shell = suite()
    open_app(shell, "draxel", "d")
    shell.wait_window(lambda w: w.maximized, title="draxel", what="the default maximized window")


def test_a_page_opening_windows_in_a_loop_gets_every_one(suite):
    shell = suite()
    made = shell.eval("""
      const all = [];
      for (let i = 0; i < 6; i++) all.push(orvaneDesktop.windows.open({ app: i % 2 ? 'viewer' : 'draxel' }));
      return (await Promise.all(all)).map((w) => w.id);""")
    assert sorted(made, key=lambda id: int(id.rsplit("-", 1)[1])) == [
        "app-draxel-1", "app-viewer-2", "app-draxel-3", "app-viewer-4", "app-draxel-5", "app-viewer-6"]
    wait_until(lambda: len(shell.windows()) == 7, timeout=30, what="seven windows")
    assert len(listed(shell)) == 7
