"""The trust boundary, from the attacker's side: popups of every kind, pages of
other origins in frames and popups, and forged page events never get an answer
from a command, while the app's own window keeps its channel."""

import json
import os

import pytest

from browser import RecordingBrowser
from desktop import WaitTimeout, wait_until
from harness import hold

SECRET = "launch file contents 7f3a"

POPUP_PAGE = {"popup.html": "<!doctype html><title>Popup page</title><script src='harness.js'></script><p>popup</p>"}

# Everything a page's script can try: the page object, the invoke function, the
# relay's own events (with and without a made-up key), the key setter, and the
# byte path. Resolves to what each attempt got back.
ATTACK = """
const path = args;
const out = {};
const settle = (p) => Promise.race([
  Promise.resolve().then(() => p).then((v) => ({ ok: JSON.stringify(v) }), (e) => ({ error: String(e && e.message || e) })),
  new Promise((r) => setTimeout(() => r({ silent: true }), 1500)),
]);
out.pageObject = typeof window.orvaneDesktop;
if (window.orvaneDesktop) {
  out.info = await settle(window.orvaneDesktop.info());
  out.stat = await settle(window.orvaneDesktop.stat(path));
  out.read = await settle(window.orvaneDesktop.readFile(path));
}
out.invoke = typeof window.__ovInvoke;
if (typeof window.__ovInvoke === 'function') {
  out.invokeStat = await settle(window.__ovInvoke('ov_stat', { path }));
  out.invokeRead = await settle(window.__ovInvoke('ov_read_file', { path }));
  out.fullscreen = await settle(window.__ovInvoke('ov_set_fullscreen', { on: true }));
}
out.keySetter = typeof window.__ovChannelKey;
const raw = (detail) => settle(new Promise((resolve) => {
  window.addEventListener('__ov-answer', (e) => resolve(String(e.detail)), { once: true });
  window.dispatchEvent(new CustomEvent('__ov-call', { detail }));
}));
out.rawEvent = await raw('9001\\n"ov_stat"\\n' + JSON.stringify({ path }));
out.rawEventForgedKey = await raw('9002\\nforged\\n"ov_stat"\\n' + JSON.stringify({ path }));
out.rawFullscreen = await raw('9003\\n"ov_set_fullscreen"\\n{"on":true}');
try {
  const r = await fetch('orvane-ipc://localhost/ov_read_file', {
    method: 'POST', body: JSON.stringify({ path }), headers: { 'x-ov-body': 'json' } });
  out.bytePath = { kind: r.headers.get('x-ov-kind'), text: await r.text() };
} catch (e) {
  out.bytePath = { failed: String(e) };
}
return out;
"""


def eval_after_cut(shell, js, window="main", args=None):
    """A navigation of the window's own page that is stopped only at the answer
    cuts off the loads the page had in flight, the harness's poll among them:
    a snippet handed to that poll is lost, so ask again."""
    for _ in range(4):
        try:
            return shell.eval(js, window=window, args=args, timeout=3)
        except WaitTimeout:
            continue
    raise AssertionError(f"page {window} never answered again")


def assert_nothing_answered(got, secret_path):
    text = json.dumps(got)
    assert SECRET not in text, got
    assert '"size"' not in text and "windowId" not in text, got
    for name in ("info", "stat", "read", "fullscreen", "invokeStat", "invokeRead"):
        if name in got:
            assert "ok" not in got[name], (name, got)
    for name in ("rawEvent", "rawEventForgedKey", "rawFullscreen"):
        answer = got[name]
        # Either nothing, or an error text ("1…"), never a value ("0…").
        assert answer.get("silent") or json.loads(answer["ok"]).split("\n")[1].startswith("1"), (name, got)
    assert got["keySetter"] == "undefined", got
    assert got["bytePath"].get("kind") != "bytes" and got["bytePath"].get("kind") != "json", got


@pytest.fixture
def granted(launch, session):
    path = os.path.join(session.root, "granted.txt")
    with open(path, "w") as f:
        f.write(SECRET)
    shell = launch(files=POPUP_PAGE, args=[path])
    # The main window may read it: the file was given on the command line.
    assert shell.eval("return (await window.orvaneDesktop.stat(args)).size", args=path) == len(SECRET)
    return shell, path


POPUPS = {
    "link-blank": """const a = document.createElement('a'); a.href = 'popup.html?harness=victim';
                     a.target = '_blank'; document.body.append(a); a.click();""",
    "noopener": "window.open('popup.html?harness=victim', '_blank', 'noopener');",
    "with-opener": "window.victim = window.open('popup.html?harness=victim');",
    "named-target": """window.open('popup.html?harness=victim', 'helpwindow', 'width=600,height=500');""",
    "link-named": """const a = document.createElement('a'); a.href = 'popup.html?harness=victim';
                     a.target = 'elsewhere'; document.body.append(a); a.click();""",
}


