"""The page's channel to the shell: who may call (the app's own frames, never
a frame of another origin), what it carries whatever the page does to its
document, and what the web processes can see of the person's files."""

import hashlib
import os
import threading
import time
import urllib.parse

import pytest

from desktop import wait_until

INFO = '{"windowId":"main","suite":false,"shell":"0.4.0","app":"","name":"","version":"","platform":"linux"}'

FRAME_PAGE = '<!doctype html><meta charset="utf-8"><script src="/harness.js"></script><p>frame</p>'

PROBE = """
const result = {
  invoke: typeof window.__ovInvoke,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ov),
};
try {
  const response = await fetch('orvane-ipc://localhost/ov_info', {
    method: 'POST', body: '{}', headers: { 'x-ov-body': 'json' } });
  result.fetch = { status: response.status, kind: response.headers.get('x-ov-kind'), text: await response.text() };
} catch (e) {
  result.fetch = { failed: String(e) };
}
return result;
"""


def test_the_top_frame_calls_through_its_own_function(shell):
    # No message handler and no URL the page could fetch: only the function the
    # shell's extension put into the frame.
    probe = shell.eval(PROBE)
    assert probe["invoke"] == "function"
    assert probe["handler"] == "undefined"
    assert "failed" in probe["fetch"], probe["fetch"]
    assert shell.eval("return JSON.stringify(await window.__ovInvoke('ov_info'))") == INFO
    # The page can neither replace nor remove it.
    assert shell.eval("""
      const before = window.__ovInvoke;
      try { window.__ovInvoke = () => 'mine'; } catch (e) {}
      try { delete window.__ovInvoke; } catch (e) {}
      return window.__ovInvoke === before && Object.keys(window).indexOf('__ovInvoke') < 0;""") is True


def frame_address(shell, kind):
    harness = shell.harness
    if kind == "app-host":
        # Another server on the loopback interface, whatever its name says.
        harness.serve("/frame.html", FRAME_PAGE)
        return f"http://orvane.localhost:{harness.port}/frame.html?harness=frame"
    # An opaque origin.
    page = (f'<!doctype html><meta charset="utf-8"><script>window.__ovHarness = {{ window: "frame" }};</script>'
            f'<script src="{harness.url}/harness.js"></script>')
    return "data:text/html," + urllib.parse.quote(page)


@pytest.mark.parametrize("kind", ["app-host", "opaque"])
def test_a_cross_origin_frame_cannot_call(shell, kind):
    address = frame_address(shell, kind)
    shell.eval("""const frame = document.createElement('iframe');
                  frame.src = args;
                  document.body.append(frame);""", args=address)
    try:
        shell.wait_connected("frame", timeout=10)
    except AssertionError as e:
        raise AssertionError(f"the frame at {address[:80]} never ran; requests the harness saw: "
                             f"{shell.harness.requests}") from e

    probe = shell.eval(PROBE, window="frame")
    assert probe["invoke"] == "undefined"
    assert probe["handler"] == "undefined"
    assert probe["fetch"].get("kind") != "json", probe["fetch"]
    assert "windowId" not in probe["fetch"].get("text", ""), probe["fetch"]
    # The top frame still calls.
    assert shell.eval("return (await window.__ovInvoke('ov_info')).windowId") == "main"


def test_frames_the_app_made_call_and_sandboxed_ones_cannot(shell):
    got = shell.eval("""
      const blank = document.createElement('iframe');
      document.body.append(blank);
      const loaded = (frame) => new Promise((resolve) => { frame.onload = () => resolve(frame); document.body.append(frame); });
      const srcdoc = document.createElement('iframe');
      srcdoc.srcdoc = '<p>made here</p>';
      await loaded(srcdoc);
      const boxed = document.createElement('iframe');
      boxed.sandbox = 'allow-scripts';
      const said = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
      boxed.srcdoc = '<script>parent.postMessage(typeof window.__ovInvoke, "*")<' + '/script>';
      document.body.append(boxed);
      return {
        blank: (await blank.contentWindow.__ovInvoke('ov_info')).windowId,
        srcdoc: (await srcdoc.contentWindow.__ovInvoke('ov_info')).windowId,
        boxed: await said,
      };""")
    assert got == {"blank": "main", "srcdoc": "main", "boxed": "undefined"}


