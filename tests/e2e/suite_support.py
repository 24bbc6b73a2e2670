"""Pieces of the suite's end-to-end tests: a hub with two apps, and opening an
app window whose page the harness can reach."""

import json
import os

import pytest

from harness import app_data_folder

# An app page with no title of its own, so its window keeps the app name as title.
APP_PAGE = '<!doctype html><meta charset="utf-8"><script src="/harness.js"></script><p>an app</p>'
SUITE_FILES = {
    "apps/draxel/index.html": APP_PAGE,
    "apps/viewer/index.html": APP_PAGE,
    "apps/empty/notes.txt": "a folder without a page",
    "apps/folder/index.html/page.html": APP_PAGE,
    "apps/halden/index.html": APP_PAGE,
}
SUITE = {"suite": True}


@pytest.fixture
def suite(launch):
    """launch() for the suite on the fixture hub with its apps."""
    def start(**options):
        files = dict(SUITE_FILES)
        files.update(options.pop("files", {}))
        return launch(shell_json=options.pop("shell_json", SUITE), files=files, **options)
    return start


def places_path(session):
    return os.path.join(app_data_folder(session), "places.json")


def write_places(session, text):
    os.makedirs(app_data_folder(session), exist_ok=True)
    with open(places_path(session), "w") as f:
        f.write(text if isinstance(text, str) else json.dumps(text))


def open_app(shell, app, name, paths=(), search=None):
    """Opens an app window from the hub; its page answers to `name`. The new id."""
    made = shell.eval("return (await orvaneDesktop.windows.open(args)).id",
                      args={"app": app, "paths": list(paths), "search": search or f"?harness={name}"})
    shell.wait_connected(name)
    return made
