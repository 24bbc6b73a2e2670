import os
import re
import tempfile

import pytest

import harness
from desktop import Session, start_desktop

# The fake website, the secret service and the test-only build of the sign-in
# and cloud files.
pytest_plugins = ["account_support"]


def pytest_addoption(parser):
    parser.addoption("--shell-bin", default=None, help="the orvane-desktop binary to test")


def pytest_configure(config):
    config.addinivalue_line("markers", "x11_only(reason): the test needs what only X11 has; skipped on Wayland")
    binary = config.getoption("--shell-bin")
    if binary:
        harness.shell_binary = os.path.abspath(binary)


def pytest_collection_modifyitems(config, items):
    if os.environ.get("ORVANE_E2E_SESSION") != "wayland":
        return
    for item in items:
        marker = item.get_closest_marker("x11_only")
        if marker:
            item.add_marker(pytest.mark.skip(reason="X11 only: " + marker.args[0]))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.failed_call = report.failed


@pytest.fixture(scope="session")
def desktop():
    """One virtual display with a window manager for the whole test file."""
    d = start_desktop()
    yield d
    d.close()


@pytest.fixture
def session(desktop):
    """A fresh session bus, home and XDG folders for each test."""
    s = Session(desktop)
    yield s
    s.close()


@pytest.fixture
def launch(session, request):
    """launch(**start_shell options) starts a shell in this test's session; every
    shell started this way is stopped when the test ends."""
    started = []

    def start(wait=True, timeout=20.0, **options):
        shell = harness.start_shell(session, wait=False, **options)
        started.append(shell)
        if wait:
            shell.wait_connected("main", timeout=timeout)
        return shell

    yield start
    failed = getattr(request.node, "failed_call", False)
    if failed and started:
        # Shown with the failure report: what the screen showed, what the shell said.
        folder = os.environ.get("ORVANE_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "orvane-e2e")
        os.makedirs(folder, exist_ok=True)
        picture = os.path.join(folder, re.sub(r"[^\w.-]+", "_", request.node.nodeid) + ".png")
        try:
            session.desktop.screenshot(picture)
            print(f"screenshot: {picture}")
        except Exception as e:  # the report matters more than the picture
            print(f"no screenshot: {e}")
    for shell in started:
        if failed:
            print(f"--- shell {shell.pid} stderr ---\n{shell.stderr}")
        # The session goes with the test: nothing its web processes still write matters.
        shell.stop(settle=False)


@pytest.fixture
def shell(launch):
    """The shell on the plain fixture app, with no shell.json."""
    return launch()
