"""A stand-in default browser for the session: a desktop entry registered in the
session's XDG folders for http, https, mailto and tel that records each address
it is given, one per line. With `files`, it is also the session's program for
local files and folders (plain text, folders, desktop entries, any file), so
that a file handed to the desktop is recorded too."""

import os
import stat

from desktop import wait_until

SCHEMES = ("http", "https", "mailto", "tel")
FILE_TYPES = ("text/plain", "inode/directory", "application/x-desktop", "application/octet-stream",
              "x-scheme-handler/file")
ENTRY = "orvane-test-browser.desktop"


class RecordingBrowser:
    def __init__(self, session, files=False):
        self.log = os.path.join(session.root, "opened-urls.txt")
        tool = os.path.join(session.root, "record-url")
        with open(tool, "w") as f:
            f.write(f'#!/bin/sh\nprintf \'%s\\n\' "$1" >> "{self.log}"\n')
        os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

        applications = os.path.join(session.data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        types = [f"x-scheme-handler/{s}" for s in SCHEMES] + (list(FILE_TYPES) if files else [])
        with open(os.path.join(applications, ENTRY), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\n"
                    f"Exec={tool} %u\nNoDisplay=true\n"
                    "MimeType=" + "".join(f"{t};" for t in types) + "\n")
        with open(os.path.join(session.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{t}={ENTRY}\n" for t in types))

    def urls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, url, timeout=10.0):
        wait_until(lambda: url in self.urls(), timeout, what=f"the browser to be given {url}")
