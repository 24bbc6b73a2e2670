"""Updates in the real program, installed in a folder of its own, against an
HTTPS feed on loopback with packages of a real newer build signed by the real
minisign tool: the answers a check gives, the questions it asks, the install
that replaces the program folder and starts the new version in the same
process, and the failures that leave the installed files exactly as they were."""

import os
import random
import signal
import subprocess
import tempfile
import time

import pytest

import harness
from desktop import wait_until
from dialogs import PageCall
from harness import HarnessServer, PageError, ShellProcess, hold
from updates_feed import UpdateFeed, install_program, package_of, tree_digest

CHECK = "return await orvaneDesktop.updates.check()"


@pytest.fixture(scope="module")
def feed():
    folder = tempfile.mkdtemp(prefix="orvane-feed-")
    f = UpdateFeed(folder)
    yield f
    f.close()
    subprocess.run(["rm", "-rf", folder])


class Installed:
    """A program folder under a fresh prefix, and the shell started from it."""

    def __init__(self, session, feed, updates=None, version="0.4.0"):
        self.session = session
        self.feed = feed
        self.harness = HarnessServer()
        self.prefix = tempfile.mkdtemp(prefix="prefix-", dir=session.root)
        if updates is None:
            updates = {"endpoint": feed.endpoint(), "pubkey": feed.signer.public_line}
        self.executable = install_program(self.prefix, self.harness, {"name": "Draxel", "updates": updates}, version)
        self.folder = os.path.dirname(self.executable)
        self.shell = None

    def start(self, env_extra=None, prefix=(), after=0):
        run = tempfile.mkdtemp(prefix="run-", dir=self.session.root)
        env = self.session.child_env({"ORVANE_TEST_CA_FILE": self.feed.cert_file, **(env_extra or {})})
        env.pop("ORVANE_DESKTOP_ROOT", None)
        with open(os.path.join(run, "stdout.txt"), "wb") as out, open(os.path.join(run, "stderr.txt"), "wb") as err:
            proc = subprocess.Popen([*prefix, self.executable], env=env, cwd=run, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
        self.shell = ShellProcess(self.session, proc, run, self.harness)
        self.shell.wait_connected("main", after=after, timeout=30)
        return self.shell

    def package(self, version, extra=()):
        return package_of(self.folder, version, extra)

    def close(self):
        if self.shell:
            self.shell.stop(settle=False)
        else:
            self.harness.close()


@pytest.fixture
def installed(session, feed):
    made = []

    def make(**options):
        feed.offer_nothing()
        item = Installed(session, feed, **options)
        made.append(item)
        return item

    yield make
    for item in made:
        if item.shell and item.shell.proc.poll() is None and getattr(item, "show_stderr", False):
            print(item.shell.stderr)
        item.close()


def question(shell, title="Update available", timeout=30.0):
    """The shell's message box titled `title`, once it is on screen."""
    return shell.window(title, timeout=timeout)


def press(shell, box, key):
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(box.id))
    shell.desktop.run("xdotool", "key", key)