@pytest.mark.parametrize("kind", sorted(POPUPS))
def test_no_popup_gets_an_answer(granted, kind):
    shell, path = granted
    shell.eval(POPUPS[kind])
    shell.wait_connected("victim")
    got = shell.eval(ATTACK, window="victim", args=path, timeout=30)
    assert_nothing_answered(got, path)
    # Fullscreen asked from the popup reached nothing.
    hold(lambda: not shell.window(title="Draxel").fullscreen, 0.3, what="the main window not fullscreen")
    # The main window keeps its channel.
    assert shell.eval("return (await window.orvaneDesktop.stat(args)).size", args=path) == len(SECRET)
    assert shell.eval("return (await window.orvaneDesktop.info()).windowId") == "main"


def test_a_popup_cannot_show_a_foreign_page(granted, session):
    shell, path = granted
    browser = RecordingBrowser(session)
    foreign = f"http://orvane.localhost:{shell.harness.port}/foreign.html?harness=foreign"
    shell.harness.serve("/foreign.html", '<!doctype html><script src="/harness.js"></script><p>foreign</p>')

    # Opened straight at a foreign address: the browser gets it, the page no window.
    before = len(shell.windows())
    assert shell.eval("return window.open(args) === null", args=foreign) is True
    browser.wait_for(foreign)
    hold(lambda: len(shell.windows()) == before, 0.3, what="no new window")

    # An app popup sent to a foreign address, by a link and by a script: it stays
    # on its app page, and the address goes to the browser.
    shell.eval("window.victim = window.open('popup.html?harness=victim')")
    shell.wait_connected("victim")
    shell.eval("""const a = document.createElement('a'); a.href = args; document.body.append(a); a.click();""",
               window="victim", args=foreign + "&by=link")
    browser.wait_for(foreign + "&by=link")
    shell.eval("setTimeout(() => { location.href = args; }, 0)", window="victim", args=foreign + "&by=script")
    browser.wait_for(foreign + "&by=script")
    assert eval_after_cut(shell, "return location.href", window="victim").startswith("orvane://localhost/popup.html")
    hold(lambda: shell.eval("return location.href", window="victim").startswith("orvane://localhost/popup.html"),
         0.5, what="the popup on its app page")
    with pytest.raises(AssertionError):
        shell.wait_connected("foreign", timeout=1)


def test_a_foreign_frame_loads_but_neither_calls_nor_takes_the_window(granted, session):
    shell, path = granted
    browser = RecordingBrowser(session)
    harness = shell.harness
    harness.serve("/map.html", '<!doctype html><script src="/harness.js"></script><p>map</p>')
    shell.eval("""const frame = document.createElement('iframe');
                  frame.src = args; document.body.append(frame);""",
               args=f"http://orvane.localhost:{harness.port}/map.html?harness=map")
    shell.wait_connected("map")
    assert any(path.startswith("/map.html") for _, path in harness.requests), harness.requests
    hold(lambda: not browser.urls(), 0.5, what="no browser for a frame")

    got = shell.eval(ATTACK, window="map", args=path, timeout=30)
    assert got["pageObject"] == "undefined" and got["invoke"] == "undefined", got
    assert_nothing_answered(got, path)

    # After one click inside it, the frame moves the app's window elsewhere: the
    # app stays, and the address goes to the browser.
    taken = f"http://orvane.localhost:{harness.port}/taken.html"
    shell.eval("document.addEventListener('click', () => { top.location.href = args; })", window="map", args=taken)
    x, y = shell.eval("""const r = document.querySelector('iframe').getBoundingClientRect();
                         return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];""")
    main = shell.window(title="Draxel")
    shell.desktop.run("xdotool", "mousemove", str(main.x + x), str(main.y + y), "click", "1")
    browser.wait_for(taken)
    assert eval_after_cut(shell, "return location.href") == "orvane://localhost/index.html"
    hold(lambda: shell.eval("return location.href") == "orvane://localhost/index.html", 1.0, what="the app page")
    assert shell.eval("return (await window.orvaneDesktop.info()).windowId") == "main"

    # A top-level link to the same address, followed by the person, still goes
    # to the browser. (With foreign content in the page, the shell cannot tell
    # the app's scripted clicks from the frame's: those need the person.)
    link = f"http://orvane.localhost:{harness.port}/map.html?followed=1"
    x, y = shell.eval("""const a = document.createElement('a'); a.href = args; a.textContent = 'out';
                         document.body.prepend(a); const r = a.getBoundingClientRect();
                         return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];""", args=link)
    shell.desktop.run("xdotool", "mousemove", str(main.x + x), str(main.y + y), "click", "1")
    browser.wait_for(link)
    assert shell.eval("return location.href") == "orvane://localhost/index.html"


@pytest.mark.parametrize("address", ["orvane://LOCALHOST/index.html?harness=again", "orvane://localhost?harness=again",
                                     "orvane://elsewhere/index.html?harness=again"])
def test_other_forms_of_the_app_address_land_on_the_app_origin(shell, address):
    shell.eval("setTimeout(() => { location.href = args; }, 0)", args=address)
    shell.wait_connected("again")
    assert shell.eval("return location.href", window="again").startswith("orvane://localhost/")
    assert shell.eval("return (await window.orvaneDesktop.info()).windowId", window="again") == "main"
