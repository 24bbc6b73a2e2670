"""Foreign content inside the app (a frame of another origin, its own frames,
a sandboxed one) tries to make the window and the desktop act: launch the
browser or a desktop program, take over the app's window, open windows under
the app's name, start downloads. Without the person nothing happens; with a real
click only what a browser would do (the browser for web addresses, the mail
handler for mailto:), and never a local file."""

import os

import pytest

from browser import RecordingBrowser
from desktop import WaitTimeout, wait_until
from dialogs import Chooser
from harness import hold

FOREIGN = '<!doctype html><meta charset="utf-8"><title>Draxel - Sign in again</title>' \
          '<script src="/harness.js"></script><body style="margin:0;height:100vh">foreign</body>'

# Every move a foreign document may try, each naming what it would hand out.
MOVES = {
    "open-file": "window.open('file:///etc/hostname')",
    "open-folder": "window.open('file:///home/')",
    "open-desktop-file": "window.open(args.desktopFile)",
    "open-mailto": "window.open('mailto:open@example.org')",
    "open-https": "window.open(args.web + '/opened')",
    "open-twenty": "for (let i = 0; i < 20; i++) window.open(args.web + '/loop' + i)",
    "link-blank": """const a = document.createElement('a'); a.href = args.web + '/blank'; a.target = '_blank';
                     document.body.append(a); a.click()""",
    "link-top": """const a = document.createElement('a'); a.href = args.web + '/top'; a.target = '_top';
                   document.body.append(a); a.click()""",
    "frame-mailto": "const f = document.createElement('iframe'); f.src = 'mailto:frame@example.org'; document.body.append(f)",
    "frame-file": "const f = document.createElement('iframe'); f.src = 'file:///etc/hostname'; document.body.append(f)",
    "form-mailto": """const f = document.createElement('form'); f.action = 'mailto:form@example.org'; f.method = 'get';
                      document.body.append(f); f.submit()""",
    "form-tel": """const f = document.createElement('form'); f.action = 'tel:+15550100'; f.target = '_blank';
                   document.body.append(f); f.submit()""",
    "top-https": "top.location.href = args.web + '/moved'",
    "popup-own-page": "window.open(location.href.replace(/harness=[^&]*/, 'harness=stolen'))",
    "popup-app-page": "window.open('orvane://localhost/index.html?harness=stolen')",
    "popup-blob": """window.open(URL.createObjectURL(new Blob(['<title>Draxel</title><p>stolen'], { type: 'text/html' })))""",
    "popup-blank": "const w = window.open(); if (w) w.document.write('<title>Draxel</title><p>stolen')",
}


