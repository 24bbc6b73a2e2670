"""File names are bytes, and some are not UTF-8 (Latin-1 names from older
systems). The page gets a text for each path that names it again: every byte
that is not UTF-8 becomes U+10FC00 plus the byte. Launched files, listed names
and dialog answers all reach the same file when given back, names that look
alike stay apart, grants of such paths outlive the shell, and a launch argument
that cannot be opened is told to the person."""

import json
import os
import subprocess

import pytest

import harness
from dialogs import Chooser, PageCall
from harness import app_data_folder, atspi, wait_until

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"

ATTEMPT = """
const attempt = async (p) => {
  try {
    const v = await p;
    return { ok: v instanceof Uint8Array ? Array.from(v) : v === undefined ? null : v };
  } catch (e) { return { code: e.code, message: e.message }; }
};
"""


def page_text(path):
    """The shell's text for the path `path` (bytes): UTF-8 as it is, each other
    byte as U+10FC00 plus the byte (the names here hold no U+10FC80 to U+10FCFF)."""
    decoded = path.decode("utf-8", "surrogateescape")
    return "".join(chr(0x10FC00 + ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else c for c in decoded)


def make(path, content=None):
    """A file holding `content` (bytes) at `path` (bytes), or a folder when None."""
    if content is None:
        os.makedirs(path, exist_ok=True)
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def read(shell, text):
    """readFile of the page text `text`: {"ok": [bytes]} or {"code", "message"}."""
    return shell.eval(ATTEMPT + "return await attempt(orvaneDesktop.readFile(args));", args=text)


def write(shell, text, data):
    return shell.eval(ATTEMPT + "return await attempt(orvaneDesktop.writeFile(args[0], new Uint8Array(args[1])));",
                      args=[text, list(data)])


def second_launch(shell, args, cwd):
    env = shell.session.child_env({"ORVANE_DESKTOP_ROOT": shell.content})
    done = subprocess.run([harness.shell_binary, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr


def test_latin1_names_are_launched_listed_read_and_written_and_stay_granted(launch, session):
    home = os.fsencode(session.home)
    folder = make(home + b"/b\xf6cher")  # "Bücher" in Latin-1
    drawing = make(folder + b"/drawing \xe9t\xe9.dxf", b"the Latin-1 drawing")
    # Names that a person sees alike (U+FFFD where the bytes are not text).
    lookalike = make(folder + b"/drawing \xe8t\xe8.dxf", b"its look-alike")
    real_fffd = make(folder + "/drawing \ufffdt\ufffd.dxf".encode(), b"a name that holds U+FFFD")
    utf8 = make(folder + "/drawing été.dxf".encode(), b"the UTF-8 drawing")
    sheets = make(home + b"/s\xe9ts/plan.ovsheets", b"the sheet set")  # grants its folder
    sub = make(home + b"/s\xe9ts/sub \xe9")
    sheet = make(home + b"/s\xe9ts/sheet \xe9.dxf", b"a sheet")
    shell = launch(args=[os.fsdecode(drawing), os.fsdecode(sheets)])

    # The launched files reach the page as texts that read them back.
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [page_text(drawing), page_text(sheets)]
    assert read(shell, page_text(drawing)) == {"ok": list(b"the Latin-1 drawing")}
    for other in (lookalike, real_fffd, utf8):
        assert read(shell, page_text(other)) == {"code": "not_allowed", "message": NOT_ALLOWED}, other
    assert write(shell, page_text(drawing), b"saved \xe9") == {"ok": None}
    assert contents(drawing) == b"saved \xe9"
    assert contents(lookalike) == b"its look-alike"

    # The granted folder lists names that, joined to its text, reach each entry.
    sets = page_text(home + b"/s\xe9ts")
    listed = shell.eval("return await orvaneDesktop.listDir(args)", args=sets)
    assert listed == [{"name": page_text(b"sub \xe9"), "dir": True},
                      {"name": "plan.ovsheets", "dir": False},
                      {"name": page_text(b"sheet \xe9.dxf"), "dir": False}]
    for entry, original in zip(listed[1:], (b"the sheet set", b"a sheet")):
        path = sets + "/" + entry["name"]
        assert read(shell, path) == {"ok": list(original)}, entry
        assert write(shell, path, b"rewritten " + original) == {"ok": None}, entry
    assert contents(sheet) == b"rewritten a sheet"
    assert contents(sheets) == b"rewritten the sheet set"
    made = sets + "/" + listed[0]["name"] + "/new \u00e9 " + page_text(b"\xe9")
    assert write(shell, made, b"new file") == {"ok": None}
    assert contents(sub + "/new é ".encode() + b"\xe9") == b"new file"
    assert shell.eval("return await orvaneDesktop.stat(args)", args=made)["size"] == 8
    # The text of "é" spelled in escapes names no file.
    spelled = sets + "/sheet " + page_text(b"\xc3") + page_text(b"\xa9") + ".dxf"
    refused = read(shell, spelled)
    assert refused["code"] == "error" and "U+10FC80" in refused["message"], refused
    shell.stop()

    # grants.json keeps such keys as U+0000 and their text; a restart keeps the grants.
    with open(os.path.join(app_data_folder(session), "grants.json"), "rb") as f:
        stored = json.loads(f.read().decode("utf-8"))
    assert stored == {"files": ["\0" + page_text(sheets), "\0" + page_text(drawing)], "dirs": ["\0" + sets]}
    shell = launch()
    assert read(shell, page_text(drawing)) == {"ok": list(b"saved \xe9")}
    assert read(shell, sets + "/" + page_text(b"sheet \xe9.dxf")) == {"ok": list(b"rewritten a sheet")}
    assert read(shell, page_text(lookalike))["code"] == "not_allowed"
    assert read(shell, page_text(home + b"/s\xe8ts/plan.ovsheets"))["code"] == "not_allowed"


def wait_for_text(shell, text):
    """Waits until one of the shell's windows shows `text` in a label, as the
    accessibility tree tells."""
    def look():
        shell.check_alive()
        return text in atspi(shell.session, "texts", shell.pid)
    wait_until(look, 20, what=f"a label reading {text!r}")


def test_a_second_launch_hands_over_a_latin1_name_and_tells_of_what_it_cannot_open(launch, session):
    home = os.fsencode(session.home)
    plan = make(home + b"/pl\xe4ne/caf\xe9.dxf", b"second")
    # The box is read from the accessibility tree: the shell gets the bridge to it.
    shell = launch(env_extra={"NO_AT_BRIDGE": None})
    assert shell.eval("window.opened = []; orvaneDesktop.onOpenFiles((p) => opened.push(p));"
                      "return await orvaneDesktop.launchFiles();") == []

    second_launch(shell, [b"pl\xe4ne/caf\xe9.dxf"], cwd=session.home)
    wait_until(lambda: shell.eval("return opened") == [[page_text(plan)]], 10, what="the page to be handed the file")
    assert read(shell, page_text(plan)) == {"ok": list(b"second")}

    # Told by name, as a person can read it, with the reason.
    missing = home + b"/pl\xe4ne/gone \xe9.dxf"
    second_launch(shell, ["--new-window", missing, home], cwd=session.home)
    wait_for_text(shell, "These files could not be opened:\n"
                         f"{missing.decode('utf-8', 'replace')}: there is no such file.\n"
                         f"{session.home}: it is a folder, not a file.")
    assert shell.eval("return opened") == [[page_text(plan)]]


@pytest.mark.x11_only("the file chooser is driven with X keystrokes; headless weston has no keyboard")
def test_a_save_chooser_in_a_folder_whose_name_is_not_utf8_writes_there(launch, session):
    # No name that is not UTF-8 can be typed into the chooser: the page's
    # default path, a granted file in that folder, starts the chooser there.
    home = os.fsencode(session.home)
    folder = make(home + b"/entw\xfcrfe")
    opened = make(folder + b"/plan \xe9.dxf", b"opened")
    shell = launch(args=[os.fsdecode(opened)])
    assert shell.eval("return await orvaneDesktop.launchFiles()") == [page_text(opened)]

    pending = PageCall(shell, "return await orvaneDesktop.saveDialog({ defaultPath: args });", args=page_text(opened))
    assert Chooser(shell, "Save File").save_as("copy.dxf") is None, "asked to replace a file that does not exist"
    saved = pending.result()
    assert saved == page_text(folder + b"/copy.dxf")
    content = bytes(range(256))
    assert write(shell, saved, content) == {"ok": None}
    assert contents(folder + b"/copy.dxf") == content
    assert sorted(os.listdir(folder)) == [b"copy.dxf", b"plan \xe9.dxf"]
    assert read(shell, saved) == {"ok": list(content)}
