"""The app window's page handlers: addresses outside the app go to the default
browser, window.open of app pages makes placed popups, titles follow the page."""

import pytest

from browser import RecordingBrowser
from desktop import Session, start_desktop, wait_until
from harness import hold, start_shell

POPUP_PAGE = {"popup.html": "<!doctype html><title>Popup page</title><script src='harness.js'></script><p>popup</p>"}


def test_outside_link_opens_the_browser_and_the_app_stays(launch, session):
    browser = RecordingBrowser(session)
    shell = launch()
    shell.eval("""
      const a = document.createElement('a');
      a.href = 'https://example.org/followed?q=1';
      a.textContent = 'out';
      document.body.append(a);
      a.click();""")
    browser.wait_for("https://example.org/followed?q=1")
    hold(lambda: shell.eval("return location.href") == "orvane://localhost/index.html", 0.5, what="the app page")

    for url, how in [("https://example.org/tab", "a.target = '_blank'; a.click();"),
                     ("mailto:someone@example.org", "a.click();"),
                     ("tel:+15550100", "a.click();")]:
        shell.eval(f"const a = document.createElement('a'); a.href = {url!r}; document.body.append(a); {how}")
        browser.wait_for(url)
    assert shell.eval("return location.href") == "orvane://localhost/index.html"


def test_window_open_of_an_outside_address_gives_no_window(launch, session):
    browser = RecordingBrowser(session)
    shell = launch()
    before = len(shell.windows())
    assert shell.eval("return window.open('https://example.org/popup') === null") is True
    browser.wait_for("https://example.org/popup")
    hold(lambda: len(shell.windows()) == before, 0.5, what="no new window")


def test_popups_are_live_windows_without_the_bridge(launch):
    shell = launch(files=POPUP_PAGE)
    shell.eval("window.first = window.open('popup.html?harness=p0', '', 'width=500,height=400');")
    shell.wait_connected("p0")
    shell.eval("window.second = window.open('popup.html?harness=p1');")
    shell.wait_connected("p1")
    wait_until(lambda: len(shell.windows()) == 3, what="two popups beside the main window")

    # window.open handed back live handles into the same-origin popups.
    assert shell.eval("return [first.closed, first.document.title, second.closed]") == [False, "Popup page", False]
    assert shell.eval("return [typeof window.orvaneDesktop, typeof window.__ovInvoke, typeof window.__ovDesktopOpen]",
                      window="p0") == ["undefined", "undefined", "undefined"]
    # The popup's page may not reach the shell through the byte path either.
    kind = shell.eval("""
      try {
        const r = await fetch('orvane-ipc://localhost/ov_info', { method: 'POST', body: '{}', headers: { 'x-ov-body': 'json' } });
        return [r.headers.get('x-ov-kind'), await r.text()];
      } catch (e) { return ['failed', String(e)]; }""", window="p0")
    assert kind[0] != "json"
    # Titles: the popup's document title names its window.
    shell.wait_window(lambda w: w is not None, title="Popup page")

    shell.eval("first.close()")
    wait_until(lambda: len(shell.windows()) == 2, what="the first popup to close")


def test_titles_follow_the_page(shell):
    shell.eval("document.title = 'Plans — Draxel'")
    shell.wait_window(lambda w: w.title == "Plans — Draxel", what="the new title")
    shell.eval("document.title = ''")
    hold(lambda: shell.find_window().title == "Plans — Draxel", 0.5, what="the previous title")


@pytest.fixture(scope="module")
def two_monitors():
    # A gap between the monitors: a place on the screen that no monitor shows.
    d = start_desktop(monitors=[(0, 0, 1280, 1024), (2280, 0, 1280, 1024)])
    yield d
    d.close()


@pytest.fixture
def gap_session(two_monitors):
    s = Session(two_monitors)
    yield s
    s.close()


def test_popups_land_on_the_main_windows_monitor(gap_session):
    # WebKit keeps window.open geometry on the opener's monitor; whatever is
    # asked, the popup must be seen whole there, at the size asked for.
    shell = start_shell(gap_session, files=POPUP_PAGE)
    try:
        shell.wait_window(lambda w: w.maximized and w.x < 1280, what="the main window on the left monitor")
        for name, features in [("gap", "left=1500,top=100,width=600,height=400"),
                               ("inside", "left=200,top=150,width=500,height=300")]:
            shell.eval(f"window.open('popup.html?harness={name}', '', {features!r})")
            shell.wait_connected(name)
        wait_until(lambda: len(_popups(shell)) == 2, what="both popups")
        gap, inside = _popups(shell)
        assert (gap.width, gap.height) == (600, 400)
        assert 0 <= gap.x and gap.x + gap.width <= 1280 and 0 <= gap.y and gap.y + gap.height <= 1024
        # One placed well inside a monitor keeps its place and size.
        assert (inside.width, inside.height) == (500, 300)
        assert abs(inside.x - 200) <= 5 and abs(inside.y - 150) <= 30
    finally:
        shell.stop()


def _popups(shell):
    return [w for w in shell.windows() if w.title == "Popup page"]




@pytest.mark.parametrize("how, size, near", [
    # A link and a bare window.open ask for nothing: the default size.
    ("link", (800, 600), None),
    ("", (800, 600), None),
    ("width=500,height=400", (500, 400), None),
    ("left=300,top=200", (800, 600), (300, 200)),
    ("left=300,top=200,width=520,height=380", (520, 380), (300, 200)),
], ids=["link", "no-features", "size", "position", "both"])
def test_popups_get_what_was_asked_and_a_default_otherwise(launch, how, size, near):
    shell = launch(files=POPUP_PAGE)
    if how == "link":
        shell.eval("""const a = document.createElement('a'); a.href = 'popup.html?harness=p';
                      a.target = '_blank'; document.body.append(a); a.click();""")
    else:
        shell.eval(f"window.open('popup.html?harness=p', '', {how!r})")
    shell.wait_connected("p")
    wait_until(lambda: len(_popups(shell)) == 1, what="the popup")
    (popup,) = _popups(shell)
    assert (popup.width, popup.height) == size
    assert shell.eval("return [innerWidth, innerHeight]", window="p") == list(size)
    if near:
        # The client area, under the window manager's frame.
        assert abs(popup.x - near[0]) <= 5 and abs(popup.y - near[1]) <= 30, popup
