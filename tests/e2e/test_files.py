"""File access from the page: the person hands files and folders over through
GTK's choosers (or a download's save chooser); the page can then read, write,
inspect and list those, and nothing else. Grants outlive the shell."""

import json
import os
import re
import subprocess
import threading

import pytest

from dialogs import Chooser, PageCall
from harness import app_data_folder, hold, wait_until

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"

# `attempt(promise)` in the page: {ok: value} (bytes as text) or {code, message}.
ATTEMPT = """
const attempt = async (p) => {
  try {
    const v = await p;
    return { ok: v instanceof Uint8Array ? new TextDecoder().decode(v) : v === undefined ? null : v };
  } catch (e) { return { code: e.code, message: e.message }; }
};
"""


def make_tree(root, entries):
    """Creates files ({relative path: text or bytes}) and folders (value None) under `root`."""
    for path, data in entries.items():
        target = os.path.join(root, path)
        if data is None:
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


def read_text(shell, path):
    return shell.eval("return new TextDecoder().decode(await orvaneDesktop.readFile(args))", args=path)


def attempt(shell, call, *args):
    """Runs `orvaneDesktop.<call>` with `args`: {"ok": value} or {"code", "message"}."""
    return shell.eval(ATTEMPT + f"return await attempt(orvaneDesktop.{call}(...args));", args=list(args))


def write_text(shell, path, text):
    """writeFile of `text` as UTF-8: {"ok": None} or {"code", "message"}."""
    return shell.eval(ATTEMPT + "return await attempt(orvaneDesktop.writeFile(args[0], new TextEncoder().encode(args[1])));",
                      args=[path, text])


def pick(shell, call, title, how, *how_args):
    """Calls `orvaneDesktop.<call>` and answers its chooser titled `title` with
    Chooser.<how>(*how_args); the call's result."""
    pending = PageCall(shell, f"return await orvaneDesktop.{call};")
    getattr(Chooser(shell, title), how)(*how_args)
    return pending.result()


# The choosers are worked with keystrokes (xdotool) and read through X window
# facts. weston's headless backend has no keyboard, and a location put into the
# chooser's field through the accessibility tree leaves its Open button
# insensitive, so these stay on X11.
CHOOSER = pytest.mark.x11_only("the file chooser is driven with X keystrokes; headless weston has no keyboard")


def grants_file(session):
    return os.path.join(app_data_folder(session), "grants.json")


def transient_for(desktop, wid):
    out = desktop.run("xprop", "-id", str(wid), "WM_TRANSIENT_FOR", check=False)
    found = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(found.group(1), 16) if found else None


@CHOOSER
def test_choosers_have_default_titles_sit_on_the_window_and_cancel_to_null(shell, session):
    main = shell.find_window().id
    for call, title in [("openDialog()", "Open File"), ("saveDialog()", "Save File"),
                        ("openFolderDialog()", "Select Folder"), ("openDialog({ title: 'Pick a plan' })", "Pick a plan")]:
        pending = PageCall(shell, f"return await orvaneDesktop.{call};")
        chooser = Chooser(shell, title)
        assert "_NET_WM_STATE_MODAL" in chooser.info.states, title
        assert transient_for(shell.desktop, chooser.id) == main, title
        chooser.cancel()
        assert pending.result() is None, title
    # Nothing was granted, so nothing was written.
    assert not os.path.exists(grants_file(session))


