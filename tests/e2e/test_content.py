"""The app content protocol as a page sees it: fetch() of orvane://localhost/
addresses from the app's own page."""

import os

from harness import REPO

HTML = "text/html; charset=utf-8"
CSS = "text/css; charset=utf-8"
JS = "text/javascript; charset=utf-8"
OCTET = "application/octet-stream"
NOT_FOUND = (404, "text/plain; charset=utf-8", b"Not found")

# Files whose names a careless resolver would serve for the refused addresses.
EXTRA_FILES = {
    "%2": "percent-two",
    "%zz": "percent-zz",
    "C:stuff": "drive letter",
    "a\\b": "backslash",
    "styles/main-stylesheet.css": "p { margin: 0; }",
    "scripts/app-settings-v2.mjs": "export default 1;",
}

# (address after orvane://localhost, method, file it serves or None, Content-Type)
SERVED = [
    ("/", "GET", "index.html", HTML),
    ("//index.html", "GET", "index.html", HTML),
    ("/index.html?x=1", "GET", "index.html", HTML),
    ("/sub/", "GET", "sub/index.html", HTML),
    ("/sub", "GET", "sub/index.html", HTML),
    ("/a%20b.css", "GET", "a b.css", CSS),
    ("/LOGO.PNG", "GET", "LOGO.PNG", "image/png"),
    ("/font.bcmap", "GET", "font.bcmap", OCTET),
    ("/Makefile", "GET", "Makefile", OCTET),
    ("/styles/main-stylesheet.css", "GET", "styles/main-stylesheet.css", CSS),
    ("/scripts/app-settings-v2.mjs", "GET", "scripts/app-settings-v2.mjs", JS),
    ("/index.html", "HEAD", None, HTML),
    ("/index.html", "POST", "index.html", HTML),
]

REFUSED = ["/../shell.json", "/a/%2E%2E/b", "/%2", "/%zz", "/C:stuff", "/a%5Cb", "/missing.html", "/sub/nothing/"]

FETCH_ALL = """
const latin1 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return s; };
const out = [];
for (const [path, method] of args) {
  const response = await fetch('orvane://localhost' + path, { method });
  const body = new Uint8Array(await response.arrayBuffer());
  out.push({ status: response.status, headers: Object.fromEntries(response.headers), body: latin1(body) });
}
return out;
"""

CONFIGURED = {"Cache-Control": "max-age=5", "X-Fixture": "yes"}


def test_content_addresses(launch):
    shell = launch(files=EXTRA_FILES, shell_json={"headers": CONFIGURED})
    cases = [(path, method) for path, method, _, _ in SERVED] + [(path, "GET") for path in REFUSED]
    answers = shell.eval(FETCH_ALL, args=cases)

    def content(name):
        with open(os.path.join(shell.content, name), "rb") as f:
            return f.read()

    seen, wanted = {}, {}
    for (path, method, name, content_type), answer in zip(SERVED, answers):
        key = f"{method} {path}"
        headers = answer["headers"]
        seen[key] = (answer["status"], headers.get("content-type"), answer["body"].encode("latin-1"),
                     headers.get("x-content-type-options"), headers.get("cache-control"), headers.get("x-fixture"))
        # Configured headers come first, so the shell's own Cache-Control follows.
        wanted[key] = (200, content_type, content(name) if name else b"", "nosniff", "max-age=5, no-cache", "yes")
    for path, answer in zip(REFUSED, answers[len(SERVED):]):
        key = f"GET {path}"
        seen[key] = (answer["status"], answer["headers"].get("content-type"), answer["body"].encode("latin-1"),
                     answer["headers"].get("x-fixture"))
        wanted[key] = NOT_FOUND + ("yes",)
    assert seen == wanted


def test_the_sign_in_page_is_the_shell_s_own(launch):
    shell = launch(files={".shell/account.html": "not the shell's page"}, shell_json={"headers": CONFIGURED})
    answer = shell.eval(FETCH_ALL, args=[["/.shell/account.html", "GET"]])[0]
    with open(os.path.join(REPO, "pages", "account.html"), "rb") as f:
        embedded = f.read()
    assert answer["status"] == 200
    assert answer["headers"].get("content-type") == HTML
    assert answer["headers"].get("x-fixture") == "yes"
    assert answer["body"].encode("latin-1") == embedded


def test_files_are_read_anew_on_each_request(shell):
    path = os.path.join(shell.content, "notes.txt")
    read = "return await (await fetch('orvane://localhost/notes.txt')).text()"
    with open(path, "w") as f:
        f.write("first")
    assert shell.eval(read) == "first"
    with open(path, "w") as f:
        f.write("second")
    assert shell.eval(read) == "second"


def test_folder_addresses_show_their_page(shell):
    # Each frame's page connects to the harness only if the address was shown
    # as a page, not taken for a download.
    frames = {"root": "/?harness=root", "folder": "/sub/?harness=folder", "bare": "/sub?harness=bare"}
    shell.eval("""for (const src of args) {
                    const frame = document.createElement('iframe');
                    frame.src = src;
                    document.body.append(frame);
                  }""", args=list(frames.values()))
    for name, src in frames.items():
        shell.wait_connected(name, timeout=10)
        assert shell.eval("return location.pathname + location.search", window=name) == src
