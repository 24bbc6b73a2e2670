"""Sign-in in the test-only build, against a fake website on loopback over HTTPS
and the real secret service (gnome-keyring, unlocked in the test's own session
bus). The sign-in window is driven with the keyboard, as a person would; the
main page sees what every app page sees. The cloud proxy and the polling
outcomes are in test_cloud.py."""

import json
import os
import signal
import subprocess
import time

import pytest

from browser import RecordingBrowser
from desktop import wait_until
from harness import hold
from account_support import (ARTIFACTS, BARE_BUS, CLOUD, KEYS, LISTEN, WAIT_EVENT, account_window,
                             shell_testing_binary, sign_in)
from website import USER_CODE, Reply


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


OWED = ("Not signed out on this computer yet: its credential store did not answer, so the sign-in is still kept "
        "here. It is removed as soon as the store answers; until then this app does not use it.")


def test_a_paused_secret_service_never_reads_as_signed_out(start, site, keyring):
    # A store call ends after 3 s here rather than 10: a command answered 10 s
    # or more after it was made can bring the shell down in its channel.
    shell = start(env={"ORVANE_TEST_STORE_LIMIT_MS": "3000"})
    sign_in(shell, site)
    token = site.issued[-1]
    os.kill(keyring.pid, signal.SIGSTOP)
    try:
        # The store does not answer: the sign-out says it did not complete.
        status = shell.eval("return orvaneDesktop.account.signOut()", timeout=40)
        assert status == dict(zip(KEYS, ["signed_in", None, None, None, None, None, OWED]))
        assert shell.eval("return (await orvaneDesktop.account.status()).state", timeout=40) == "signed_in"
        # ... and the token it still keeps is not used for the cloud.
        answer = shell.eval(CLOUD, args=[{"path": "/api/v1/sync/a"}], timeout=40)
        assert answer == {"code": "signed_out", "message": f"signed_out: sign in to {site.host} first"}
        assert not [r for r in site.requests if r.path.startswith("/api/v1/sync")]
    finally:
        os.kill(keyring.pid, signal.SIGCONT)
    # The store answers again: the sign-out completes and is published.
    after = len(shell.eval("return window.__events"))
    assert shell.eval("return orvaneDesktop.account.status()", timeout=40) == dict(
        zip(KEYS, ["signed_out"] + [None] * 6))
    assert shell.eval(WAIT_EVENT, args=["signed_out", after]) == dict(zip(KEYS, ["signed_out"] + [None] * 6))
    shell.stop()
    # Gone from the store: a new start is signed out.
    shell = start(env={"ORVANE_TEST_STORE_LIMIT_MS": "3000"})
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_out"
    # It could not be read to be told to the website: it is still listed there.
    assert token in site.tokens


def test_a_failed_second_sign_in_keeps_the_first(start, site, keyring):
    shell = start()
    first = sign_in(shell, site)
    shell.eval("return orvaneDesktop.account.open()")
    win = account_window(shell, site)
    _, shown = settled_view(shell, win, "light", "second-signed-in")
    after = len(shell.eval("return window.__events"))
    polls = len(site.seen("/api/v1/device/token"))
    shell.eval("await orvaneDesktop.account.signIn(); return true")
    device_code = json.loads(site.wait_request("/api/v1/device/token", polls + 1)[-1].body)["device_code"]
    site.deny(device_code)
    event = shell.eval(WAIT_EVENT, args=["signed_in", after], timeout=25)
    assert event == dict(zip(KEYS, ["signed_in", first["user"], None, None, None, "denied",
                                    "The sign-in was turned down on the website."]))
    # The window shows the sign-in that still works, with the outcome.
    path, _ = settled_view(shell, win, "light", "second-denied", unlike=shown)
    assert json.loads(shell.eval(CLOUD, args=[{"path": "/api/v1/sync/a"}])["text"])["signed_in"] is True


def test_the_sign_in_window_shows_at_once_while_the_user_is_looked_up(start, site, keyring):
    shell = start()
    sign_in(shell, site)
    assert shell.eval("return (await orvaneDesktop.account.cancel()).user") is None
    site.script("/api/v1/me", Reply.json(200, {"data": {"user": site.user}}, delay=20))
    after = len(shell.eval("return window.__events"))
    started = time.monotonic()
    shell.eval("return orvaneDesktop.account.open()")
    win = account_window(shell, site)
    settled_view(shell, win, "light", "signed-in-user-pending")
    assert time.monotonic() - started < 15
    filled = shell.eval(WAIT_EVENT, args=["signed_in", after], timeout=30)
    assert filled["user"] == site.user
