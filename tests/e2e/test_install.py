"""The shell installed as a desktop program: from a prefix (as `cmake --install
build --prefix ~/.local` does) and from the Debian package made by cpack. The
desktop knows it by its entry, and a .dxf drawing opened the way a file manager
opens it (gio open) reaches the page; a second one goes to the running shell."""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import harness
from desktop import WaitTimeout, wait_until
from harness import HarnessServer

APP_ID = harness.APP_ID
BUILD = os.path.dirname(os.path.abspath(harness.shell_binary))


def run(*argv, env=None, timeout=120, check=True):
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{argv} failed with {done.returncode}:\n{done.stdout}\n{done.stderr}")
    return done


def gio_open(path, env):
    """Opens `path` as a file manager does. The program it starts inherits gio's
    output, so that goes to a file rather than a pipe nobody would close."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(["gio", "open", path], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                              timeout=60)
        out.seek(0)
        assert done.returncode == 0, out.read().decode(errors="replace")


def processes_of(executable):
    """Live processes running `executable`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == executable:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
                if stat[stat.rfind(b")") + 2:].split()[0] not in (b"Z", b"X"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def arguments_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def _runs_a_program(pid):
    # The process may end between any two looks at /proc.
    try:
        return bool(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return False


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        wait_until(lambda: not any(_runs_a_program(p) for p in pids if _alive(p)), 5)
    except WaitTimeout:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:].split()[0] not in (b"Z", b"X")


def register(session, data_dirs):
    """What a desktop does after an install into the person's own folders:
    refresh their entry and type caches (dpkg's triggers do the system's)."""
    env = session.child_env({"XDG_DATA_DIRS": data_dirs})
    os.makedirs(os.path.join(session.data_home, "applications"), exist_ok=True)
    run("update-desktop-database", os.path.join(session.data_home, "applications"), env=env)
    os.makedirs(os.path.join(session.data_home, "mime", "packages"), exist_ok=True)
    run("update-mime-database", os.path.join(session.data_home, "mime"), env=env)
    return env


def drawing(session, name):
    path = os.path.join(session.root, name)
    with open(path, "w") as f:
        f.write("0\nSECTION\n0\nENDSEC\n0\nEOF\n")
    return path


def test_installed_from_a_prefix_opens_drawings_from_the_file_manager(session):
    prefix = os.path.join(session.home, ".local")
    run("cmake", "--install", BUILD, "--prefix", prefix)
    program = os.path.join(prefix, "lib", "orvane-desktop")
    executable = os.path.join(program, "orvane-desktop")
    entry = os.path.join(session.data_home, "applications", f"{APP_ID}.desktop")
    metainfo = os.path.join(session.data_home, "metainfo", f"{APP_ID}.metainfo.xml")
    assert os.readlink(os.path.join(prefix, "bin", "orvane-desktop")) == "../lib/orvane-desktop/orvane-desktop"
    assert os.path.isfile(os.path.join(program, "app", "index.html"))
    with open(os.path.join(program, "version")) as f:
        assert f.read() == "0.4.0\n"
    for size in ("48x48", "128x128", "256x256"):
        assert os.path.isfile(os.path.join(session.data_home, "icons", "hicolor", size, "apps", f"{APP_ID}.png"))
    assert os.path.isfile(os.path.join(session.data_home, "icons", "hicolor", "scalable", "apps", f"{APP_ID}.svg"))
    run("desktop-file-validate", entry)
    run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo)

    # The page the test talks to, as the installed program's built-in content.
    server = HarnessServer()
    shutil.rmtree(os.path.join(program, "app"))
    shutil.copytree(harness.FIXTURE_APP, os.path.join(program, "app"))
    with open(harness.CLIENT_SCRIPT, encoding="utf-8") as f:
        client = f.read()
    with open(os.path.join(program, "app", "harness.js"), "w", encoding="utf-8") as f:
        f.write(f"window.__ovHarness = {{ url: {json.dumps(server.url)} }};\n" + client)

    env = register(session, "/usr/local/share:/usr/share")
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env["PATH"]
    # The desktop now offers it for DXF drawings.
    assert run("gio", "info", "-a", "standard::content-type", drawing(session, "probe.dxf"),
               env=env).stdout.split()[-1] == "image/vnd.dxf"
    assert f"{APP_ID}.desktop" in run("gio", "mime", "image/vnd.dxf", env=env).stdout
    run("xdg-mime", "default", f"{APP_ID}.desktop", "image/vnd.dxf", env=env)

    first, second = drawing(session, "first.dxf"), drawing(session, "second plan.dxf")
    started = []
    try:
        gio_open(first, env)
        server.wait_connected("main", timeout=30)
        started = processes_of(executable)
        assert len(started) == 1
        assert server.eval("window.opened = []; orvaneDesktop.onOpenFiles((p) => opened.push(p));"
                           "return await orvaneDesktop.launchFiles()") == [first]
        gio_open(second, env)
        wait_until(lambda: server.eval("return opened") == [[second]], 20, what="the second drawing")
        # The second process handed its drawing over and ended.
        wait_until(lambda: processes_of(executable) == started, 20, what="only the first shell to run")
    finally:
        end(started or processes_of(executable))
        server.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a Debian package needs root")