@CHOOSER
def test_open_chooser_grants_exactly_the_picked_files(shell, session):
    docs = os.path.join(session.home, "docs")
    drawings = os.path.join(session.home, "drawings")
    make_tree(docs, {"a.txt": "alpha", "b.txt": "beta"})
    make_tree(drawings, {"a-plan.dxf": "plan", "b-site.dxf": "site", "notes.txt": "notes"})
    a = os.path.join(docs, "a.txt")
    assert attempt(shell, "readFile", a) == {"code": "not_allowed", "message": NOT_ALLOWED}

    # One file: still an array.
    assert pick(shell, "openDialog()", "Open File", "open", a) == [a]
    assert read_text(shell, a) == "alpha"
    assert attempt(shell, "readFile", os.path.join(docs, "b.txt"))["code"] == "not_allowed"

    # Several at once, through a filter: the filter with no usable extension is
    # left out, so "Drawings" is the one in force and the chooser lists (and
    # select-all takes) only the two drawings.
    picked = pick(shell, """openDialog({ multiple: true, title: 'Pick drawings', filters: [
                      { name: 'Nothing', extensions: ['.', ''] },
                      { name: 'Drawings', extensions: ['.dxf', 'dxf'] }] })""",
                  "Pick drawings", "open_all", drawings, 2)
    assert picked == [os.path.join(drawings, "a-plan.dxf"), os.path.join(drawings, "b-site.dxf")]
    assert shell.eval("""
      const texts = await Promise.all(args.map((p) => orvaneDesktop.readFile(p)));
      return texts.map((t) => new TextDecoder().decode(t));""", args=picked) == ["plan", "site"]
    assert attempt(shell, "readFile", os.path.join(drawings, "notes.txt"))["code"] == "not_allowed"


@CHOOSER
def test_a_picked_sheet_set_grants_its_folder(shell, session):
    book = os.path.join(session.home, "book")
    make_tree(book, {"plan.ovsheets": "{}", "sheet-1.dxf": "one", "sub/sheet-2.dxf": "two"})
    sheet = os.path.join(book, "sheet-1.dxf")
    assert attempt(shell, "readFile", sheet)["code"] == "not_allowed"

    assert pick(shell, "openDialog()", "Open File", "open", os.path.join(book, "plan.ovsheets")) == \
        [os.path.join(book, "plan.ovsheets")]
    assert read_text(shell, sheet) == "one"
    assert read_text(shell, os.path.join(book, "sub", "sheet-2.dxf")) == "two"
    assert attempt(shell, "readFile", os.path.join(session.home, "elsewhere.dxf"))["code"] == "not_allowed"


