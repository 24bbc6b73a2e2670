"""A page whose web process dies comes back: the window says so in the shell's
own words and reloads the app's page, whose channel works again; a page that
dies again right after is left for the person to reload. In the suite, an app
window keeps its number and the hub's relay answers again."""

import time

from desktop import wait_until
from desktop_program import WITH_ACCESSIBILITY, atspi, kill, web_processes
import harness
from harness import hold
from suite_support import SUITE_FILES, open_app
from test_control import hub_config, hub_files, post

CHANNEL = "return (await orvaneDesktop.info()).windowId"


def kill_page(shell, pids, window="main", timeout=30):
    """Kills `pids` (the page's web processes); waits for `window` to connect anew."""
    seen = len(shell.harness.connections(window))
    kill(pids)
    return shell.wait_connected(window, after=seen, timeout=timeout)


def test_a_killed_page_comes_back_with_its_channel_but_not_in_a_loop(launch, tmp_path):
    shell = launch()
    assert shell.eval(CHANNEL) == "main"
    shell.eval("window.unsaved = 'work'; return null")
    main = shell.window()

    kill_page(shell, web_processes(shell))
    assert shell.eval(CHANNEL) == "main"
    assert shell.eval("return window.unsaved ?? null") is None  # a new page: what was in memory is gone
    assert shell.proc.poll() is None and shell.window().id == main.id
    shell.desktop.screenshot(str(tmp_path / "reloaded.png"))

    # Dead again right after: no reload loop. The bar's Reload has the focus.
    seen = len(shell.harness.connections("main"))
    kill(web_processes(shell))
    hold(lambda: len(shell.harness.connections("main")) == seen, 3, what="no reload on its own")
    shell.desktop.screenshot(str(tmp_path / "crashed-again.png"))
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(main.id))
    shell.desktop.run("xdotool", "key", "Return")
    shell.wait_connected("main", after=seen, timeout=30)
    assert shell.eval(CHANNEL) == "main"


def test_a_suite_app_window_and_the_hub_come_back(launch):
    files = hub_files(SUITE_FILES)
    shell = launch(files=files, shell_json=hub_config())
    info = shell.eval("return await orvaneDesktop.control.start()")
    ping = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
    assert post(info, ping)[0] == 200

    before = web_processes(shell)
    app_id = open_app(shell, "draxel", "drawing")
    # The app window's own process: the one that came with it.
    own = wait_until(lambda: web_processes(shell) - before, 15, what="the app window's web process")
    kill_page(shell, own, window="drawing")
    assert shell.eval(CHANNEL, window="drawing") == app_id
    assert shell.eval("return (await orvaneDesktop.windows.list()).map(w => w.id)") == ["main", app_id]

    # The hub: its page comes back, and with it the control endpoint's relay.
    kill_page(shell, before & web_processes(shell))
    deadline = time.monotonic() + 30
    while True:
        status, _, body = post(info, ping)
        if status == 200 and "result" in (body or {}):
            break
        assert time.monotonic() < deadline, body
        time.sleep(0.2)
    assert shell.eval(CHANNEL) == "main"
    assert shell.eval(CHANNEL, window="drawing") == app_id


def test_a_page_that_runs_out_of_memory_says_so(launch):
    # The test build has WebKit end a web process past 600 MiB.
    shell = launch(binary=harness.testing_binary(), env_extra=dict(WITH_ACCESSIBILITY, ORVANE_TEST_WEB_MEMORY_LIMIT_MB="600"))
    seen = len(shell.harness.connections("main"))
    shell.eval("window.held = []; const fill = () => { const b = new Uint8Array(64 << 20); b.fill(1);"
               " held.push(b); if (held.length < 40) setTimeout(fill, 50); }; fill(); return null")
    shell.wait_connected("main", after=seen, timeout=60)
    assert shell.eval(CHANNEL) == "main"
    said = wait_until(lambda: atspi(shell, "texts", shell.pid), what="the bar's words")
    assert "Draxel ran out of memory." in said, said
