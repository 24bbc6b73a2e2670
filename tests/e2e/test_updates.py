"""Updates in the real program, installed in a folder of its own, against an
HTTPS feed on loopback with packages of a real newer build signed by the real
minisign tool: the answers a check gives, the questions it asks, the install
that replaces the program folder and starts the new version in the same
process, and the failures that leave the installed files exactly as they were."""

import os
import subprocess
import tempfile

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

    def start(self, env_extra=None, prefix=()):
        run = tempfile.mkdtemp(prefix="run-", dir=self.session.root)
        env = self.session.child_env({"ORVANE_TEST_CA_FILE": self.feed.cert_file, **(env_extra or {})})
        env.pop("ORVANE_DESKTOP_ROOT", None)
        with open(os.path.join(run, "stdout.txt"), "wb") as out, open(os.path.join(run, "stderr.txt"), "wb") as err:
            proc = subprocess.Popen([*prefix, self.executable], env=env, cwd=run, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
        self.shell = ShellProcess(self.session, proc, run, self.harness)
        self.shell.wait_connected("main", timeout=30)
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
    feed.offer("0.5.0", feed.publish("newer", package), feed.signer.sign(package))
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
    assert sorted(os.listdir(os.path.dirname(program.folder))) == ["orvane-desktop"]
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
    cases = [
        ("wrong key", feed.publish("good", good), feed.stranger.sign(good),
         "install: the package was signed with another key"),
        ("tampered", feed.publish("tampered", bytes(tampered)), feed.signer.sign(good),
         "install: the signature does not match the package"),
        ("truncated", feed.publish("cut", good, cut=True), feed.signer.sign(good), "install: download: "),
        ("dot-dot", feed.publish("escaping", escaping), feed.signer.sign(escaping),
         'install: the package entry "../escaped" points outside the program folder'),
    ]
    before = tree_digest(program.prefix)
    for what, url, signature, error in cases:
        feed.offer("0.5.0", url, signature)
        call = PageCall(shell, CHECK)
        box = question(shell)
        press(shell, box, "Return")
        with pytest.raises(PageError) as failed:
            call.result(timeout=60)
        assert failed.value.message.startswith(error), what
        assert failed.value.code == "install", what
        assert tree_digest(program.prefix) == before, what
        assert shell.eval("return (await orvaneDesktop.info()).shell") == "0.4.0"
    assert not os.path.exists(os.path.join(program.prefix, "lib", "escaped"))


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
