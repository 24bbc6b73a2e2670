"""The suite edition: the hub opens one window per app, lists and focuses them,
hears them open, close and gain focus, and hands them files. Where the windows
come back is in test_suite_places.py."""

import json
import os

from harness import app_data_folder, hold, wait_until
from suite_support import SUITE_FILES, open_app, suite  # noqa: F401

EVENTS = "window.events = []; orvaneDesktop.windows.onChange((e) => events.push(e));"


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
