"""Real web libraries from the npm registry, as their authors ship them, on the
content protocol's ranges (tests/e2e/apps, installed by scripts/deps)."""

import io
import os
import random
import zipfile

import pytest

from test_content_bodies import make_clips

APPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apps", "node_modules")


def library(shell, package, name):
    """Puts an installed package into the shell's content folder as `name`."""
    source = os.path.join(APPS, package)
    if not os.path.isdir(source):
        pytest.fail(f"{package} is not installed: run scripts/deps")
    os.symlink(source, os.path.join(shell.content, name))


def pdf_of(pages, padding):
    """A PDF of `pages` pages saying "Page N", each carrying `padding` bytes of
    comments, so that a viewer showing one page needs a small part of it."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for n in range(1, pages + 1):
        text = f"BT /F1 24 Tf 72 720 Td (Page {n}) Tj ET\n".encode()
        stream = text + b"".join(b"% " + b"x" * 97 + b"\n" for _ in range(padding // 100))
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        content = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> >> >>" % content)
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def test_a_pdf_viewer_shows_a_page_with_its_progress_known(launch):
    document = pdf_of(pages=24, padding=100_000)
    shell = launch(files={"manual.pdf": document})
    library(shell, "pdfjs-dist", "pdfjs")
    got = shell.eval("""
      const pdfjs = await import('./pdfjs/build/pdf.mjs');
      pdfjs.GlobalWorkerOptions.workerSrc = new URL('./pdfjs/build/pdf.worker.mjs', location.href).href;
      const task = pdfjs.getDocument({ url: 'manual.pdf', disableAutoFetch: true, disableStream: true });
      let loaded = 0, total = 0;
      task.onProgress = (progress) => { loaded = Math.max(loaded, progress.loaded); total = progress.total; };
      const doc = await task.promise;
      const page = await doc.getPage(doc.numPages);
      const text = (await page.getTextContent()).items.map((item) => item.str).join('');
      const length = (await doc.getDownloadInfo()).length;
      return { pages: doc.numPages, text, length, loaded, total };""", timeout=60)
    assert (got["pages"], got["text"], got["length"]) == (24, "Page 24", len(document))
    # The total comes from Content-Length. (This viewer asks for ranges on
    # http(s) addresses only, so here it reads the whole file.)
    assert got["total"] == got["loaded"] == len(document), got


def test_a_zip_reader_reads_the_directory_and_one_entry_by_range(launch):
    buffer = io.BytesIO()
    noise = random.Random(7).randbytes(3_000_000)
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("videos/raw.bin", noise, compress_type=zipfile.ZIP_STORED)
        archive.writestr("readme.txt", "read me first", compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("notes/today.md", "# today\n" * 50, compress_type=zipfile.ZIP_DEFLATED)
    data = buffer.getvalue()
    shell = launch(files={"bundle.zip": data})
    library(shell, "@zip.js/zip.js", "zipjs")
    got = shell.eval("""
      const zip = await import('./zipjs/index.js');
      zip.configure({ useWebWorkers: false });
      let received = 0;
      const counted = async (...request) => {
        const response = await fetch(...request);
        received += Number(response.headers.get('content-length') || 0) * (request[1]?.method === 'HEAD' ? 0 : 1);
        return response;
      };
      const reader = new zip.ZipReader(new zip.HttpRangeReader('bundle.zip', { fetch: counted }));
      const entries = await reader.getEntries();
      const readme = entries.find((entry) => entry.filename === 'readme.txt');
      const text = await readme.getData(new zip.TextWriter());
      await reader.close();
      return { names: entries.map((entry) => entry.filename).sort(), text, received };""", timeout=60)
    assert got["names"] == ["notes/today.md", "readme.txt", "videos/raw.bin"]
    assert got["text"] == "read me first"
    assert 0 < got["received"] < len(data) // 10, got


def test_a_music_player_in_html5_mode_plays_and_seeks(launch):
    shell = launch()
    make_clips(os.path.join(shell.content, "media"))
    library(shell, "howler", "howler")
    got = shell.eval("""
      await new Promise((done, fail) => {
        const script = document.createElement('script');
        script.src = 'howler/dist/howler.min.js';
        script.onload = done;
        script.onerror = fail;
        document.head.append(script);
      });
      const sound = new Howl({ src: ['media/tone.ogg'], html5: true, mute: true });
      await new Promise((done, fail) => { sound.once('load', done); sound.once('loaderror', (id, e) => fail(new Error('load ' + e))); });
      await new Promise((done, fail) => { sound.once('play', done); sound.once('playerror', (id, e) => fail(new Error('play ' + e))); sound.play(); });
      sound.pause();
      sound.seek(1.25);
      // Howler reports a seek of a paused html5 sound once the element has it.
      const element = sound._sounds[0]._node;
      while (element.seeking || Math.abs(element.currentTime - 1.25) > 0.1) await new Promise((done) => setTimeout(done, 50));
      return { duration: Math.round(sound.duration() * 10) / 10, at: sound.seek() };""", timeout=30)
    assert 2.3 <= got["duration"] <= 2.4 and abs(got["at"] - 1.25) < 0.1, got
