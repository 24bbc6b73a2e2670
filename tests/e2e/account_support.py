"""What the sign-in and cloud end-to-end files share: the fake website on
loopback over HTTPS, the real secret service (gnome-keyring, unlocked in the
test's own session bus), the test-only build pointed at them, and a main page
that records every account event."""

import os
import subprocess
import tempfile

import pytest

import harness
from desktop import wait_until
from website import FakeWebsite

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BARE_BUS = os.path.join(REPO, "src", "account", "testing", "bare_session_bus.conf")
ARTIFACTS = os.environ.get("ORVANE_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "orvane-e2e")

# The main page records every account event, and can wait for one.
LISTEN = """
  window.__events = [];
  if (orvaneDesktop.account) orvaneDesktop.account.onChange((s) => window.__events.push(s));
  return true;"""

WAIT_EVENT = """
  const [state, after] = args;
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const hit = window.__events.slice(after).find((s) => s.state === state);
    if (hit) return hit;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('no ' + state + ' event; seen: ' + JSON.stringify(window.__events));"""

CLOUD = """
  const [o] = args;
  try {
    const r = await orvaneDesktop.cloud.request(o);
    return { status: r.status, headers: r.headers, text: new TextDecoder().decode(r.body) };
  } catch (e) { return { code: e.code, message: e.message }; }"""

KEYS = ["state", "user", "code", "verificationUri", "expiresAt", "reason", "message"]


def shell_testing_binary():
    return os.path.join(os.path.dirname(harness.shell_binary), "orvane-desktop-testing")


@pytest.fixture
def site(session):
    s = FakeWebsite(session.root)
    yield s
    s.close()


@pytest.fixture
def keyring(session):
    """gnome-keyring's secret service on the session's bus, unlocked."""
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                            env=session.child_env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(b"throwaway")
    proc.stdin.close()

    def owned():
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"],
                             env=session.child_env(), capture_output=True, text=True).stdout
        return "boolean true" in out
    wait_until(owned, 10, what="the secret service on the session bus")
    yield proc
    proc.terminate()
    proc.wait(5)


@pytest.fixture
def start(launch, site):
    """Starts the test-only build pointed at the fake website."""
    def go(env=None, **options):
        extra = site.shell_env()
        extra.update(env or {})
        shell = launch(binary=shell_testing_binary(), env_extra=extra, **options)
        shell.eval(LISTEN)
        return shell
    return go


def sign_in(shell, site):
    """Signs in from the main page; the signed-in event."""
    after = len(shell.eval("return window.__events"))
    assert shell.eval("return (await orvaneDesktop.account.signIn()).state") == "waiting"
    site.approve()
    return shell.eval(WAIT_EVENT, args=["signed_in", after], timeout=25)


def account_window(shell, site):
    return shell.window(title=f"Sign in to {site.host}")


def token_leaks(session, shell, site, page_values):
    """Where an issued token shows up outside the credential store."""
    found = []
    tokens = [t.encode() for t in site.issued]
    assert tokens, "no token was issued"
    for folder, _, names in os.walk(session.home):
        for name in names:
            path = os.path.join(folder, name)
            if "keyrings" in path.split(os.sep):
                continue  # the secret service's own, encrypted store
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            found += [path for t in tokens if t in data]
    text = shell.stderr.encode() + repr(page_values).encode()
    found += ["stderr or a page value" for t in tokens if t in text]
    return found
