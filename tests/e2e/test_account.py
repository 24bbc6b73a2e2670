"""Sign-in and the cloud proxy in the test-only build, against a fake website on
loopback over HTTPS and the real secret service (gnome-keyring, unlocked in the
test's own session bus). The sign-in window is driven with the keyboard, as a
person would; the main page sees what every app page sees."""

import json
import os
import subprocess
import tempfile
import time

import pytest

import harness
from browser import RecordingBrowser
from desktop import wait_until
from harness import hold
from website import USER_CODE, FakeWebsite, Reply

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


def press(shell, wid, *keys):
    shell.desktop.run("xdotool", "windowactivate", "--sync", str(wid), check=False)
    shell.desktop.run("xdotool", "windowfocus", "--sync", str(wid))
    shell.desktop.run("xdotool", "key", "--delay", "100", *keys)


def crop(shell, info, path):
    whole = path + ".screen.png"
    shell.desktop.screenshot(whole)
    subprocess.run(["convert", whole, "-crop", f"{info.width}x{info.height}+{info.x}+{info.y}", "+repage", path],
                   check=True)
    os.remove(whole)
    return path


PALETTE = {"light": ("fbfaf7", "b3122e"), "dark": ("15181d", "ff6b81")}


def action_pixels(path, colour):
    out = subprocess.run(["convert", path, "-fill", "#00ff00", "-opaque", "#" + colour, "-fill", "black",
                          "+opaque", "#00ff00", "-format", "%[fx:round(mean.g*w*h)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def settled_view(shell, info, scheme, name, unlike=None):
    """Waits until the window shows a view of the page in the scheme's palette
    (its background, and buttons in the action colour), different from the
    picture `unlike` and the same in two pictures in a row; that picture, in
    the artifacts folder."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    background, action = PALETTE[scheme]
    path = os.path.join(ARTIFACTS, f"account-{name}-{scheme}.png")
    last = [None]

    def settled():
        crop(shell, info, path)
        now = subprocess.run(["identify", "-format", "%#", path], capture_output=True, text=True).stdout
        ready = (colour_at(path, 5, 5) == background and action_pixels(path, action) > 1000
                 and now != unlike and now == last[0])
        last[0] = now
        return ready
    wait_until(settled, 15, interval=0.3, what=f"the sign-in window to show {name}")
    return path, last[0]


def colour_at(path, x, y):
    out = subprocess.run(["convert", path, "-format", f"%[hex:p{{{x},{y}}}]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().lower()[:6]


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


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_sign_in_window_as_a_person_uses_it(start, site, keyring, session, scheme):
    browser = RecordingBrowser(session)
    env = {"GTK_THEME": "Adwaita:dark"} if scheme == "dark" else {"GTK_THEME": "Adwaita"}
    shell = start(env=env)
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_out"

    # "Sign in…" in the app opens the shell's window; asking again opens no second one.
    assert shell.eval("return orvaneDesktop.account.open()") is None
    win = account_window(shell, site)
    assert shell.eval("return orvaneDesktop.account.open()") is None
    assert len([w for w in shell.windows() if w.title == win.title]) == 1
    assert (win.width, win.height) == (460, 520)
    # Centred (the frame's title bar shifts the client area down a little).
    assert abs(win.x + win.width / 2 - shell.desktop.width / 2) <= 2
    assert abs(win.y + win.height / 2 - shell.desktop.height / 2) <= 30
    main = shell.find_window()
    hints = shell.desktop.run("xprop", "-id", str(win.id), "WM_TRANSIENT_FOR", "WM_NORMAL_HINTS")
    assert f"window id # {hex(main.id)}" in hints
    assert "program specified minimum size: 460 by 520" in hints
    assert "program specified maximum size: 460 by 520" in hints

    _, shown = settled_view(shell, win, scheme, "signed-out")

    # Return presses the focused primary button: "Get a code".
    press(shell, win.id, "Return")
    waiting = shell.eval(WAIT_EVENT, args=["waiting", 0])
    assert list(waiting) == KEYS
    assert waiting["code"] == USER_CODE and waiting["verificationUri"] == site.base_url + "/device"
    assert abs(waiting["expiresAt"] - (time.time() + 600)) < 30
    assert site.seen("/api/v1/device/code")[0].headers["user-agent"] == "Orvane-desktop/0.4.0"
    browser.wait_for(f"{site.base_url}/device?code={USER_CODE}")
    _, shown = settled_view(shell, win, scheme, "waiting", unlike=shown)

    # The focus moved to "Open …/device", which opens the shell's own device address.
    opened = len(browser.urls())
    press(shell, win.id, "Return")
    wait_until(lambda: len(browser.urls()) > opened, 10, what="the device page to open again")
    assert browser.urls()[-1] == f"{site.base_url}/device?code={USER_CODE}"

    site.wait_request("/api/v1/device/token")
    site.approve()
    signed_in = shell.eval(WAIT_EVENT, args=["signed_in", 0], timeout=25)
    assert signed_in == dict(zip(KEYS, ["signed_in", site.user, None, None, None, None, None]))
    settled_view(shell, win, scheme, "signed-in", unlike=shown)

    # "Done" is the primary button now: the window closes, the sign-in stays.
    press(shell, win.id, "Return")
    wait_until(lambda: shell.find_window(win.title) is None, 10, what="the sign-in window to close")
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_in"

    # Escape closes the window as well.
    shell.eval("return orvaneDesktop.account.open()")
    win = account_window(shell, site)
    settled_view(shell, win, scheme, "reopened")
    press(shell, win.id, "Escape")
    wait_until(lambda: shell.find_window(win.title) is None, 10, what="Escape to close the window")


def test_cancel_from_the_window_and_sign_in_twice(start, site, keyring):
    shell = start()
    shell.eval("return orvaneDesktop.account.open()")
    win = account_window(shell, site)
    _, shown = settled_view(shell, win, "light", "cancel-signed-out")
    press(shell, win.id, "Return")
    shell.eval(WAIT_EVENT, args=["waiting", 0])
    settled_view(shell, win, "light", "cancel-waiting", unlike=shown)
    # Tab from "Open …/device" to "Cancel".
    press(shell, win.id, "Tab", "Return")
    cancelled = shell.eval(WAIT_EVENT, args=["signed_out", 0])
    assert cancelled == dict(zip(KEYS, ["signed_out"] + [None] * 6))

    # Two sign-ins in a row: the first run is turned down on the website, but its
    # worker is stale by then and must never publish that.
    after = len(shell.eval("return window.__events"))
    polls = len(site.seen("/api/v1/device/token"))
    shell.eval("await orvaneDesktop.account.signIn(); return true")
    first = site.wait_request("/api/v1/device/token", polls + 1)[-1]
    shell.eval("await orvaneDesktop.account.signIn(); return true")
    site.deny(json.loads(first.body)["device_code"])
    polls = len(site.seen("/api/v1/device/token"))
    site.wait_request("/api/v1/device/token", polls + 2)
    site.approve()
    shell.eval(WAIT_EVENT, args=["signed_in", after], timeout=25)
    hold(lambda: len(shell.eval("return window.__events")) == after + 3, 2.5, what="no later event")
    states = [s["state"] for s in shell.eval("return window.__events")[after:]]
    assert states == ["waiting", "waiting", "signed_in"], states


@pytest.mark.parametrize("case", ["online", "offline", "token-already-dead", "no-token"])
def test_sign_out(start, site, keyring, case):
    shell = start()
    if case != "no-token":
        sign_in(shell, site)
    if case == "offline":
        site.close()
    if case == "token-already-dead":
        site.script("/api/v1/logout", Reply.json(401, {"code": "invalid_token"}))
    logouts = len(site.seen("/api/v1/logout"))
    status = shell.eval("return orvaneDesktop.account.signOut()")
    message = None
    if case == "offline":
        message = (f"Signed out on this computer. The website could not be reached: the sign-in is also listed on "
                   f"{site.host}/account/security, where you can remove it.")
    assert status == dict(zip(KEYS, ["signed_out", None, None, None, None, None, message]))
    assert len(site.seen("/api/v1/logout")) - logouts == (0 if case in ("offline", "no-token") else 1)
    # The entry is gone: the cloud says so before it asks the website anything.
    answer = shell.eval(CLOUD, args=[{"path": "/api/v1/me"}])
    assert answer == {"code": "signed_out", "message": f"signed_out: sign in to {site.host} first"}


def test_cloud_requests_and_the_dead_token(start, site, keyring, session):
    shell = start()
    shell.eval("return orvaneDesktop.account.open()")
    account_window(shell, site)
    sign_in(shell, site)
    shell.eval("window.__calls = []; return true")

    body = shell.eval(CLOUD, args=[{"method": "post", "path": "/api/v1/sync/drawings?x=1", "body": {"a": 1}}])
    assert body["status"] == 200 and body["headers"] == {"content-type": "application/json"}
    echoed = json.loads(body["text"])
    assert echoed == {"method": "POST", "path": "/api/v1/sync/drawings?x=1", "type": "application/json",
                      "size": 7, "signed_in": True}
    # A GET sends no body, whatever the call carried.
    got = json.loads(shell.eval(CLOUD, args=[{"path": "/api/v1/sync/d", "body": "ignored"}])["text"])
    assert (got["method"], got["size"], got["type"]) == ("GET", 0, None)

    # Selected headers pass, in order; a value beyond ASCII is dropped; 4xx/5xx are answers.
    site.script("/api/v1/sync/h", Reply(503, b"busy", [("Retry-After", "30"), ("X-Orvane-Version", "7\u00e9"),
                                                       ("X-Orvane-Sha256", "ab"), ("Content-Type", "text/plain"),
                                                       ("X-Other", "no")]))
    answer = shell.eval(CLOUD, args=[{"path": "/api/v1/sync/h"}])
    assert answer == {"status": 503, "headers": {"content-type": "text/plain", "retry-after": "30",
                                                 "x-orvane-sha256": "ab"}, "text": "busy"}

    # A 401 with another code changes nothing.
    site.script("/api/v1/sync/x", Reply.json(401, {"code": "forbidden"}))
    assert shell.eval(CLOUD, args=[{"path": "/api/v1/sync/x"}])["status"] == 401
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_in"

    # Each dead-token code signs out: "revoked" in every window, the entry gone.
    revoked = (f"This computer was signed out on {site.host}. Sign in again to use your cloud drawings; "
               "nothing on this computer was lost.")
    for code in ["token_revoked", "token_expired", "invalid_token", "account_inactive"]:
        if code != "token_revoked":
            sign_in(shell, site)
        after = len(shell.eval("return window.__events"))
        site.script("/api/v1/sync/y", Reply.json(401, {"code": code}))
        assert shell.eval(CLOUD, args=[{"path": "/api/v1/sync/y"}])["status"] == 401
        event = shell.eval(WAIT_EVENT, args=["signed_out", after])
        assert event == dict(zip(KEYS, ["signed_out", None, None, None, None, "revoked", revoked])), code
        assert shell.eval(CLOUD, args=[{"path": "/api/v1/sync/y"}])["code"] == "signed_out"

    # Sign in, use the cloud, sign out: the token is nowhere but the store.
    sign_in(shell, site)
    shell.eval(CLOUD, args=[{"path": "/api/v1/me"}])
    shell.eval("return orvaneDesktop.account.signOut()")
    seen_by_page = shell.eval("""
        return { events: window.__events, storage: JSON.stringify(localStorage), cookies: document.cookie,
                 errors: await Promise.all(['/api/v1/me', '/api/v1/sync/x'].map((p) =>
                   orvaneDesktop.cloud.request({ path: p }).then(() => null, (e) => e.message))) };""")
    shell.stop()
    assert token_leaks(session, shell, site, seen_by_page) == []


REFUSALS = [
    # (method, path, error when signed in); checks come before any network access.
    ("GET", "/api/v1/me/", "not_allowed: only the sync API"),
    ("GET", "/api/v1/meta", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a/../b", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a%2Fb", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/%2e%2e/me", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a#b", "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a b", "not_allowed: only the sync API"),
    ("GET", "", "not_allowed: only the sync API"),
    ("PUT", "/api/v1/sync/a", "only GET and POST"),
    ("DELETE", "/api/v1/me", "only GET and POST"),
]


def test_bad_cloud_calls_are_refused_before_the_network(start, site, keyring):
    shell = start()
    # Signed out: the path checks first, then the missing token before the method.
    out = shell.eval(CLOUD, args=[{"method": "PUT", "path": "/api/v1/sync/a"}])
    assert out["message"] == f"signed_out: sign in to {site.host} first"
    sign_in(shell, site)
    lookups = len(site.seen("/api/v1/me"))
    raw = shell.eval("""
      const answers = [];
      for (const [method, path] of args[0]) {
        try {
          await window.__ovInvoke('ov_cloud_request', new Uint8Array(0),
                                  { headers: { 'x-ov-method': method, 'x-ov-path': path } });
          answers.push(null);
        } catch (e) { answers.push(String(e)); }
      }
      try { await window.__ovInvoke('ov_cloud_request', new Uint8Array(0), {}); } catch (e) { answers.push(String(e)); }
      return answers;""", args=[[[m, p] for m, p, _ in REFUSALS]])
    assert raw == [e for _, _, e in REFUSALS] + ["missing path"]
    assert len(site.seen("/api/v1/me")) == lookups
    assert not [r for r in site.requests if r.path.startswith("/api/v1/sync")]


def test_a_build_without_sign_in(start, site, keyring):
    shell = start(shell_json={"account": False})
    answers = shell.eval("""
      const out = {};
      for (const c of ['ov_account_status', 'ov_account_sign_in', 'ov_account_cancel', 'ov_account_sign_out',
                       'ov_account_open_device', 'ov_account_window']) {
        try { out[c] = await window.__ovInvoke(c, {}); } catch (e) { out[c] = String(e); }
      }
      try {
        await window.__ovInvoke('ov_cloud_request', new Uint8Array(0), { headers: { 'x-ov-path': '/api/v1/me' } });
      } catch (e) { out.ov_cloud_request = String(e); }
      return { out, account: typeof orvaneDesktop.account, cloud: typeof orvaneDesktop.cloud };""")
    off = "off: this build has no sign-in"
    assert answers["out"].pop("ov_account_status") == dict(zip(KEYS, ["off"] + [None] * 6))
    assert answers["out"] == {c: off for c in answers["out"]}
    assert (answers["account"], answers["cloud"]) == ("undefined", "undefined")
    assert len(shell.windows()) == 1 and site.requests == []


def test_without_a_secret_service(launch, site, session):
    # A bus on which nothing serves secrets, nor can be started to.
    done = subprocess.run(["dbus-daemon", f"--config-file={BARE_BUS}", "--fork", "--print-address=1",
                           "--print-pid=1"], env=session.child_env(), capture_output=True, text=True, timeout=10)
    address, pid = done.stdout.split()[:2]
    try:
        extra = site.shell_env()
        extra["DBUS_SESSION_BUS_ADDRESS"] = address
        shell = launch(binary=shell_testing_binary(), env_extra=extra)
        shell.eval(LISTEN)
        assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_out"
        assert shell.eval("return (await orvaneDesktop.account.signIn()).state") == "waiting"
        site.approve()
        failed = shell.eval(WAIT_EVENT, args=["signed_out", 0], timeout=25)
        assert failed["reason"] == "error"
        assert failed["message"] == "This computer's credential store refused the sign-in (no credential store)."
        # The website was told to forget the token this computer could not keep.
        logout = site.wait_request("/api/v1/logout")[0]
        assert logout.headers["authorization"] == "Bearer " + sorted(site.issued)[0]
    finally:
        os.kill(int(pid), 15)


SIGN_IN_FAILURES = [
    # (code request answer, error the page gets, reason in the event)
    (Reply.json(429, {"code": "throttled", "message": "Slow down, please."}), "Slow down, please.", "throttled"),
    (Reply.json(500, {}), "The website did not give a code. Try again in a minute.", "error"),
    (Reply(200, b"not json"), "The website did not give a code. Try again in a minute.", "error"),
    (Reply.json(200, {"data": {"device_code": 7}}), "The website did not give a code. Try again in a minute.",
     "error"),
]


def test_sign_in_refusals_reach_the_window_and_every_page(start, site, keyring):
    shell = start()
    for reply, message, reason in SIGN_IN_FAILURES:
        after = len(shell.eval("return window.__events"))
        site.script("/api/v1/device/code", reply)
        error = shell.eval("try { await orvaneDesktop.account.signIn(); } catch (e) { return [e.code, e.message]; }")
        assert error == ["error", message]
        event = shell.eval(WAIT_EVENT, args=["signed_out", after])
        assert (event["reason"], event["message"]) == (reason, message)

    # The website down: the command fails with the client's words; nothing changes.
    site.script("/api/v1/device/code", Reply(close=True))
    error = shell.eval("try { await orvaneDesktop.account.signIn(); } catch (e) { return [e.code, e.message]; }")
    assert error[0] == "network" and error[1].startswith("network: ")


@pytest.mark.parametrize("answers, outcome", [
    ([Reply.json(400, {"code": "expired_token"})],
     ("expired", "The code ran out before it was approved. Ask for a new one.")),
    ([Reply.json(400, {"code": "access_denied"})], ("denied", "The sign-in was turned down on the website.")),
    ([Reply.json(500, {})], ("error", "The sign-in did not work. Try again.")),
    ([Reply.json(400, {"code": "weird", "message": "Odd."})], ("error", "Odd.")),
    ([Reply.json(200, {"data": {}})], ("error", "The website's answer had no token.")),
    ([Reply.json(400, {"code": "slow_down", "interval": 2}), Reply.json(429, {}), Reply(200, b"[1,")],
     ("error", "The website's answer had no token.")),
], ids=["expired", "denied", "500", "other-code", "no-token", "slowed-then-unreadable"])
def test_polling_outcomes(start, site, keyring, answers, outcome):
    shell = start()
    site.script("/api/v1/device/token", *answers)
    shell.eval("return orvaneDesktop.account.signIn()")
    event = shell.eval(WAIT_EVENT, args=["signed_out", 0], timeout=40)
    assert (event["reason"], event["message"]) == outcome
    polls = site.seen("/api/v1/device/token")
    assert len(polls) == len(answers)
    if len(answers) > 1:
        # slow_down with 2 while polling every second: 2 s; then a 429: 5 s more.
        gaps = [b.at - a.at for a, b in zip(polls, polls[1:])]
        assert gaps[0] >= 1.9 and gaps[1] >= 6.9, gaps


def test_the_installed_program_cannot_be_pointed_elsewhere(launch, site, keyring):
    # The release build, given the test build's variables: it still names its
    # own website, and the local one hears nothing. (A proxy that refuses keeps
    # the attempt off the real network.)
    env = site.shell_env()
    env["HTTPS_PROXY"] = "http://127.0.0.1:9"
    shell = launch(env_extra=env)
    error = shell.eval("try { await orvaneDesktop.account.signIn(); } catch (e) { return e.message; }", timeout=70)
    assert error.startswith("network: ")
    shell.eval("return orvaneDesktop.account.open()")
    shell.window(title="Sign in to orvane.com")
    assert site.requests == []


def test_a_cancel_while_a_poll_is_out_is_never_undone(start, site, keyring):
    shell = start()
    site.script("/api/v1/device/token", Reply.json(200, {"data": {"access_token": "ovu_late-token"}}, delay=3))
    shell.eval("return orvaneDesktop.account.signIn()")
    site.wait_request("/api/v1/device/token")  # the slow approval is on its way
    assert shell.eval("return (await orvaneDesktop.account.cancel()).state") == "signed_out"
    hold(lambda: shell.eval("return window.__events.map((s) => s.state)") == ["waiting", "signed_out"], 6,
         what="no event after the cancel")
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_out"
    assert site.seen("/api/v1/me") == []