def click_not_now(shell, box):
    """Clicks the left one of the two buttons that fill the box's bottom row."""
    shell.desktop.run("xdotool", "mousemove", "--window", str(box.id), str(box.width // 4), str(box.height - 16),
                      "click", "1")


def children(pid):
    """Process ids whose parent is `pid` (the web and network processes)."""
    found = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if entry.isdigit() and int(fields[1]) == pid and fields[0] not in (b"Z", b"X"):
            found.add(int(entry))
    return found


def open_files(pid):
    """What the process's descriptors name."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return found


def gone(shell, box):
    wait_until(lambda: all(w.id != box.id for w in shell.windows()), 10, what="the message box to close")


@pytest.mark.parametrize("endpoint", ["http://127.0.0.1:9/feed", "HTTPS://127.0.0.1:9/feed"])
def test_a_feed_that_is_not_exactly_https_turns_updates_off(installed, endpoint):
    program = installed(updates={"endpoint": endpoint, "pubkey": "RWQ", "auto": True})
    shell = program.start()
    assert shell.eval("return await orvaneDesktop.updates.status()") == {"available": False, "auto": False}
    assert shell.eval(CHECK) == "off"
    assert shell.eval("return await orvaneDesktop.updates.setAuto(true)") == {"available": False, "auto": False}
    assert program.feed.feed_requests() == []


def test_nothing_newer_is_current_and_says_so(installed, feed):
    program = installed()
    shell = program.start()
    assert shell.eval("return await orvaneDesktop.updates.status()") == {"available": True, "auto": False}
    assert shell.eval(CHECK, timeout=30) == "current"
    box = question(shell, "No update")
    press(shell, box, "Return")
    gone(shell, box)
    path, _ = feed.feed_requests()[-1]
    assert path == f"/feed/linux/{os.uname().machine}/0.4.0"
    # The same version, or an older one, is nothing newer either.
    feed.offer("0.4.0", feed.publish("same", b""), "")
    assert shell.eval(CHECK, timeout=30) == "current"
    box = question(shell, "No update")
    press(shell, box, "Escape")
    gone(shell, box)


def test_not_now_declines_and_a_second_check_meanwhile_is_busy(installed, feed):
    program = installed()
    shell = program.start()
    package = program.package("0.5.0")
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package))
    before = tree_digest(program.prefix)
    asked = len(feed.requests)

    call = PageCall(shell, CHECK)
    box = question(shell)
    assert shell.eval(CHECK) == "busy"
    click_not_now(shell, box)
    assert call.result(timeout=30) == "declined"
    gone(shell, box)
    # Asked again next time; closing the box is no answer either.
    call = PageCall(shell, CHECK)
    box = question(shell)
    press(shell, box, "Escape")
    assert call.result(timeout=30) == "declined"
    assert tree_digest(program.prefix) == before
    assert not any(path.startswith("/pkg/") for path, _ in feed.requests[asked:])


def test_accepted_update_replaces_the_folder_and_starts_the_new_version(installed, feed, session):
    program = installed()
    shell = program.start()
    assert shell.eval("return (await orvaneDesktop.info()).shell") == "0.4.0"
    package = program.package("0.5.0")
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package, version="0.5.0"))
    urandom_at_start = open_files(shell.pid).count("/dev/urandom")
    with tempfile.TemporaryDirectory() as expected:
        subprocess.run(["tar", "-xzf", "-", "-C", expected], input=package, check=True)
        wanted = tree_digest(expected)
    pid = shell.pid
    connections = len(shell.harness.connections("main"))
    helpers = children(pid)
    assert helpers

    PageCall(shell, CHECK)
    box = question(shell)
    press(shell, box, "Return")
    shell.wait_connected("main", after=connections, timeout=60)
    # The same process, now the new version, in the replaced folder.
    assert shell.pid == pid and shell.proc.poll() is None
    assert shell.eval("return (await orvaneDesktop.info()).shell") == "0.5.0"
    assert tree_digest(program.folder) == wanted
    # The old folder, kept until the new version started, goes then.
    wait_until(lambda: sorted(os.listdir(os.path.dirname(program.folder))) == ["orvane-desktop"], 15,
               what="the old folder to go")
    # Nothing of the old image's open files reaches the new one.
    files = open_files(pid)
    assert files.count("/dev/urandom") <= urandom_at_start, files
    assert not any(f.endswith(".restart-lock") for f in files), files
    # The old version's web processes end with it.
    wait_until(lambda: not (children(pid) & helpers), 15, what="the old web processes to end")
    # It holds the single-instance name again: a second launch hands its file over.
    drawing = os.path.join(session.root, "plan.dxf")
    with open(drawing, "w") as f:
        f.write("0\nEOF\n")
    assert shell.eval("window.opened = []; orvaneDesktop.onOpenFiles((p) => opened.push(p));"
                      "return await orvaneDesktop.launchFiles()") == []
    env = session.child_env({"ORVANE_TEST_CA_FILE": feed.cert_file})
    env.pop("ORVANE_DESKTOP_ROOT", None)
    second = subprocess.run([program.executable, drawing], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=30)
    assert second.returncode == 0, second.stderr
    wait_until(lambda: shell.eval("return opened") == [[drawing]], 15, what="the forwarded file")


def test_failed_installs_leave_the_program_as_it_was(installed, feed):
    program = installed()
    shell = program.start()
    good = program.package("0.5.0")
    escaping = program.package("0.5.0", extra=[("../escaped", b"x")])
    tampered = bytearray(good)
    tampered[len(tampered) // 2] ^= 0x40
    old = program.package("0.3.0")
    running = program.package("0.4.0")
    unversioned = program.package(None)
    not_a_program = program.package("0.5.0", extra=[(os.path.basename(program.executable), b"not a program")])
    chained = program.package("0.5.0", extra=[("app/a", None, "."), ("app/x", None, "a/a/a/../../../../etc")])
    words = b"signed, but no archive"
    sign = feed.signer.sign
    cases = [
        ("wrong key", "0.5.0", feed.publish("good", good), feed.stranger.sign(good),
         "install: the package was signed with another key"),
        ("tampered", "0.5.0", feed.publish("tampered", bytes(tampered)), sign(good),
         "install: the signature does not match the package"),
        ("truncated", "0.5.0", feed.publish("cut", good, cut=True), sign(good), "install: download: "),
        ("dot-dot", "0.5.0", feed.publish("escaping", escaping), sign(escaping),
         'install: the package entry "../escaped" points outside the program folder'),
        ("old package offered as new", "9.9.9", feed.publish("old", old), sign(old),
         "install: the package holds version 0.3.0, not the offered 9.9.9"),
        ("running package offered as new", "0.5.0", feed.publish("same", running), sign(running),
         "install: the package holds version 0.4.0, not the offered 0.5.0"),
        ("no version file", "0.5.0", feed.publish("unversioned", unversioned), sign(unversioned),
         "install: the package does not say its version"),
        ("signed for another version", "0.5.0", feed.publish("good", good), sign(good, version="0.3.0"),
         "install: the signature is for version 0.3.0, not the offered 0.5.0"),
        ("a program that does not start", "0.5.0", feed.publish("broken", not_a_program), sign(not_a_program),
         "install: the new version does not start: Exec format error (os error 8)"),
        ("links out through a link", "0.5.0", feed.publish("chained", chained), sign(chained),
         'install: the package entry "app/x" links outside the program folder'),
        ("signed words", "0.5.0", feed.publish("words", words), sign(words),
         "install: the package is not a readable archive"),
    ]
    before = tree_digest(program.prefix)
    for what, version, url, signature, error in cases:
        feed.offer(version, url, signature)
        call = PageCall(shell, CHECK)
        box = question(shell)
        press(shell, box, "Return")
        with pytest.raises(PageError) as failed:
            call.result(timeout=60)
        assert failed.value.message.startswith(error), (what, failed.value.message)
        assert failed.value.code == "install", what
        assert tree_digest(program.prefix) == before, what
        assert shell.eval("return (await orvaneDesktop.info()).shell") == "0.4.0"
    assert not os.path.exists(os.path.join(program.prefix, "lib", "escaped"))
    # Refused, so offered again at the next check.
    feed.offer("9.9.9", feed.publish("old", old), sign(old))
    call = PageCall(shell, CHECK)
    click_not_now(shell, question(shell))
    assert call.result(timeout=30) == "declined"


def test_a_folder_the_user_cannot_write_is_a_clear_error(installed, feed):
    program = installed()
    lib = os.path.dirname(program.folder)
    os.chmod(lib, 0o555)
    try:
        # Root writes anywhere: run without the powers that let it.
        shell = program.start(prefix=("setpriv", "--bounding-set", "-all", "--inh-caps", "-all"))
        package = program.package("0.5.0")
        feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package))
        before = tree_digest(program.prefix)
        asked = len(feed.requests)
        call = PageCall(shell, CHECK)
        press(shell, question(shell), "Return")
        with pytest.raises(PageError) as failed:
            call.result(timeout=60)
        assert failed.value.message == f"install: cannot write in {lib}: Permission denied (os error 13)"
        assert tree_digest(program.prefix) == before
        # Refused before anything was downloaded.
        assert not any(path == "/pkg/newer" for path, _ in feed.requests[asked:])
    finally:
        os.chmod(lib, 0o755)


def test_the_automatic_check_runs_once_after_its_delay(installed, feed):
    program = installed(updates={"endpoint": feed.endpoint(), "pubkey": feed.signer.public_line, "auto": True})
    package = program.package("0.5.0")
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package))
    checks = len(feed.feed_requests())
    shell = program.start(env_extra={"ORVANE_TEST_UPDATE_DELAY_MS": "1500"})
    assert shell.eval("return await orvaneDesktop.updates.status()") == {"available": True, "auto": True}
    box = question(shell)
    # While it asks, the page's own check is busy.
    assert shell.eval(CHECK) == "busy"
    press(shell, box, "Escape")
    gone(shell, box)
    hold(lambda: len(feed.feed_requests()) == checks + 1, 3, what="one automatic check")
    # The person's choice wins over the build's from the next start on.
    assert shell.eval("return await orvaneDesktop.updates.setAuto(false)") == {"available": True, "auto": False}
    with open(os.path.join(harness.app_data_folder(program.session), "updates.json")) as f:
        assert f.read() == '{"auto":false}'


def launch_env(session, feed):
    env = session.child_env({"ORVANE_TEST_CA_FILE": feed.cert_file})
    env.pop("ORVANE_DESKTOP_ROOT", None)
    return env


def test_files_opened_while_the_update_restarts_reach_the_new_page_once(installed, feed, session):
    program = installed()
    shell = program.start()
    package = program.package("0.5.0")
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package, version="0.5.0"))
    env = launch_env(session, feed)
    drawings = []
    for i in range(8):
        drawings.append(os.path.join(session.root, f"during-{i}.dxf"))
        with open(drawings[-1], "w") as f:
            f.write("0\nEOF\n")
    pid = shell.pid
    connections = len(shell.harness.connections("main"))

    PageCall(shell, CHECK)
    box = question(shell)
    press(shell, box, "Return")
    # Second launches from the moment of accepting until the new version runs:
    # while the package downloads, unpacks and is tried, at the swap, the exec
    # and the new image's start.
    accepted = time.monotonic()
    launches = []
    for drawing, at in zip(drawings, (0.0, 0.1, 0.2, 0.25, 0.4, 0.7, 1.0, 1.6)):
        time.sleep(max(0.0, accepted + at - time.monotonic()))
        launches.append(subprocess.Popen([program.executable, drawing], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True))
    shell.wait_connected("main", after=connections, timeout=60)
    for launch in launches:
        assert launch.wait(timeout=60) == 0, launch.stderr.read()
    assert shell.pid == pid and shell.proc.poll() is None
    assert shell.eval("return (await orvaneDesktop.info()).shell") == "0.5.0"
    shell.eval("window.opened = []; orvaneDesktop.onOpenFiles((p) => opened.push(...p));"
               "window.launched = await orvaneDesktop.launchFiles(); return null")

    def reached():
        return sorted(shell.eval("return [...launched, ...opened]"))

    wait_until(lambda: set(reached()) == set(drawings), 20, what="every file on the new page")
    hold(lambda: reached() == sorted(drawings), 2, what="each file once")
    # The updated shell is the one instance: nothing else runs the program.
    running = [p for p in os.listdir("/proc") if p.isdigit() and p != str(pid) and runs(p, program.folder)]
    assert running == []


def runs(pid, folder):
    try:
        return os.readlink(f"/proc/{pid}/exe").startswith(os.path.dirname(folder))
    except OSError:
        return False


# Moments of an accepted update at which it is killed, each told by what the
# folders beside the program show.
def _area(program):
    lib = os.path.dirname(program.folder)
    return [os.path.join(lib, n) for n in os.listdir(lib) if n.startswith(".orvane-desktop.update-")]


def _installed_version(program):
    try:
        with open(os.path.join(program.folder, "version")) as f:
            return f.read().strip()
    except OSError:
        return None


KILL_MOMENTS = {
    "staging made": lambda p: bool(_area(p)),
    "package downloading": lambda p: any(os.path.exists(os.path.join(a, "package")) for a in _area(p)),
    "unpacking": lambda p: any(os.path.isdir(os.path.join(a, "program", "app")) for a in _area(p)),
    "trying the new program": lambda p: any(runs_from(a) for a in _area(p)),
    "swapped, old kept": lambda p: _installed_version(p) == "0.5.0",
}


def runs_from(area):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(area + "/program/"):
                    return True
            except OSError:
                pass
    return False


@pytest.mark.parametrize("moment", list(KILL_MOMENTS) + ["at random"])
def test_an_update_killed_at_any_moment_leaves_the_old_or_the_new_program_and_it_starts(installed, feed, moment):
    program = installed()
    shell = program.start()
    package = program.package("0.5.0")
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package, version="0.5.0"))
    old = tree_digest(program.folder)
    with tempfile.TemporaryDirectory() as expected:
        subprocess.run(["tar", "-xzf", "-", "-C", expected], input=package, check=True)
        new = tree_digest(expected)

    PageCall(shell, CHECK)
    press(shell, question(shell), "Return")
    if moment == "at random":
        time.sleep(random.uniform(0.0, 1.5))
    else:
        reached = KILL_MOMENTS[moment]
        deadline = time.monotonic() + 60
        while not reached(program):
            assert time.monotonic() < deadline, f"never reached: {moment}"
            assert shell.proc.poll() is None
            time.sleep(0.001)
    os.killpg(shell.pid, signal.SIGKILL)
    shell.proc.wait(timeout=10)

    now = tree_digest(program.folder)
    assert now in (old, new), moment
    version = "0.4.0" if now == old else "0.5.0"
    # The same page harness: the program's files name its address.
    started = program.start(after=len(program.harness.connections("main")))
    assert started.eval("return (await orvaneDesktop.info()).shell") == version
    # What the killed update left goes once a version has started.
    wait_until(lambda: _area(program) == [], 15, what="the killed update's leftovers to go")
