"""The shell as a desktop program rather than a browser tab: the context menu
edits, copies and checks spelling but never navigates; zoom, full screen,
close and quit keys act only when the page did not take them; the page can see
its storage quota; a download's Save dialog opens in the download folder; the
window fits a screen whose scale makes the usual minimum too large."""

import os

from desktop import wait_until
from desktop_program import WITH_ACCESSIBILITY, atspi, menu_items, page_settings
from dialogs import Chooser
from harness import hold

PAGE = """<!doctype html><title>Desk</title><script src='/harness.js'></script>
<style>html, body { margin: 0; height: 100%; } a, textarea { position: absolute; font-size: 30px; }</style>
<a id="link" href="https://example.org/" style="left: 20px; top: 20px">a link</a>
<textarea id="text" style="left: 20px; top: 120px; width: 500px; height: 80px"></textarea>
<script>
window.keys = [];
window.take = false;
addEventListener('keydown', (e) => { window.keys.push(e.key); if (window.take) e.preventDefault(); });
</script>"""

BROWSER_ITEMS = {"Back", "Forward", "Stop", "Reload", "Open Link", "Open Link in New Window", "Download Linked File"}


def right_click(shell, main, x, y):
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), str(x), str(y), "click", "3")


def close_menu(shell):
    shell.desktop.run("xdotool", "key", "Escape")
    wait_until(lambda: atspi(shell, "menu", shell.pid) == [], what="the menu to close")


def test_the_context_menu_edits_and_copies_but_never_navigates(launch):
    shell = launch(files={"index.html": PAGE},
                   env_extra=dict(WITH_ACCESSIBILITY, ORVANE_DESKTOP_INSPECTOR="1"))
    main = shell.window()

    right_click(shell, main, 40, 40)
    on_link = menu_items(shell)
    assert on_link == ["Copy Link Location", "Inspect Element"]
    close_menu(shell)

    # A misspelt word: the locale's dictionary offers its spelling.
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), "200", "160", "click", "1")
    shell.desktop.run("xdotool", "type", "--delay", "20", "speling ")
    right_click(shell, main, 50, 140)
    in_text = menu_items(shell)
    assert "spelling" in in_text and "Paste" in in_text and "Select All" in in_text, in_text
    assert not BROWSER_ITEMS & set(in_text), in_text
    close_menu(shell)

    # The page's empty space: no Back, Forward or Reload, only the developer tools asked for.
    right_click(shell, main, 700, 500)
    assert menu_items(shell) == ["Inspect Element"]
    close_menu(shell)


def focus_page(shell, main):
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), "700", "500", "click", "1")
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(main.id))


def key(shell, name):
    shell.desktop.run("xdotool", "key", name)


def taken(shell, name, check, what):
    """Presses `name` while the page takes its keys: the page saw it and `check` holds."""
    shell.eval("window.take = true; window.keys = []; return null")
    key(shell, name)
    wait_until(lambda: shell.eval("return keys.length") > 0, what=f"the page to see {name}")
    hold(check, 1.0, what=what)
    shell.eval("window.take = false; return null")


def test_zoom_fullscreen_and_close_keys_act_only_when_the_page_does_not_take_them(launch, session):
    shell = launch(files={"index.html": PAGE})
    main = shell.window()
    focus_page(shell, main)
    width = shell.eval("return innerWidth")

    taken(shell, "ctrl+plus", lambda: shell.eval("return innerWidth") == width, "the zoom unchanged")
    key(shell, "ctrl+plus")
    wait_until(lambda: shell.eval("return innerWidth") < width, what="the page zoomed in")
    assert page_settings(session, "zoom") == {"main": 1.1}
    key(shell, "ctrl+0")
    wait_until(lambda: shell.eval("return innerWidth") == width, what="the zoom reset")
    key(shell, "ctrl+minus")
    wait_until(lambda: shell.eval("return innerWidth") > width, what="the page zoomed out")
    assert page_settings(session, "zoom") == {"main": 0.9}

    taken(shell, "F11", lambda: not shell.find_window().fullscreen, "not full screen")
    key(shell, "F11")
    shell.wait_window(lambda w: w.fullscreen, what="full screen")
    key(shell, "F11")
    shell.wait_window(lambda w: not w.fullscreen, what="full screen left")

    taken(shell, "ctrl+w", lambda: shell.proc.poll() is None, "the window still open")
    key(shell, "ctrl+w")
    assert shell.wait(timeout=15) == 0

    # The zoom is the app's: the next start shows the page as it was left.
    shell = launch(files={"index.html": PAGE})
    assert shell.eval("return innerWidth") > width


def test_quit_closes_every_window_through_its_page(launch):
    shell = launch(files={"index.html": PAGE})
    main = shell.window()
    shell.eval("window.open('/index.html?harness=popup', '', 'width=640,height=480'); return null")
    shell.wait_connected("popup")
    wait_until(lambda: len(shell.windows()) == 2, what="the popup's window")
    focus_page(shell, main)
    taken(shell, "ctrl+q", lambda: len(shell.windows()) == 2, "both windows open")
    # A page asking before it is left keeps its window until the person answers.
    key(shell, "ctrl+q")
    assert shell.wait(timeout=15) == 0


def test_storage_quota_and_the_download_folder(launch, session):
    downloads = os.path.join(session.home, "Fetched")
    os.makedirs(downloads)
    with open(os.path.join(session.config_home, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
    shell = launch(files={"index.html": PAGE})

    estimate = shell.eval("const e = await navigator.storage.estimate(); return [e.quota, e.usage]")
    assert estimate[0] > 0 and estimate[1] >= 0, estimate
    assert shell.eval("return typeof navigator.storage.persist") == "function"

    shell.eval("""
      const a = document.createElement('a');
      a.download = 'report.txt';
      a.href = URL.createObjectURL(new Blob(['made in the page\\n'], { type: 'text/plain' }));
      document.body.append(a);
      a.click(); return null""")
    # Accepted as offered: the suggested name, in the person's download folder.
    assert Chooser(shell, "Save").accept() is None
    wait_until(lambda: os.path.exists(os.path.join(downloads, "report.txt")), what="the download in Fetched")


def test_the_window_fits_a_scaled_screen(launch):
    shell = launch(env_extra={"GDK_SCALE": "2"})
    desktop = shell.desktop
    info = shell.wait_window(lambda w: w.maximized, what="the maximized window")
    assert info.y + info.height <= desktop.height and info.x + info.width <= desktop.width, info