@pytest.fixture
def granted_pair(launch, session):
    """A shell with two launch files, a source and a target, granted to the page."""
    source = os.path.join(session.root, "source.bin")
    target = os.path.join(session.root, "target.bin")
    with open(source, "wb") as f:
        f.write(b"source text")
    with open(target, "wb") as f:
        f.write(b"old")
    return launch(args=[source, target]), source, target


def test_calls_settle_after_the_page_rewrites_its_document(granted_pair):
    shell, source, target = granted_pair
    got = shell.eval("""
      document.open();
      document.write('<!doctype html><title>rewritten</title><p>a new document</p>');
      document.close();
      const [source, target] = await orvaneDesktop.launchFiles();
      const read = new TextDecoder().decode(await orvaneDesktop.readFile(source));
      await orvaneDesktop.writeFile(target, new TextEncoder().encode(read + ' again'));
      return [(await orvaneDesktop.info()).windowId, read, document.title];""")
    assert got == ["main", "source text", "rewritten"]
    with open(target, "rb") as f:
        assert f.read() == b"source text again"


CSP_PAGE = """<!doctype html><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'">
<title>strict</title><script src="strict.js"></script>"""

CSP_SCRIPT = """
(async () => {
  try {
    const [source, target] = await orvaneDesktop.launchFiles();
    const read = new TextDecoder().decode(await orvaneDesktop.readFile(source));
    await orvaneDesktop.writeFile(target, new TextEncoder().encode('strict: ' + read));
    document.title = 'done: ' + read;
  } catch (e) {
    document.title = 'failed: ' + e.message;
  }
})();
"""


def test_a_page_with_a_strict_policy_reads_and_writes(launch, session):
    source = os.path.join(session.root, "source.txt")
    target = os.path.join(session.root, "target.txt")
    with open(source, "w") as f:
        f.write("plan")
    with open(target, "w") as f:
        f.write("old")
    shell = launch(args=[source, target], files={"strict.html": CSP_PAGE, "strict.js": CSP_SCRIPT})
    shell.eval("location.href = 'strict.html'; return null;")
    shell.wait_window(lambda w: w is not None and w.title.startswith(("done", "failed")), what="the strict page's outcome")
    assert shell.find_window().title == "done: plan"
    with open(target) as f:
        assert f.read() == "strict: plan"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@pytest.mark.parametrize("mib", [256, 2048])
def test_a_large_file_round_trips_byte_for_byte(granted_pair, mib):
    shell, source, target = granted_pair
    size = mib * 1024 * 1024 + 7
    block = os.urandom(1 << 20)
    with open(source, "wb") as f:
        for i in range(mib):
            f.write(i.to_bytes(8, "little") + block[8:])
        f.write(b"the end")
    try:
        got = shell.eval("""
          const [source, target] = await orvaneDesktop.launchFiles();
          let bytes = await orvaneDesktop.readFile(source);
          const shape = [bytes.constructor.name, bytes.length];
          // A view that starts inside its buffer sends only what it shows.
          await orvaneDesktop.writeFile(target, bytes.subarray(5));
          bytes = null;
          return shape;""", timeout=300)
        assert got == ["Uint8Array", size]
        digest = hashlib.sha256()
        with open(source, "rb") as f:
            f.seek(5)
            for piece in iter(lambda: f.read(1 << 20), b""):
                digest.update(piece)
        assert sha256(target) == digest.hexdigest()
    finally:
        for path in (source, target):
            os.truncate(path, 0)


READ_TWELVE_TIMES = """
  const [source] = await orvaneDesktop.launchFiles();
  const out = [];
  for (let i = 0; i < 12; i++) {
    const bytes = await orvaneDesktop.readFile(source);
    const first = bytes[0];
    let same = true;
    for (let j = 0; j < bytes.length; j += 1) if (bytes[j] !== first) { same = false; break; }
    out.push([bytes.length, String.fromCharCode(first), same]);
  }
  return out;"""


def reads_during(shell, save):
    """The page's 12 reads of its launch file while `save` runs again and again
    on a thread: each as [length, first byte, whether every byte is that one]."""
    stop = threading.Event()

    def again_and_again():
        while not stop.is_set():
            save()

    writer = threading.Thread(target=again_and_again)
    writer.start()
    try:
        return shell.eval(READ_TWELVE_TIMES, timeout=120)
    finally:
        stop.set()
        writer.join()