def test_debian_package_installs_opens_drawings_and_removes_cleanly(session, tmp_path):
    if run("dpkg-query", "-W", "orvane-desktop", check=False).returncode == 0:
        pytest.skip("orvane-desktop is installed on this machine already; the test would replace it")
    run("cpack", "-G", "DEB", "-B", str(tmp_path), "--config", os.path.join(BUILD, "CPackConfig.cmake"), timeout=300)
    (package,) = glob.glob(str(tmp_path / "orvane-desktop_*.deb"))

    contents = run("dpkg-deb", "-c", package).stdout
    for path in ("./usr/lib/orvane-desktop/orvane-desktop", "./usr/lib/orvane-desktop/app/index.html",
                 "./usr/lib/orvane-desktop/version", "./usr/lib/orvane-desktop/shell.json",
                 f"./usr/share/applications/{APP_ID}.desktop", f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
                 f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                 f"./usr/share/icons/hicolor/48x48/apps/{APP_ID}.png",
                 "./usr/share/doc/orvane-desktop/copyright"):
        assert path in contents, path
    assert "./usr/bin/orvane-desktop -> ../lib/orvane-desktop/orvane-desktop" in contents
    depends = run("dpkg-deb", "-f", package, "Depends").stdout
    for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsodium23", "libarchive13"):
        assert library in depends, depends
    # A spelling dictionary comes with it where the person takes what is recommended.
    assert "hunspell-en-us | hunspell-dictionary" in run("dpkg-deb", "-f", package, "Recommends").stdout
    if shutil.which("lintian"):
        run("lintian", "--fail-on", "error", package, timeout=300)

    lock = ("-o", "DPkg::Lock::Timeout=300")
    run("apt-get", *lock, "install", "-y", "--no-install-recommends", package, timeout=600)
    started = []
    try:
        installed = run("dpkg", "-L", "orvane-desktop").stdout.split()
        run("desktop-file-validate", f"/usr/share/applications/{APP_ID}.desktop")
        env = register(session, "/usr/local/share:/usr/share")
        run("xdg-mime", "default", f"{APP_ID}.desktop", "image/vnd.dxf", env=env)
        plan = drawing(session, "plan.dxf")
        gio_open(plan, env)
        executable = "/usr/lib/orvane-desktop/orvane-desktop"
        started = wait_until(lambda: processes_of(executable), 30, what="the installed program to start")
        assert arguments_of(started[0])[1:] == [plan]
        wait_until(lambda: any(w for w in harness.client_windows(session.desktop)
                               if (info := harness.window_info(session.desktop, w)) and info.pid == started[0]
                               and info.title == "Draxel"), 30, what="the installed program's window")
    finally:
        try:
            end(started)
        finally:
            run("apt-get", *lock, "purge", "-y", "orvane-desktop", timeout=600)
    assert run("dpkg-query", "-W", "orvane-desktop", check=False).returncode != 0
    leftovers = [p for p in installed if p.startswith("/usr/lib/orvane-desktop") and os.path.exists(p)]
    assert leftovers == []
    assert not os.path.lexists("/usr/bin/orvane-desktop")
