"""Pieces shared by the tests of what the shell does as a desktop program: the
shell's web processes, a recording notification service, and the accessibility
tree's view of menus and dialogs."""

import json
import os
import signal
import subprocess
import sys

from desktop import wait_until
from harness import app_data_folder, live_processes

HERE = os.path.dirname(os.path.abspath(__file__))
ATSPI_TOOL = os.path.join(HERE, "atspi.py")


def web_processes(shell):
    """Pids of the shell's live web processes (inside the sandbox or not)."""
    table = live_processes()

    def descends(pid):
        while pid in table and pid > 1:
            pid = table[pid][0]
            if pid == shell.pid:
                return True
        return False

    return {pid for pid, (_, _, name) in table.items() if name.startswith("WebKitWebProces") and descends(pid)}


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class NotificationService:
    """A recording org.freedesktop.Notifications on the session's bus."""

    def __init__(self, session, folder):
        self.record = os.path.join(folder, "notifications.jsonl")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "notification_service.py"), self.record],
                                     env=session.child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("the notification service did not start: " + self.proc.stderr.read())

    def shown(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def atspi(shell, *args, timeout=20):
    """Runs atspi.py in the shell's session; its JSON answer."""
    done = subprocess.run([sys.executable, ATSPI_TOOL, *map(str, args)], env=shell.session.child_env(),
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"atspi.py {' '.join(map(str, args))} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def menu_items(shell, timeout=10):
    """The names of the items of the context menu the shell shows now."""
    return wait_until(lambda: atspi(shell, "menu", shell.pid), timeout, interval=0.2, what="a context menu")


def page_settings(session, member):
    """A member of the app's page-settings.json; None before the file exists."""
    try:
        with open(os.path.join(app_data_folder(session), "page-settings.json")) as f:
            return json.load(f).get(member)
    except FileNotFoundError:
        return None


# Accessibility for the tree above: the X11 sessions switch it off.
WITH_ACCESSIBILITY = {"NO_AT_BRIDGE": None}