def test_a_file_replaced_during_reads_gives_one_version_or_the_other(granted_pair):
    shell, source, _ = granted_pair
    size = 32 * 1024 * 1024
    versions = [os.path.join(os.path.dirname(source), name) for name in ("a.bin", "b.bin")]
    for byte, path in zip((b"A", b"B"), versions):
        with open(path, "wb") as f:
            f.write(byte * size)
    with open(source, "wb") as f:
        f.write(b"A" * size)
    saves = []

    def replace():
        staged = source + ".staged"
        with open(versions[len(saves) % 2], "rb") as f, open(staged, "wb") as out:
            out.write(f.read())
        os.replace(staged, source)
        saves.append(1)

    got = reads_during(shell, replace)
    assert all(length == size and same for length, _, same in got), got


def test_a_file_rewritten_in_place_during_reads_gives_one_version_or_the_other(granted_pair):
    # An editor that saves over the file itself: truncated, then written, again
    # and again, with a moment between saves.
    shell, source, _ = granted_pair
    size = 32 * 1024 * 1024
    versions = [b"A" * size, b"B" * size]
    with open(source, "wb") as f:
        f.write(versions[0])
    saves = []

    def save_in_place():
        with open(source, "wb") as f:
            f.write(versions[len(saves) % 2])
        saves.append(1)
        time.sleep(0.003)

    got = reads_during(shell, save_in_place)
    assert len(saves) > 12
    assert [read for read in got if read[0] != size or not read[2]] == []


def descendants(pid):
    """Every process below `pid`, as {pid: command line}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        children.setdefault(parent, []).append((int(entry), command))
    found, todo = {}, [pid]
    while todo:
        for child, command in children.get(todo.pop(), []):
            found[child] = command
            todo.append(child)
    return found


def test_web_processes_see_none_of_the_persons_files(launch, session):
    secret = os.path.join(session.home, "private", "notes.txt")
    os.makedirs(os.path.dirname(secret), exist_ok=True)
    with open(secret, "w") as f:
        f.write("not for pages")
    shell = launch(args=[secret])
    assert "without a sandbox" not in shell.stderr
    # The web processes themselves, not the bubblewrap that starts them.
    web = [pid for pid, command in descendants(shell.pid).items()
           if command.split(" ", 1)[0].endswith("/WebKitWebProcess")]
    assert web, descendants(shell.pid)
    for pid in web:
        # The process's own view of the file system: the person's home is not in it.
        assert not os.path.exists(f"/proc/{pid}/root{secret}")
        assert not os.path.exists(f"/proc/{pid}/root{session.home}/private")
    # What the shell hands over still arrives.
    assert shell.eval("return new TextDecoder().decode(await orvaneDesktop.readFile(args))", args=secret) == "not for pages"


def test_without_bubblewrap_the_shell_starts_and_says_why_once(launch):
    shell = launch(env_extra={"PATH": "/nonexistent"})
    assert shell.eval("return (await orvaneDesktop.info()).windowId") == "main"
    said = [line for line in shell.stderr.splitlines() if "sandbox" in line]
    assert said == ["Orvane desktop shell: web pages run without a sandbox: bubblewrap (bwrap) is not installed"]


def sockets(pid):
    out = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            continue
    return out


def test_no_descriptor_outlives_its_call(granted_pair):
    shell, source, target = granted_pair
    roundtrip = """
      const [count, source, target] = args;
      for (let i = 0; i < count; i++) {
        const bytes = await orvaneDesktop.readFile(source);
        await orvaneDesktop.writeFile(target, bytes);
      }
      return new TextDecoder().decode(await orvaneDesktop.readFile(target));"""
    assert shell.eval(roundtrip, args=[1, source, target]) == "source text"
    processes = [shell.pid] + [pid for pid, command in descendants(shell.pid).items()
                               if command.split(" ", 1)[0].endswith("/WebKitWebProcess")]
    before = {pid: sockets(pid) for pid in processes}
    assert shell.eval(roundtrip, args=[200, source, target], timeout=120) == "source text"
    # Each call's stream is closed on both sides once it is done.
    wait_until(lambda: all(sockets(pid) <= before[pid] + 2 for pid in processes), 5,
               what="every stream socket of the calls closed")
