"""Files dragged in from another program (a real GTK drag source offering
text/uri-list, as file managers do) open as launch files would: granted,
through the open-files event, never as a page at a file: address. WebKitGTK 2.50 gives a page's own drop
event the list's type but not the files, so the shell takes such drops itself,
whether or not the page would."""

import os
import subprocess
import sys
import time

import pytest

from desktop import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = """<!doctype html><title>Drawing</title><script src='/harness.js'></script>
<style>html, body { margin: 0; height: 100%; }</style><body><script>
window.opened = [];
window.drops = [];
orvaneDesktop.onOpenFiles((paths) => window.opened.push(...paths));
orvaneDesktop.launchFiles().then((paths) => window.opened.push(...paths));
if (location.search.includes('take')) {
  addEventListener('dragover', (e) => e.preventDefault());
  addEventListener('drop', (e) => { e.preventDefault(); window.drops.push([...e.dataTransfer.types]); });
}
</script></body>"""


@pytest.fixture
def drag_source(session, tmp_path):
    started = []

    def start(*paths):
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"),
                                 *("file://" + p for p in paths)],
                                env=session.child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        return proc

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(5)


def drag(shell, to=(900, 600)):
    """Drags from the source window at the top left onto the screen point `to`,
    in steps, as a hand would, and drops there."""
    run = shell.desktop.run
    run("xdotool", "mousemove", "60", "60", "mousedown", "1")
    for step in range(1, 11):
        run("xdotool", "mousemove", str(60 + (to[0] - 60) * step // 10), str(60 + (to[1] - 60) * step // 10))
        time.sleep(0.05)
    # A moment over the target, so that it asks for the data before the drop.
    time.sleep(0.5)
    run("xdotool", "mousemove", str(to[0] + 5), str(to[1] + 5))
    time.sleep(0.5)
    run("xdotool", "mouseup", "1")


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def test_dropped_files_open_as_launch_files(launch, session, drag_source):
    plan = write(session.home, "plan.dxf", "0\nSECTION\n")
    notes = write(session.home, "notes.txt", "kept")
    shell = launch(files={"index.html": PAGE})
    shell.window()
    wait_until(lambda: shell.eval("return opened.length === 0 && typeof orvaneDesktop.readFile"), what="the page")
    drag_source(plan, notes, os.path.join(session.home, "missing.dxf"))
    drag(shell)

    assert wait_until(lambda: shell.eval("return opened"), what="the dropped files") == [plan, notes]
    # The one that is not there is told of, as for a launch.
    shell.window("File not opened")
    # Granted as launch files are, and the page is still the app's.
    assert shell.eval("return new TextDecoder().decode(await orvaneDesktop.readFile(args))", args=notes) == "kept"
    assert shell.eval("return location.href").startswith("orvane://localhost/")


def test_a_page_with_its_own_drop_handling_gets_them_the_same_way(launch, session, drag_source):
    plan = write(session.home, "plan.dxf", "0\nSECTION\n")
    shell = launch(files={"index.html": PAGE.replace("location.search.includes('take')", "true")})
    shell.window()
    drag_source(plan)
    drag(shell)

    assert wait_until(lambda: shell.eval("return opened"), what="the dropped file") == [plan]
    # No drop event that would hold no files.
    assert shell.eval("return drops") == []
    assert shell.eval("return location.href").startswith("orvane://localhost/")
