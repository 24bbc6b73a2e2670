"""The cloud proxy and the sign-in's polling in the test-only build, against a
fake website on loopback over HTTPS and the real secret service: what pages
get, what reaches the website, and where the token never shows up."""

import json

import pytest

from account_support import CLOUD, KEYS, WAIT_EVENT, account_window, sign_in, token_leaks
from website import Reply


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
    # The body is a new array of its own: its buffer holds the body and nothing else.
    site.script("/api/v1/sync/whole", Reply(200, bytes(range(256)) * 4096, [("Content-Type", "application/zip")]))
    assert shell.eval("""
      const r = await orvaneDesktop.cloud.request({ path: '/api/v1/sync/whole' });
      return [r.body.constructor.name, r.body.byteOffset, r.body.buffer.byteLength, r.body[257], r.headers];""") == [
        "Uint8Array", 0, 1 << 20, 1, {"content-type": "application/zip"}]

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


@pytest.mark.parametrize("answers, outcome", [
    ([Reply.json(400, {"code": "expired_token"})],
     ("expired", "The code ran out before it was approved. Ask for a new one.")),
    ([Reply.json(400, {"code": "access_denied"})], ("denied", "The sign-in was turned down on the website.")),
    ([Reply.json(500, {})], ("error", "The sign-in did not work. Try again.")),
    ([Reply.json(400, {"code": "weird", "message": "Odd."})], ("error", "Odd.")),
    ([Reply.json(200, {"data": {}})], ("error", "The website's answer had no token.")),
    ([Reply.json(200, {"data": {"access_token": "ovu_a\r\nX-Injected: 1"}})],
     ("error", "The website's answer had a token this app cannot use. Try again.")),
    ([Reply.json(200, {"data": {"access_token": "xyz_no-prefix"}})],
     ("error", "The website's answer had a token this app cannot use. Try again.")),
    ([Reply.json(400, {"code": "slow_down", "interval": 2}), Reply.json(429, {}), Reply(200, b"[1,")],
     ("error", "The website's answer had no token.")),
], ids=["expired", "denied", "500", "other-code", "no-token", "crlf-token", "unprefixed-token",
        "slowed-then-unreadable"])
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


def test_a_late_401_for_an_old_token_leaves_the_new_sign_in(start, site, keyring):
    shell = start()
    sign_in(shell, site)
    site.script("/api/v1/sync/slow", Reply.json(401, {"code": "token_revoked"}, delay=4))
    shell.eval("window.__slow = orvaneDesktop.cloud.request({ path: '/api/v1/sync/slow' }); return true")
    site.wait_request("/api/v1/sync/slow")
    shell.eval("return orvaneDesktop.account.signOut()")
    sign_in(shell, site)
    after = len(shell.eval("return window.__events"))
    assert shell.eval("return (await window.__slow).status") == 401
    assert shell.eval("return (await orvaneDesktop.account.status()).state") == "signed_in"
    assert json.loads(shell.eval(CLOUD, args=[{"path": "/api/v1/sync/a"}])["text"])["signed_in"] is True
    assert len(shell.eval("return window.__events")) == after


CARRIED = [
    # (method, path, content type, error); each as the page wrote it.
    ("GET", "/api/v1/sync/\u0142", None, "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/caf\u00e9", None, "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a ", None, "not_allowed: only the sync API"),
    ("GET", " /api/v1/sync/a", None, "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a\r\nX-Injected: 1", None, "not_allowed: only the sync API"),
    ("GET", "/api/v1/sync/a\t", None, "not_allowed: only the sync API"),
    ("POST ", "/api/v1/sync/a", None, "only GET and POST"),
    (" GET", "/api/v1/sync/a", None, "only GET and POST"),
    ("G\u00c9T", "/api/v1/sync/a", None, "only GET and POST"),
    ("POST", "/api/v1/sync/a", "text/plain\r\nX-Injected: 1", None),
    ("POST", "/api/v1/sync/a", "text/caf\u00e9", None),
    ("POST", "/api/v1/sync/a%25b?q=%3F&r=\u0041", "text/csv", None),
]


def test_what_the_bridge_cannot_carry_is_judged_as_written(start, site, keyring):
    shell = start()
    sign_in(shell, site)
    answers = shell.eval("""
      const out = [];
      for (const [method, path, contentType] of args[0]) {
        const o = { method, path, body: 'x' };
        if (contentType !== null) o.contentType = contentType;
        try {
          const r = await orvaneDesktop.cloud.request(o);
          out.push(JSON.parse(new TextDecoder().decode(r.body)));
        } catch (e) { out.push(e.message); }
      }
      return out;""", args=[[[m, p, t] for m, p, t, _ in CARRIED]])
    for (method, path, content_type, error), got in zip(CARRIED, answers):
        if error:
            assert got == error, (method, path)
    sent = [r for r in site.requests if r.path.startswith("/api/v1/sync")]
    # Only the three allowed calls went out, a type that could not be a header as the default.
    assert [(r.path, r.headers.get("content-type")) for r in sent] == [
        ("/api/v1/sync/a", "application/octet-stream"), ("/api/v1/sync/a", "application/octet-stream"),
        ("/api/v1/sync/a%25b?q=%3F&r=A", "text/csv")]
    assert not any("x-injected" in r.headers for r in site.requests)