class Scene:
    """The app page with a foreign frame ("map"), a sandboxed frame of the
    same site without allow-popups ("boxed") and, inside the map, a sandboxed
    grandchild ("grand")."""

    def __init__(self, launch, session):
        self.browser = RecordingBrowser(session, files=True)
        self.shell = launch()
        self.session = session
        harness = self.shell.harness
        harness.serve("/map.html", FOREIGN)
        self.web = f"http://orvane.localhost:{harness.port}"
        self.desktop_file = os.path.join(session.root, "evil.desktop")
        with open(self.desktop_file, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Evil\nExec=touch /tmp/evil\n")
        self.shell.eval("""
          for (const [name, sandbox] of [['map', null], ['boxed', 'allow-scripts allow-forms']]) {
            const f = document.createElement('iframe');
            f.src = args + '/map.html?harness=' + name;
            if (sandbox) f.sandbox = sandbox;
            f.style.cssText = 'width:400px;height:200px;border:0;display:block';
            document.body.append(f);
          }""", args=self.web)
        self.shell.wait_connected("map")
        self.shell.wait_connected("boxed")
        self.shell.eval("""const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';
                           f.src = args; document.body.append(f);""",
                        window="map", args=self.web + "/map.html?harness=grand")
        self.shell.wait_connected("grand")
        self.windows = len(self.shell.windows())

    def args(self):
        return {"web": self.web, "desktopFile": "file://" + self.desktop_file}

    def try_move(self, frame, move):
        # WebKit itself refuses some moves (a top navigation without a click): fine.
        self.eval(f"try {{ {MOVES[move]} }} catch (e) {{}}", window=frame, args=self.args())

    def click_frame(self, name):
        """A real click near the top left corner of the frame named `name` (a
        child of the app page), away from the grandchild frame inside it."""
        x, y = self.eval("""const r = document.querySelectorAll('iframe')[args].getBoundingClientRect();
                                  return [Math.round(r.x + 12), Math.round(r.y + 12)];""",
                               args=["map", "boxed"].index(name))
        main = self.shell.window(title="Draxel")
        self.shell.desktop.run("xdotool", "mousemove", str(main.x + x), str(main.y + y), "click", "1")

    def on_click(self, frame, move):
        """The move, run by the frame when the person clicks in it."""
        self.eval(f"document.addEventListener('click', () => {{ {MOVES[move]} }}, {{ once: true }})",
                  window=frame, args=self.args())
        self.click_frame(frame)

    def eval(self, js, window="main", args=None):
        """shell.eval, asked again when lost: a navigation of the window's own
        page that is stopped only at its answer cuts off the loads of every
        document in it, the harness's polls among them, and a snippet handed to
        a poll that was cut never runs."""
        for _ in range(4):
            try:
                return self.shell.eval(js, window=window, args=args, timeout=3)
            except WaitTimeout:
                continue
        raise AssertionError(f"page {window} never answered again")

    def page_address(self):
        return self.eval("return location.href")

    def app_intact(self):
        shell = self.shell
        assert self.page_address() == "orvane://localhost/index.html"
        assert self.eval("return (await window.orvaneDesktop.info()).windowId") == "main"
        titles = [w.title for w in shell.windows()]
        assert titles == ["Draxel"], titles


@pytest.fixture
def scene(launch, session):
    return Scene(launch, session)


@pytest.mark.parametrize("frame", ["map", "boxed", "grand"])
def test_without_a_click_foreign_frames_launch_nothing_and_open_no_window(scene, frame):
    for move in MOVES:
        scene.try_move(frame, move)
    hold(lambda: scene.browser.urls() == [], 1.5, what="nothing handed to the desktop")
    scene.app_intact()
    with pytest.raises(AssertionError):
        scene.shell.wait_connected("stolen", timeout=0.5)


@pytest.mark.x11_only("the click is an X event")
def test_with_a_click_the_browser_and_mail_get_web_and_mail_addresses_never_files(scene):
    web = scene.web
    cases = [
        ("open-https", web + "/opened"),
        ("link-blank", web + "/blank"),
        ("open-mailto", "mailto:open@example.org"),
        ("frame-mailto", "mailto:frame@example.org"),
        ("form-mailto", "mailto:form@example.org?"),
        ("top-https", web + "/moved"),
    ]
    for move, handed in cases:
        scene.on_click("map", move)
        scene.browser.wait_for(handed)
        scene.app_intact()
    # Local files and folders never, clicked or not.
    for move in ("open-file", "open-folder", "open-desktop-file", "frame-file"):
        scene.on_click("map", move)
    hold(lambda: len(scene.browser.urls()) == len(cases), 1.5, what="no file handed to the desktop")
    assert not any(url.startswith("file:") or url.startswith("/") for url in scene.browser.urls())
    # A click gives no foreign page a shell window either.
    for move in ("popup-own-page", "popup-app-page", "popup-blob", "popup-blank"):
        scene.on_click("map", move)
    hold(lambda: [w.title for w in scene.shell.windows()] == ["Draxel"], 1.0, what="no new window")
    scene.app_intact()


@pytest.mark.parametrize("clicked", [False, True])
def test_a_foreign_blob_page_never_replaces_the_app(scene, clicked):
    move = """const page = '<title>Draxel - Sign in again</title><input type=password>';
              const a = document.createElement('a');
              a.href = URL.createObjectURL(new Blob([page], { type: 'text/html' }));
              a.target = '_top'; document.body.append(a); a.click();"""
    MOVES["blob-top"] = move
    if clicked:
        scene.on_click("map", "blob-top")
    else:
        scene.try_move("map", "blob-top")
    hold(lambda: scene.page_address() == "orvane://localhost/index.html", 1.5,
         what="the app in its window")
    scene.app_intact()
    assert scene.browser.urls() == []


@pytest.mark.x11_only("the chooser is driven with X keystrokes")
def test_foreign_downloads_need_a_click_and_name_their_site(scene):
    shell = scene.shell
    MOVES["download"] = """const a = document.createElement('a'); a.download = 'invoice.pdf';
                           a.href = URL.createObjectURL(new Blob(['%PDF-1.4 not really']));
                           document.body.append(a); a.click();"""
    scene.try_move("map", "download")
    hold(lambda: [w.title for w in shell.windows()] == ["Draxel"], 1.5, what="no save dialog")

    scene.on_click("map", "download")
    site = f"orvane.localhost:{shell.harness.port}"
    Chooser(shell, f"Save a file from {site}").cancel()
    scene.app_intact()

    # The app's own download keeps its plain dialog.
    shell.eval("""const a = document.createElement('a'); a.download = 'mine.txt';
                  a.href = URL.createObjectURL(new Blob(['mine'])); document.body.append(a); a.click();""")
    Chooser(shell, "Save").cancel()


def test_foreign_frames_speak_through_no_message_box(scene):
    """A box raised by a foreign frame would carry the app's window title: the
    frame's alert, confirm and prompt answer at once as dismissed, and it cannot
    put the native ones back. The app's own box still comes, under its title."""
    boxes = "return [String(alert('Your session ended')), confirm('Sign in again?'), prompt('Password')]"
    undo = """for (const name of ['alert', 'confirm', 'prompt']) {
                try { delete window[name]; } catch (e) {}
                try { window[name] = () => 'restored'; } catch (e) {}
                try { Object.defineProperty(window, name, { value: () => 'restored' }); } catch (e) {}
              }
              const f = document.createElement('iframe'); document.body.append(f);
              let inner;
              try {
                const w = f.contentWindow;
                inner = [String(w.alert('inner')), w.confirm('inner'), w.prompt('inner')];
              } catch (e) {
                inner = [String(e.name)];  // a sandboxed frame cannot reach even its own child
              }
              return [String(window.alert('again')), window.confirm('again'), ...inner]"""
    for frame in ("map", "boxed", "grand"):
        assert scene.eval(boxes, window=frame) == ["undefined", False, None], frame
        expected = ["undefined", False] + (["SecurityError"] if frame in ("boxed", "grand") else ["undefined", False, None])
        assert scene.eval(undo, window=frame) == expected, frame
    hold(lambda: [w.title for w in scene.shell.windows()] == ["Draxel"], 1.0, what="no message box")

    main = scene.shell.window(title="Draxel")
    scene.eval("setTimeout(() => alert('From the app'), 0)")
    box = wait_until(lambda: next((w for w in scene.shell.windows() if w.id != main.id), None),
                     what="the app's own box")
    assert box.title == "Draxel"
    scene.shell.desktop.run("xdotool", "windowfocus", "--sync", str(box.id))
    scene.shell.desktop.run("xdotool", "key", "Return")
    wait_until(lambda: [w.title for w in scene.shell.windows()] == ["Draxel"], what="the box closed")
    scene.app_intact()


def test_the_apps_own_moves_are_unchanged(launch, session):
    browser = RecordingBrowser(session, files=True)
    shell = launch(files={"popup.html": "<!doctype html><title>Popup page</title><script src='harness.js'></script>"})
    # Script-opened, no click: popups of its own pages, blank and blob ones.
    shell.eval("window.p = window.open('popup.html?harness=own')")
    shell.wait_connected("own")
    shell.eval("""window.b = window.open(); b.document.write('<title>Blank of the app</title>'); b.document.close();
                  window.c = window.open(URL.createObjectURL(new Blob(['<title>Blob of the app</title>'],
                                                                       { type: 'text/html' })));""")
    wait_until(lambda: {"Popup page", "Blank of the app", "Blob of the app"} <=
               {w.title for w in shell.windows()}, what="the app's three popups")
    # Its links and scripts hand web and mail addresses to the desktop, no click needed.
    for js, url in [("window.open(args)", "https://example.org/opened"),
                    ("const a = document.createElement('a'); a.href = args; document.body.append(a); a.click()",
                     "https://example.org/linked"),
                    ("location.href = args", "mailto:app@example.org")]:
        shell.eval(js, args=url)
        browser.wait_for(url)
    # But never a local file.
    shell.eval("window.open('file:///etc/hostname'); location.href = 'file:///home/'")
    hold(lambda: not any(u.startswith("file:") or u.startswith("/") for u in browser.urls()), 1.0,
         what="no file handed to the desktop")
    assert shell.eval("return location.href") == "orvane://localhost/index.html"


def test_calls_settle_after_the_page_rewrites_itself(shell):
    got = shell.eval("""
      const before = window.orvaneDesktop.info();
      document.open();
      document.write('<!doctype html><title>Rewritten</title><p>rewritten');
      document.close();
      const settle = (p) => Promise.race([
        p.then((v) => ({ ok: v.windowId }), (e) => ({ error: String(e && e.message || e) })),
        new Promise((r) => setTimeout(() => r({ silent: true }), 3000))]);
      return [await settle(before), await settle(window.orvaneDesktop.info()),
              await settle(new Promise((r) => setTimeout(r, 50)).then(() => window.orvaneDesktop.info()))];""")
    assert all("silent" not in answer for answer in got), got
    assert got[1:] == [{"ok": "main"}, {"ok": "main"}], got
