"""Closing a window goes through its page: a page with unsaved work asks, the
person answers in a native box, a hung page cannot keep its window open.
And the developer tools for app authors, only when asked for."""

import time

from desktop import wait_until
from harness import hold

EDITOR = """<!doctype html><title>Editor</title><script src='/harness.js'></script>
<script>
addEventListener('beforeunload', (event) => {
  if (window.unsaved) { event.preventDefault(); event.returnValue = ''; }
});
</script><p>An editor with unsaved work.</p>"""


def touch_page(shell, main):
    # WebKit asks before unload only on behalf of a page the person has used.
    shell.desktop.run("xdotool", "mousemove", "--window", str(main.id), "300", "300", "click", "1")


def close_button(shell, main):
    """The window manager's close, as the title bar's button sends it."""
    shell.desktop.run("wmctrl", "-i", "-c", hex(main.id))


def question(shell, main, timeout=10.0):
    return wait_until(lambda: next((w for w in shell.windows() if w.id != main.id), None), timeout,
                      what="the page's question")


def answer(shell, box, key):
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(box.id))
    shell.desktop.run("xdotool", "key", key)


def test_unsaved_work_is_asked_about_and_the_person_decides(launch, tmp_path):
    shell = launch(files={"index.html": EDITOR})
    main = shell.window()
    touch_page(shell, main)
    shell.eval("window.unsaved = true")

    close_button(shell, main)
    box = question(shell, main)
    shell.desktop.screenshot(str(tmp_path / "leave.png"))
    # Escape keeps the work: the window and its page stay as they were.
    answer(shell, box, "Escape")
    wait_until(lambda: len(shell.windows()) == 1, what="the question to go")
    assert shell.eval("return [document.title, window.unsaved]") == ["Editor", True]
    hold(lambda: shell.proc.poll() is None, 0.5, what="the shell still running")

    # Asked again, and this time the person leaves: the last window closes and the program ends.
    close_button(shell, main)
    box = question(shell, main)
    answer(shell, box, "alt+l")
    assert shell.wait(timeout=15) == 0


def test_a_page_that_does_not_ask_closes_at_once(launch):
    shell = launch(files={"index.html": EDITOR})
    main = shell.window()
    touch_page(shell, main)
    close_button(shell, main)
    assert shell.wait(timeout=15) == 0


def test_a_hung_page_cannot_keep_its_window_open(launch):
    for presses in (1, 2):
        shell = launch(files={"index.html": EDITOR})
        main = shell.window()
        touch_page(shell, main)
        shell.eval("window.unsaved = true; setTimeout(() => { for (;;) {} }, 50)")
        # Hung for sure before the close: a page still alive would ask the person.
        time.sleep(1)
        for _ in range(presses):
            close_button(shell, main)
        # Once: closed after the page had its chance; twice: the person means it.
        assert shell.wait(timeout=20) == 0, f"{presses} close request(s)"


def test_developer_tools_only_when_asked_for(launch):
    for wanted in (False, True):
        shell = launch(env_extra={"ORVANE_DESKTOP_INSPECTOR": "1" if wanted else None})
        main = shell.window()
        touch_page(shell, main)
        height = shell.eval("return innerHeight")
        shell.desktop.run("xdotool", "windowfocus", "--sync", str(main.id))
        shell.desktop.run("xdotool", "key", "ctrl+shift+i")
        # The tools open docked below the page, which then has less height.
        if wanted:
            wait_until(lambda: shell.eval("return innerHeight") < height - 100, 30, what="the developer tools")
        else:
            hold(lambda: shell.eval("return innerHeight") == height and len(shell.windows()) == 1, 2,
                 what="no developer tools")
        shell.stop(settle=False)
