"""What a page may ask beyond its files: the person is asked in a box titled
with the app's name, answers with keys, and the answer is remembered with the
app's state across starts until the person takes it back. Allowed
notifications reach the desktop's notification service. A request made while
content of another origin is in the page is refused without a box."""

import pytest

from desktop import wait_until
from desktop_program import WITH_ACCESSIBILITY, NotificationService, menu_items, page_settings
from harness import hold

# A page that asks on a click anywhere (notifications need the person's gesture).
PAGE = """<!doctype html><title>Notes</title><script src='/harness.js'></script>
<style>html, body { margin: 0; height: 100%; }</style>
<body><script>
window.asked = [];
addEventListener('click', async () => { window.asked.push(await Notification.requestPermission()); });
</script></body>"""


@pytest.fixture
def notifications(session, tmp_path):
    service = NotificationService(session, str(tmp_path))
    yield service
    service.close()


def box(shell, main, title, timeout=10.0):
    """The shell's question box over `main`."""
    return wait_until(lambda: next((w for w in shell.windows() if w.id != main.id and w.title == title), None),
                      timeout, what=f"a box titled {title!r}")


def press(shell, window, *keys):
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(window.id))
    shell.desktop.run("xdotool", "key", *keys)


def click_page(shell, main):
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), "400", "300", "click", "1")


def remembered(session):
    return page_settings(session, "permissions")


def query(shell, name):
    return shell.eval("return (await navigator.permissions.query({name: args})).state", args=name)


def test_asked_answered_with_keys_remembered_and_taken_back(launch, session, notifications, tmp_path):
    shell = launch(files={"index.html": PAGE}, env_extra=WITH_ACCESSIBILITY)
    main = shell.window()
    assert shell.eval("return Notification.permission") == "default"
    assert query(shell, "notifications") == "prompt"

    # Escape dismisses: refused this once, nothing remembered, asked again.
    click_page(shell, main)
    press(shell, box(shell, main, "Draxel"), "Escape")
    wait_until(lambda: shell.eval("return asked") == ["denied"], what="the refusal")
    assert remembered(session) is None

    click_page(shell, main)
    question = box(shell, main, "Draxel")
    shell.desktop.screenshot(str(tmp_path / "question.png"))
    press(shell, question, "alt+a")
    wait_until(lambda: shell.eval("return asked") == ["denied", "granted"], what="the answer")
    assert remembered(session) == {"notifications": True}
    shell.eval("new Notification('Saved', {body: 'plans.dxf is on the disk'}); return null")
    shown = wait_until(notifications.shown, what="the notification at the desktop's service")
    assert [(n["app_name"], n["summary"], n["body"]) for n in shown] == [("Draxel", "Saved", "plans.dxf is on the disk")]
    shell.stop()

    # Remembered across a start: granted from the first moment, never asked again.
    shell = launch(files={"index.html": PAGE}, env_extra=WITH_ACCESSIBILITY)
    main = shell.window()
    assert shell.eval("return Notification.permission") == "granted"
    assert query(shell, "notifications") == "granted"
    click_page(shell, main)
    wait_until(lambda: shell.eval("return asked") == ["granted"], what="the remembered answer")
    assert len(shell.windows()) == 1

    # Taken back from the window's context menu: Permissions…, then Forget.
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), "400", "300", "click", "3")
    assert "Permissions…" in menu_items(shell)
    shell.desktop.run("xdotool", "key", "Up", "Return")  # the last item
    listing = box(shell, main, "Draxel Permissions")
    shell.desktop.screenshot(str(tmp_path / "permissions.png"))
    press(shell, listing, "space")
    wait_until(lambda: remembered(session) == {}, what="the answer forgotten")
    press(shell, listing, "Escape")
    assert query(shell, "notifications") == "prompt"
    # This page still believes it may; the desktop no longer gets them.
    shell.eval("new Notification('Again', {body: 'not shown'}); return null")
    hold(lambda: len(notifications.shown()) == 1, 1.0, what="no further notification")


LOCATE = """return await new Promise((done) => navigator.geolocation.getCurrentPosition(
              () => done('position'), (e) => done(e.code), {timeout: 20000}))"""


def test_a_refusal_is_remembered(launch, session):
    shell = launch(files={"index.html": PAGE})
    main = shell.window()
    shell.eval("window.where = null; (async () => { window.where = await (async () => {" + LOCATE +
               "})(); })(); return null")
    # Enter takes the default answer, which refuses.
    press(shell, box(shell, main, "Draxel"), "Return")
    wait_until(lambda: shell.eval("return where") == 1, what="the refusal")
    assert remembered(session) == {"geolocation": False}
    assert query(shell, "geolocation") == "denied"
    assert shell.eval(LOCATE, timeout=25) == 1
    assert len(shell.windows()) == 1


def test_foreign_content_is_never_asked_for(launch, session):
    shell = launch(files={"index.html": PAGE})
    # A frame of another origin the app even lets ask.
    url = shell.harness.serve("/map.html", "<!doctype html><script src='/harness.js'></script><p>a map</p>")
    shell.eval("const f = document.createElement('iframe'); f.allow = 'geolocation'; f.src = args;"
               "document.body.append(f); return null", args=url)
    shell.wait_connected("frame")
    assert shell.eval(LOCATE, window="frame", timeout=25) == 1
    # While that frame is in the page nobody can tell who asks: the app too is refused.
    assert shell.eval(LOCATE, timeout=25) == 1
    assert query(shell, "geolocation") == "denied"
    assert len(shell.windows()) == 1
    assert remembered(session) is None