@CHOOSER
def test_save_chooser_grants_the_file_to_write(shell, session):
    saves = os.path.join(session.home, "saves")
    elsewhere = os.path.join(session.home, "elsewhere")
    make_tree(session.home, {"saves/other.txt": "not yours", "elsewhere/plan.dxf": "theirs"})
    report = os.path.join(saves, "report.txt")

    pending = PageCall(shell, "return await orvaneDesktop.saveDialog({ defaultPath: 'report.txt' });")
    assert Chooser(shell, "Save File").save_as(report) is None, "asked to replace a file that does not exist"
    assert pending.result() == report
    assert not os.path.exists(report), "choosing a name wrote nothing yet"

    content = bytes(range(256)) + "élan\n".encode()
    assert shell.eval("await orvaneDesktop.writeFile(args[0], new Uint8Array(args[1])); return 'written';",
                      args=[report, list(content)]) == "written"
    with open(report, "rb") as f:
        assert f.read() == content
    on_disk = os.stat(report)
    assert attempt(shell, "stat", report) == {"ok": {"size": len(content), "mtime": on_disk.st_mtime_ns // 10**6}}
    assert shell.eval("return Array.from(await orvaneDesktop.readFile(args))", args=report) == list(content)
    # Saving hands over the file only, not its folder.
    assert attempt(shell, "readFile", os.path.join(saves, "other.txt"))["code"] == "not_allowed"

    # A granted default path lends its folder and its name: accepting as shown
    # picks the same file, and the chooser asks before replacing it.
    pending = PageCall(shell, "return await orvaneDesktop.saveDialog({ defaultPath: args });", args=report)
    chooser = Chooser(shell, "Save File")
    asked = chooser.accept()
    assert asked is not None, "no question before replacing an existing file"
    chooser.replace(asked)
    assert pending.result() == report

    # A default path the page was never given lends its name but not its folder.
    pending = PageCall(shell, "return await orvaneDesktop.saveDialog({ defaultPath: args });",
                       args=os.path.join(elsewhere, "plan.dxf"))
    assert Chooser(shell, "Save File").accept() is None, "the chooser was in the folder the page named"
    chosen = pending.result()
    assert os.path.basename(chosen) == "plan.dxf" and os.path.dirname(chosen) != elsewhere

    # A saved sheet set is a file like any other: its folder stays closed.
    book = os.path.join(saves, "book.ovsheets")
    pending = PageCall(shell, "return await orvaneDesktop.saveDialog();")
    assert Chooser(shell, "Save File").save_as(book) is None
    assert pending.result() == book
    assert attempt(shell, "readFile", os.path.join(saves, "other.txt"))["code"] == "not_allowed"


@CHOOSER
def test_folder_chooser_grants_the_folder_and_all_below(shell, session):
    picked = os.path.join(session.home, "picked")
    make_tree(session.home, {
        "picked/sub/deep/x.txt": "deep", "picked/Attic": None, "picked/b.txt": "b", "picked/A.txt": "a",
        "picked/.hidden": "", "picked/C.txt": "c", "picked2/y.txt": "next door",
    })
    os.symlink(os.path.join(picked, "sub"), os.path.join(picked, "link-to-sub"))

    assert pick(shell, "openFolderDialog()", "Select Folder", "choose_folder", picked) == picked
    assert read_text(shell, os.path.join(picked, "sub", "deep", "x.txt")) == "deep"
    # Folders first, then by lower-cased name; a link to a folder is no folder.
    assert attempt(shell, "listDir", picked) == {"ok": [
        {"name": "Attic", "dir": True}, {"name": "sub", "dir": True}, {"name": ".hidden", "dir": False},
        {"name": "A.txt", "dir": False}, {"name": "b.txt", "dir": False}, {"name": "C.txt", "dir": False},
        {"name": "link-to-sub", "dir": False}]}
    assert attempt(shell, "listDir", os.path.join(picked, "sub")) == {"ok": [{"name": "deep", "dir": True}]}
    assert attempt(shell, "stat", picked) == {"ok": None}
    assert attempt(shell, "stat", os.path.join(picked, "missing.txt")) == {"ok": None}

    # Writing inside: a new file appears; a missing subfolder is not made.
    assert write_text(shell, os.path.join(picked, "sub", "new.txt"), "fresh") == {"ok": None}
    with open(os.path.join(picked, "sub", "new.txt")) as f:
        assert f.read() == "fresh"
    missing = write_text(shell, os.path.join(picked, "nowhere", "new.txt"), "lost")
    assert missing["code"] == "not_found" and missing["message"].startswith("not_found: ")
    assert not os.path.exists(os.path.join(picked, "nowhere"))

    # The grant ends at the folder: its neighbour with a longer name, and a way
    # out through "..", stay closed.
    for path in [os.path.join(session.home, "picked2", "y.txt"), os.path.join(picked, "..", "picked2", "y.txt")]:
        assert attempt(shell, "readFile", path)["code"] == "not_allowed", path


def test_ungranted_paths_are_refused_before_the_disk_is_touched(launch, session):
    # A launched sheet set is the quickest way to a granted folder.
    make_tree(session.home, {
        "book/plan.ovsheets": "{}", "book/sheet.dxf": "granted", "book2/sheet.dxf": "next door",
        "outside/secret.txt": "secret",
    })
    book = os.path.join(session.home, "book")
    outside = os.path.join(session.home, "outside")
    # Opening a pipe for reading would wait for a writer: a read that reaches
    # the disk before the grant check hangs instead of being refused.
    os.mkfifo(os.path.join(outside, "pipe"))
    shell = launch(args=[os.path.join(book, "plan.ovsheets")])
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [os.path.join(book, "plan.ovsheets")]
    assert read_text(shell, os.path.join(book, "sheet.dxf")) == "granted"
    before = sorted(os.listdir(outside))

    refused = [
        os.path.join(outside, "secret.txt"),  # exists
        os.path.join(outside, "missing.txt"),  # does not
        os.path.join(outside, "pipe"),
        outside,
        os.path.join(book, "..", "outside", "secret.txt"),
        os.path.join(book, "..", "book2", "sheet.dxf"),
        os.path.join(session.home, "book2", "sheet.dxf"),
        "book/sheet.dxf",  # relative
        "/",
    ]
    outcomes = shell.eval(ATTEMPT + """
      const out = [];
      for (const path of args) {
        out.push([path, 'readFile', await attempt(orvaneDesktop.readFile(path))]);
        out.push([path, 'stat', await attempt(orvaneDesktop.stat(path))]);
        out.push([path, 'listDir', await attempt(orvaneDesktop.listDir(path))]);
        out.push([path, 'writeFile', await attempt(orvaneDesktop.writeFile(path, new TextEncoder().encode('x')))]);
      }
      return out;""", args=refused, timeout=20)
    for path, call, outcome in outcomes:
        assert outcome == {"code": "not_allowed", "message": NOT_ALLOWED}, f"{call}({path!r})"
    assert sorted(os.listdir(outside)) == before
    with open(os.path.join(outside, "secret.txt")) as f:
        assert f.read() == "secret"
    assert sorted(os.listdir(book)) == ["plan.ovsheets", "sheet.dxf"]


@CHOOSER
def test_grants_survive_a_restart(launch, session):
    make_tree(session.home, {"notes.txt": "kept", "plans/sub/a.dxf": "plan", "plans/Attic": None,
                             "other.txt": "never given"})
    notes = os.path.join(session.home, "notes.txt")
    plans = os.path.join(session.home, "plans")
    shell = launch()
    assert pick(shell, "openDialog()", "Open File", "open", notes) == [notes]
    assert pick(shell, "openFolderDialog()", "Select Folder", "choose_folder", plans) == plans
    shell.stop()

    with open(grants_file(session)) as f:
        assert json.load(f) == {"files": [notes], "dirs": [plans]}
    shell = launch()
    assert read_text(shell, notes) == "kept"
    assert read_text(shell, os.path.join(plans, "sub", "a.dxf")) == "plan"
    assert attempt(shell, "readFile", os.path.join(session.home, "other.txt"))["code"] == "not_allowed"


class FolderEvents:
    """inotifywait's record of what happens to the entries of one folder."""

    def __init__(self, folder):
        self.events = []  # (event names, entry name)
        self._proc = subprocess.Popen(
            ["inotifywait", "-m", "-e", "create,modify,close_write,moved_from,moved_to,delete",
             "--format", "%e %f", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for line in self._proc.stderr:
            if b"Watches established" in line:
                break
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            events, _, name = line.decode(errors="replace").rstrip("\n").partition(" ")
            self.events.append((set(events.split(",")), name))

    def of(self, name):
        return [events for events, entry in self.events if entry == name]

    def temporaries(self, name):
        """The temporary files that writes of `name` made."""
        prefix = f".{name}.ov-"
        return sorted({entry for events, entry in self.events if entry.startswith(prefix) and "CREATE" in events})

    def close(self):
        self._proc.terminate()
        self._proc.wait()
        self._reader.join(5)


# The page and the test make the same bytes: 4 MiB that no shorter period repeats.
PATTERN = "(i * 31 + (i >> 11)) & 255"
PATTERN_SIZE = 4 * 1024 * 1024


def test_write_replaces_the_file_whole(launch, session):
    work = os.path.join(session.home, "work")
    make_tree(work, {"w.ovsheets": "{}", "big.bin": "old content", "full/keep.txt": "kept"})
    big = os.path.join(work, "big.bin")
    shell = launch(args=[os.path.join(work, "w.ovsheets")])
    shell.eval("await orvaneDesktop.launchFiles();")
    old_inode = os.stat(big).st_ino
    expected = bytes((i * 31 + (i >> 11)) & 255 for i in range(PATTERN_SIZE))

    watch = FolderEvents(work)
    try:
        assert shell.eval(f"""
          const bytes = new Uint8Array({PATTERN_SIZE});
          for (let i = 0; i < bytes.length; i++) bytes[i] = {PATTERN};
          await orvaneDesktop.writeFile(args, bytes);
          const back = await orvaneDesktop.readFile(args);
          return back.length === bytes.length && back.every((b, i) => b === bytes[i]);""",
                          args=big, timeout=30) is True
        with open(big, "rb") as f:
            assert f.read() == expected
        # A path that is a folder: the write fails at the rename, the folder
        # stays as it was and the temporary file goes.
        failed = write_text(shell, os.path.join(work, "full"), "over a folder")
        assert failed == {"code": "error", "message": "Is a directory (os error 21)"}
        assert os.listdir(os.path.join(work, "full")) == ["keep.txt"]
        wait_until(lambda: [t for t in watch.temporaries("full") if any("DELETE" in e for e in watch.of(t))], 5,
                   what="the failed write's temporary file to be made and removed")
    finally:
        watch.close()

    assert sorted(os.listdir(work)) == ["big.bin", "full", "w.ovsheets"]
    # The new bytes went to a temporary file beside the old one, renamed over it:
    # the old file was never opened for writing.
    assert os.stat(big).st_ino != old_inode
    assert not any({"MODIFY", "CLOSE_WRITE"} & e for e in watch.of("big.bin"))
    assert any("MOVED_TO" in e for e in watch.of("big.bin"))
    written = watch.temporaries("big.bin")
    assert len(written) == 1 and re.fullmatch(rf"\.big\.bin\.ov-{shell.pid}-\d{{1,9}}\.tmp", written[0]), written
    assert any("MOVED_FROM" in e for e in watch.of(written[0]))


def open_files(pid, under):
    """The files under `under` that the process holds open."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(under):
            out.append(target)
    return out


def test_only_regular_files_are_read_and_large_ones_arrive_whole(launch, session):
    book = os.path.join(session.home, "book")
    make_tree(book, {"plan.ovsheets": "{}", "folder": None})
    os.mkfifo(os.path.join(book, "pipe"))
    os.symlink("/dev/zero", os.path.join(book, "zero"))
    # Three pieces and a bit: the page asks the shell for each in turn.
    big = os.path.join(book, "big.bin")
    size = 40 * 1024 * 1024 + 5
    with open(big, "wb") as f:
        f.write(bytes((i * 31 + (i >> 11)) & 255 for i in range(PATTERN_SIZE)) * 10 + b"tail!")
    shell = launch(args=[os.path.join(book, "plan.ovsheets")])
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [os.path.join(book, "plan.ovsheets")]

    # A pipe nobody writes to and an endless device: refused at once, however
    # many calls; nothing of them stays open.
    refused = shell.eval(ATTEMPT + """
      const calls = [];
      for (let i = 0; i < 20; i++) calls.push(attempt(orvaneDesktop.readFile(args[0])));
      for (let i = 0; i < 20; i++) calls.push(attempt(orvaneDesktop.readFile(args[1])));
      calls.push(attempt(orvaneDesktop.readFile(args[2])));
      return await Promise.all(calls);""", args=[os.path.join(book, n) for n in ("pipe", "zero", "folder")], timeout=10)
    assert refused[:20] == [{"code": "error", "message": "only regular files can be read, and this is a named pipe"}] * 20
    assert refused[20:40] == [{"code": "error", "message": "only regular files can be read, and this is a device"}] * 20
    assert refused[40] == {"code": "error", "message": "Is a directory (os error 21)"}
    assert open_files(shell.pid, book) == []

    checked = shell.eval(f"""
      const bytes = await orvaneDesktop.readFile(args);
      if (!(bytes instanceof Uint8Array)) return 'not a Uint8Array';
      const tail = new TextDecoder().decode(bytes.subarray(bytes.length - 5));
      for (let i = 0; i < bytes.length - 5; i++) {{
        const at = i % {PATTERN_SIZE};
        if (bytes[i] !== (((at * 31) + (at >> 11)) & 255)) return 'byte ' + i + ' differs';
      }}
      return [bytes.length, tail];""", args=big, timeout=60)
    assert checked == [size, "tail!"]
    # The last piece closed the file.
    assert open_files(shell.pid, book) == []


def gone_pid():
    """The id of a process that has ended."""
    done = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, check=True)
    return int(done.stdout)


def test_write_keeps_what_the_replaced_file_allowed_and_tidies_up_after_killed_writers(launch, session):
    work = os.path.join(session.home, "kept")
    make_tree(work, {"k.ovsheets": "{}", "private.txt": "secret", "shared.txt": "shared", "locked.txt": "locked"})
    modes = {"private.txt": 0o600, "shared.txt": 0o664, "locked.txt": 0o444}
    for name, mode in modes.items():
        os.chmod(os.path.join(work, name), mode)
    # What a writer killed part-way leaves behind, and another writer's file in progress.
    stale = f".private.txt.ov-{gone_pid()}-123.tmp"
    running = f".shared.txt.ov-{os.getpid()}-456.tmp"
    make_tree(work, {stale: "half a write", running: "being written"})
    shell = launch(args=[os.path.join(work, "k.ovsheets")])
    shell.eval("await orvaneDesktop.launchFiles();")

    assert write_text(shell, os.path.join(work, "private.txt"), "new secret") == {"ok": None}
    assert write_text(shell, os.path.join(work, "shared.txt"), "new shared") == {"ok": None}
    assert write_text(shell, os.path.join(work, "locked.txt"), "never") == {
        "code": "permission_denied", "message": "permission_denied: Permission denied (os error 13)"}
    for name, text in [("private.txt", "new secret"), ("shared.txt", "new shared"), ("locked.txt", "locked")]:
        with open(os.path.join(work, name)) as f:
            assert f.read() == text, name
        assert os.stat(os.path.join(work, name)).st_mode & 0o7777 == modes[name], name
    assert sorted(os.listdir(work)) == sorted([running, "k.ovsheets", "locked.txt", "private.txt", "shared.txt"])


@CHOOSER
def test_a_download_lands_where_the_person_puts_it(shell, session):
    downloads = os.path.join(session.home, "placed")
    os.makedirs(downloads)
    report = os.path.join(downloads, "report.txt")

    shell.eval("""
      const a = document.createElement('a');
      a.download = 'report.txt';
      a.href = URL.createObjectURL(new Blob(['made in the page\\n'], { type: 'text/plain' }));
      document.body.append(a);
      a.click();""")
    chooser = Chooser(shell, "Save")
    # The suggested name is filled in: put the folder in front of it.
    chooser.press("Home")
    chooser.type(downloads + "/")
    assert chooser.accept() is None

    def landed():
        try:
            with open(report) as f:
                return f.read() == "made in the page\n"
        except FileNotFoundError:
            return False
    wait_until(landed, 10, what="the download at the chosen path")
    assert read_text(shell, report) == "made in the page\n"

    # Cancelled: the download stops and nothing lands anywhere.
    shell.eval("""
      const a = document.createElement('a');
      a.download = 'dropped.txt';
      a.href = 'data:text/plain,never%20saved';
      document.body.append(a);
      a.click();""")
    Chooser(shell, "Save").cancel()

    def nothing_dropped():
        return not [name for _, _, names in os.walk(session.root) for name in names if "dropped" in name]
    hold(nothing_dropped, 1.0, what="no trace of the cancelled download")
    assert attempt(shell, "readFile", os.path.join(downloads, "dropped.txt"))["code"] == "not_allowed"


def test_files_without_a_length_and_the_longest_names(launch, session):
    work = os.path.join(session.home, "long")
    make_tree(work, {"s.ovsheets": "{}"})
    # /proc files say 0 bytes: they are read to their end, not answered empty.
    shell = launch(args=[os.path.join(work, "s.ovsheets"), "/proc/version"])
    shell.eval("await orvaneDesktop.launchFiles();")
    with open("/proc/version") as f:
        assert read_text(shell, "/proc/version") == f.read()
    # Names as long as the folder takes, in one-byte and three-byte characters.
    for name in ["a" * 255, "\u6f22" * 85, "\u00e9" * 120 + ".dxf"]:
        path = os.path.join(work, name)
        assert write_text(shell, path, "long name") == {"ok": None}, name
        with open(path) as f:
            assert f.read() == "long name"
    assert sorted(os.listdir(work)) == sorted(["s.ovsheets", "a" * 255, "\u6f22" * 85, "\u00e9" * 120 + ".dxf"])
