"""Content answers as real web apps use them: lengths and ranges, files sent
from disk while they change, and a folder's address without its slash."""

import os
import subprocess

from desktop import wait_until

SIZE = 100_000
DATA = bytes((i * 7 + i // 256) % 256 for i in range(SIZE))

FETCH = """
const latin1 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return s; };
const out = [];
for (const [path, method, headers] of args) {
  const response = await fetch(path, { method, headers });
  const body = new Uint8Array(await response.arrayBuffer());
  out.push({ status: response.status, headers: Object.fromEntries(response.headers), body: latin1(body) });
}
return out;
"""


def test_answers_carry_their_length_and_serve_one_range(launch):
    shell = launch(files={"data.bin": DATA})
    cases = [
        # (path, method, request headers, status, body, Content-Range)
        ("data.bin", "GET", {}, 200, DATA, None),
        ("data.bin", "HEAD", {}, 200, b"", None),
        ("data.bin", "GET", {"Range": "bytes=0-9"}, 206, DATA[:10], f"bytes 0-9/{SIZE}"),
        ("data.bin", "GET", {"Range": "bytes=99990-"}, 206, DATA[99990:], f"bytes 99990-99999/{SIZE}"),
        ("data.bin", "GET", {"Range": "bytes=-22"}, 206, DATA[-22:], f"bytes 99978-99999/{SIZE}"),
        ("data.bin", "GET", {"Range": "bytes=50000-60000"}, 206, DATA[50000:60001], f"bytes 50000-60000/{SIZE}"),
        ("data.bin", "GET", {"Range": f"bytes={SIZE}-"}, 416, b"", f"bytes */{SIZE}"),
        ("data.bin", "GET", {"Range": "bytes=0-1,5-6"}, 200, DATA, None),
        ("data.bin", "GET", {"Range": "pages=1-2"}, 200, DATA, None),
    ]
    answers = shell.eval(FETCH, args=[[path, method, headers] for path, method, headers, *_ in cases])
    seen, wanted = [], []
    for (path, method, headers, status, body, content_range), answer in zip(cases, answers):
        got = answer["headers"]
        seen.append((method, headers, answer["status"], answer["body"].encode("latin-1") == body,
                     got.get("content-length"), got.get("accept-ranges"), got.get("content-range")))
        length = len(body) if method != "HEAD" else SIZE
        wanted.append((method, headers, status, True, str(length), "bytes", content_range))
    assert seen == wanted

    # Not-found and the page itself carry their length too.
    other = shell.eval(FETCH, args=[["missing.txt", "GET", {}], ["index.html", "GET", {}]])
    assert [a["headers"].get("content-length") for a in other] == ["9", str(len(other[1]["body"]))]


def test_progress_from_the_length(launch):
    # What a download bar does: the total from Content-Length, then the parts.
    shell = launch(files={"data.bin": DATA})
    got = shell.eval("""
      const response = await fetch('data.bin');
      const total = Number(response.headers.get('content-length'));
      const reader = response.body.getReader();
      let received = 0;
      for (;;) { const { done, value } = await reader.read(); if (done) break; received += value.length; }
      return [total, received];""")
    assert got == [SIZE, SIZE]


READ_SLOWLY = """
const response = await fetch(args[0]);
const reader = response.body.getReader();
let received = (await reader.read()).value.length;
window.__reading = (async () => {
  try {
    for (;;) { const { done, value } = await reader.read(); if (done) break; received += value.length; }
    return { received };
  } catch (e) { return { received, error: String(e) }; }
})();
return [response.status, Number(response.headers.get('content-length'))];
"""


def test_a_file_changing_while_it_is_sent(launch):
    big = 48 * 1024 * 1024
    shell = launch()
    grown = os.path.join(shell.content, "grown.bin")
    shrunk = os.path.join(shell.content, "shrunk.bin")
    for path in (grown, shrunk):
        with open(path, "wb") as f:
            f.truncate(big)

    # Growing: the answer keeps the length it announced.
    assert shell.eval(READ_SLOWLY, args=["grown.bin"]) == [200, big]
    with open(grown, "ab") as f:
        f.write(b"x" * 1_000_000)
    assert shell.eval("return await window.__reading", timeout=60) == {"received": big}

    # Shrinking under the reader: the load fails or stops short; nothing crashes.
    assert shell.eval(READ_SLOWLY, args=["shrunk.bin"]) == [200, big]
    os.truncate(shrunk, 4096)
    outcome = shell.eval("return await window.__reading", timeout=60)
    assert outcome["received"] < big
    shell.check_alive()
    assert shell.eval("return (await fetch('shrunk.bin')).headers.get('content-length')") == "4096"


def test_a_folder_address_without_its_slash_becomes_the_folder(launch):
    page = ("<!doctype html><script src='../harness.js'></script>"
            "<img id=pic src='pic.svg'><p>docs</p>")
    svg = "<svg xmlns='http://www.w3.org/2000/svg' width='7' height='5'/>"
    shell = launch(files={"docs/index.html": page, "docs/pic.svg": svg, "docs/note.txt": "in docs"})
    # After the answer: a page that leaves at once may not get it out.
    shell.eval("setTimeout(() => { location.href = 'orvane://localhost/docs?harness=docs#top'; }, 100)")
    shell.wait_connected("docs")
    assert shell.eval("return location.href", window="docs") == "orvane://localhost/docs/?harness=docs#top"
    got = shell.eval("""
      const img = document.getElementById('pic');
      if (!img.complete) await new Promise((done) => { img.onload = img.onerror = done; });
      return [img.naturalWidth, await (await fetch('note.txt')).text()];""", window="docs")
    assert got == [7, "in docs"]
    # A fetch() of the folder without its slash is answered as before: the page, no redirect.
    answer = shell.eval("const r = await fetch('/docs'); return [r.status, r.url, r.redirected]", window="docs")
    assert answer == [200, "orvane://localhost/docs", False]
    wait_until(lambda: shell.find_window() is not None)


def test_what_webkit_does_not_offer_on_the_app_scheme(launch):
    # What the README tells app authors; this says when WebKit changes it.
    shell = launch(files={"sw.js": "self.addEventListener('fetch', () => {});"})
    got = shell.eval("""
      const out = { secure: isSecureContext };
      try { await navigator.serviceWorker.register('sw.js'); out.worker = 'registered'; } catch (e) { out.worker = e.name; }
      try { await (await caches.open('x')).put('a.txt', new Response('a')); out.cache = 'stored'; } catch (e) { out.cache = e.name; }
      document.cookie = 'a=1; path=/';
      out.cookie = document.cookie;
      try { await cookieStore.set('b', '2'); out.cookieStore = (await cookieStore.getAll()).length; } catch (e) { out.cookieStore = e.name; }
      return out;""")
    assert got == {"secure": True, "worker": "TypeError", "cache": "TypeError", "cookie": "", "cookieStore": got["cookieStore"]}
    assert got["cookieStore"] in (0, "TypeError", "SecurityError"), got


def make_clips(folder):
    """A 3 s video (VP8 in WebM) and a 2.3 s sound (Vorbis in Ogg), made by GStreamer."""
    os.makedirs(folder, exist_ok=True)
    for pipeline in (
            "videotestsrc num-buffers=90 ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 "
            f"! webmmux ! filesink location={folder}/clip.webm",
            f"audiotestsrc num-buffers=100 ! audioconvert ! vorbisenc ! oggmux ! filesink location={folder}/tone.ogg"):
        subprocess.run(["gst-launch-1.0", "-q", *pipeline.split()], check=True, timeout=60)


MEDIA = """
const [tag, src, seek] = args;
const element = document.createElement(tag);
element.muted = true;
element.src = src;
document.body.append(element);
const outcome = await new Promise((done) => {
  element.oncanplay = () => done('ready');
  element.onerror = () => done('error ' + element.error.code);
});
if (outcome !== 'ready') return { outcome };
await element.play();
await new Promise((done) => { element.ontimeupdate = () => element.currentTime > 0.2 && done(); });
element.pause();
element.currentTime = seek;
await new Promise((done) => { element.onseeked = done; });
return { outcome, duration: Math.round(element.duration * 10) / 10, at: element.currentTime };
"""


def test_audio_and_video_from_the_content_folder_play_and_seek(launch):
    shell = launch()
    make_clips(os.path.join(shell.content, "media"))
    video = shell.eval(MEDIA, args=["video", "media/clip.webm", 2.5], timeout=30)
    assert video["outcome"] == "ready" and video["duration"] == 3.0 and abs(video["at"] - 2.5) < 0.1, video
    audio = shell.eval(MEDIA, args=["audio", "/media/tone.ogg?v=1", 1.5], timeout=30)
    assert audio["outcome"] == "ready" and audio["duration"] == 2.3 and abs(audio["at"] - 1.5) < 0.1, audio
    # Only the app's own files, by the content protocol's rules.
    for src in ("media/missing.webm", "orvane://elsewhere/media/clip.webm", "/../app/media/clip.webm",
                "/media%2F..%2F..%2Fshell.json"):
        assert shell.eval(MEDIA, args=["video", src, 0], timeout=30) == {"outcome": "error 4"}, src
