"""The sign-in page's own logic (views, texts, time left, errors, focus), run in
a frame of the app window with a stand-in account object, since the page takes
everything from the page object it is given. The real window is driven in
test_account.py."""

import pytest

# Loads the shell's page into a same-origin frame whose page object is a stand-in;
# `args[0]` is the status it answers, `args[1]` what signIn does. Returns what the
# page shows.
RENDER = """
  const [status, signIn, act] = args;
  const html = await (await fetch('/.shell/account.html')).text();
  const frame = document.createElement('iframe');
  const stub = `<script>
    window.__ovAccountSite = 'orvane.test';
    window.calls = [];
    const account = {
      status: async () => (calls.push('status'), ${JSON.stringify(status)}),
      signIn: async () => { calls.push('signIn'); ${signIn} },
      cancel: async () => (calls.push('cancel'), { state: 'signed_out' }),
      signOut: async () => (calls.push('signOut'), { state: 'signed_out' }),
      openDevicePage: async () => (calls.push('open'), null),
      closeWindow: async () => (calls.push('close'), null),
      onChange: (cb) => { window.listener = cb; },
    };
    window.orvaneDesktop = { account };
  </scr` + `ipt>`;
  frame.srcdoc = html.replace('<head>', '<head>' + stub);
  document.body.append(frame);
  await new Promise((r) => frame.addEventListener('load', r, { once: true }));
  const w = frame.contentWindow, d = frame.contentDocument;
  const settle = () => new Promise((r) => setTimeout(r, 50));
  await settle();
  if (act && act !== 'escape') {
    d.querySelector(`button[data-action="${act}"]`).click();
    await settle();
  }
  if (act === 'escape') {
    d.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
  }
  const shown = [...d.querySelectorAll('section')].filter((s) => !s.hidden).map((s) => s.id);
  const view = shown.length ? d.getElementById(shown[0]) : null;
  const text = view ? view.innerText.replace(/\\s+/g, ' ').trim() : d.body.innerText.trim();
  const focused = d.activeElement && d.activeElement.tagName === 'BUTTON' ? d.activeElement.textContent : null;
  frame.remove();
  return { shown, text, focused, calls: w.calls };
"""

SIGNED_OUT_TEXT = ("Sign in to orvane.test Signing in lets this app open and save your cloud drawings. You get a short "
                   "code here and approve it on the website, in your own browser. Nothing secret is typed or copied.")


def waiting(seconds_left):
    return ("""{state: 'waiting', user: null, code: 'AB-12', verificationUri: 'https://orvane.test/device',
               expiresAt: Math.floor(Date.now() / 1000) + %d, reason: null, message: null}""" % seconds_left)


def run(shell, status, sign_in="return {state: 'signed_out'};", act=None):
    # The status is built in the page (it needs the page's clock), so it goes as text.
    js = RENDER.replace("${JSON.stringify(status)}", "${args[3]}")
    return shell.eval(js, args=[None, sign_in, act, status])


VIEWS = [
    # (status, views shown, the shown view's text (whole where a focus is given, else a part), focused button)
    ("{state: 'signed_out', message: null}", ["signed_out"], SIGNED_OUT_TEXT + " Get a code Not now", "Get a code"),
    ("{state: 'signed_out', reason: 'revoked', message: 'Gone.'}", ["signed_out"],
     SIGNED_OUT_TEXT + " Gone. Get a code Not now", "Get a code"),
    (waiting(30), ["waiting"],
     "Approve this code on the website Your browser has opened orvane.test/device. Check that it shows this code, "
     "then approve it. AB-12 Only approve a code shown here, in your own app. The code works for 1 more minute. "
     "Open orvane.test/device Cancel", "Open orvane.test/device"),
    (waiting(60), ["waiting"], "app. The code works for 1 more minute. Open", None),
    (waiting(61), ["waiting"], "app. The code works for 2 more minutes. Open", None),
    (waiting(600), ["waiting"], "app. The code works for 10 more minutes. Open", None),
    (waiting(-5), ["waiting"], "app. The code has run out. Open", None),
    ("{state: 'signed_in', user: {name: 'Ada', email: 'ada@example.org'}}", ["signed_in"],
     "Signed in Ada (ada@example.org) This computer stays signed in until you sign out here, or remove it on "
     "orvane.test under Account, Security. Sign out Done", "Done"),
    ("{state: 'signed_in', user: {name: '', email: 'ada@example.org'}}", ["signed_in"], "Signed in ada@example.org This computer", None),
    ("{state: 'signed_in', user: null}", ["signed_in"], "Signed in Signed in. This computer", None),
    ("{state: 'unknown'}", [], "", None),
    ("{state: 'off'}", [], "", None),
]


def test_views_and_texts(shell):
    for status, shown, text, focused in VIEWS:
        out = run(shell, status)
        assert out["shown"] == shown, status
        if focused:
            assert (out["text"], out["focused"]) == (text, focused), status
        elif shown:
            assert text in out["text"], status
        else:
            assert out["text"] == text, status


def test_a_failed_call_shows_its_message_in_the_signed_out_view(shell):
    for sign_in, note in [
        ("throw Object.assign(new Error('network: Could not connect to server'), {code: 'network'});",
         "Could not connect to server"),
        ("throw Object.assign(new Error('Slow down, please.'), {code: 'error'});", "Slow down, please."),
    ]:
        out = run(shell, "{state: 'signed_out'}", sign_in, act="sign-in")
        assert out["calls"] == ["status", "signIn", "status"]
        assert out["shown"] == ["signed_out"]
        assert out["text"] == SIGNED_OUT_TEXT + " " + note + " Get a code Not now"
        # Still signed in with an earlier sign-in: that view, with the message.
        out = run(shell, "{state: 'signed_in', user: {name: 'Ada', email: 'a@b'}}", sign_in, act="sign-in")
        assert out["shown"] == ["signed_in"]
        assert out["text"].startswith("Signed in Ada (a@b) " + note + " This computer stays signed in"), out["text"]


def test_buttons_and_escape(shell):
    for status, act, call in [
        ("{state: 'signed_out'}", "close", "close"),
        (waiting(100), "open", "open"),
        (waiting(100), "cancel", "cancel"),
        ("{state: 'signed_in', user: null}", "sign-out", "signOut"),
        ("{state: 'signed_in', user: null}", "escape", "close"),
    ]:
        assert run(shell, status, act=act)["calls"] == ["status", call], act


def test_outside_the_shell_the_page_says_so(shell):
    text = shell.eval("""
      const html = await (await fetch('/.shell/account.html')).text();
      const frame = document.createElement('iframe');
      frame.srcdoc = html;
      document.body.append(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      await new Promise((r) => setTimeout(r, 50));
      const t = frame.contentDocument.body.textContent;
      frame.remove();
      return t;""")
    assert text.strip() == "This window works only inside the Orvane desktop app."
