"""An update feed on loopback for the update tests and the update bench: HTTPS
with a throwaway certificate (only the test build trusts it), packages made
from a real program folder and signed by the real minisign tool.

    feed = UpdateFeed(folder)                    # certificate, key, server
    program = install_program(folder, harness)   # lib/orvane-desktop with the test build
    feed.offer("0.5.0", feed.publish("new", package_of(program, "0.5.0")))
    ... ORVANE_TEST_CA_FILE=feed.cert_file ...
    feed.close()"""

import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import threading
import time

import harness

TESTING_BINARY_NAME = "orvane-desktop-testing"


def testing_binary():
    """The test build beside the shell binary under test."""
    return os.path.join(os.path.dirname(harness.shell_binary), TESTING_BINARY_NAME)


class UpdateFeed:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.cert_file = os.path.join(folder, "cert.pem")
        key_file = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key_file, "-out", self.cert_file], check=True, capture_output=True)
        self.signer = Signer(os.path.join(folder, "signer"))
        self.stranger = Signer(os.path.join(folder, "stranger"))
        self._lock = threading.Lock()
        self.feed_answer = (204, b"")
        self.files = {}  # path -> (bytes, mode): "whole" or "cut"
        self.requests = []  # (path, monotonic time) as each request arrives
        self.sent = []  # (path, monotonic time) as each answer's last byte is written

        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with feed._lock:
                    feed.requests.append((self.path, time.monotonic()))
                    if self.path.startswith("/feed"):
                        status, body = feed.feed_answer
                        mode = "whole"
                    elif self.path in feed.files:
                        body, mode = feed.files[self.path]
                        status = 200
                    else:
                        status, body, mode = 404, b"", "whole"
                self.send_response(status)
                if status != 204:
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Content-Type", "application/json" if self.path.startswith("/feed")
                                     else "application/octet-stream")
                self.end_headers()
                if mode == "cut":
                    # Half the promised bytes, then the connection drops.
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if status != 204:
                    self.wfile.write(body)
                    self.wfile.flush()
                    with feed._lock:
                        feed.sent.append((self.path, time.monotonic()))

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_file, key_file)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self._httpd.server_address[1]}"
        threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True).start()

    def endpoint(self):
        return self.url + "/feed/{{target}}/{{arch}}/{{current_version}}"

    def publish(self, name, data, cut=False):
        """Serves `data` at /pkg/NAME; its address."""
        with self._lock:
            self.files["/pkg/" + name] = (data, "cut" if cut else "whole")
        return self.url + "/pkg/" + name

    def offer(self, version, url, signature):
        with self._lock:
            self.feed_answer = (200, json.dumps({"version": version, "url": url, "signature": signature}).encode())

    def offer_nothing(self):
        with self._lock:
            self.feed_answer = (204, b"")

    def feed_requests(self):
        with self._lock:
            return [r for r in self.requests if r[0].startswith("/feed")]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class Signer:
    """A minisign key pair without a password, made by the real tool."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.pub = os.path.join(folder, "key.pub")
        self.key = os.path.join(folder, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.pub, "-s", self.key], check=True,
                       capture_output=True)
        with open(self.pub) as f:
            self.public_line = f.read().splitlines()[1]

    def sign(self, data, version=None):
        """The signature file's text; with `version`, its trusted comment names
        it, as the release recipe in the README does."""
        path = os.path.join(os.path.dirname(self.key), "data.bin")
        with open(path, "wb") as f:
            f.write(data)
        comment = ["-t", f"timestamp:{int(time.time())}\tversion:{version}"] if version else []
        subprocess.run(["minisign", "-S", "-s", self.key, "-m", path, "-x", path + ".minisig", *comment], check=True,
                       capture_output=True)
        with open(path + ".minisig") as f:
            return f.read()


def install_program(prefix, harness_server, shell_json, version="0.4.0"):
    """An installed program folder under `prefix` (lib/orvane-desktop) holding
    the test build, the fixture app wired to `harness_server`, `shell_json` and
    `version`; the executable's path."""
    folder = os.path.join(prefix, "lib", "orvane-desktop")
    app = os.path.join(folder, "app")
    shutil.copytree(harness.FIXTURE_APP, app)
    with open(harness.CLIENT_SCRIPT, encoding="utf-8") as f:
        client = f.read()
    with open(os.path.join(app, "harness.js"), "w", encoding="utf-8") as f:
        f.write(f"window.__ovHarness = {{ url: {json.dumps(harness_server.url)} }};\n" + client)
    with open(os.path.join(folder, "shell.json"), "w") as f:
        json.dump(shell_json, f)
    with open(os.path.join(folder, "version"), "w") as f:
        f.write(version + "\n")
    executable = os.path.join(folder, TESTING_BINARY_NAME)
    shutil.copy2(testing_binary(), executable)
    # The page channel's web-process extension lives beside the program.
    shutil.copytree(os.path.join(os.path.dirname(os.path.realpath(testing_binary())), "webext"),
                    os.path.join(folder, "webext"))
    return executable


def package_of(program_folder, version, extra=()):
    """A gzip tar of `program_folder` with its version file saying `version`
    (none when `version` is None); `extra` adds members as they are given, names
    unchecked, in place of the folder's own of the same name: (name, bytes) for
    a file (runnable when the folder's was), (name, None, target) for a link."""
    replaced = {item[0] for item in extra}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as tar:
        modes = {}
        for root, dirs, files in os.walk(program_folder):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(root, name)
                arcname = os.path.relpath(path, program_folder)
                modes[arcname] = os.stat(path).st_mode & 0o777
                if arcname == "version" or arcname in replaced:
                    continue
                tar.add(path, arcname=arcname, recursive=False)
        own = [("version", (version + "\n").encode())] if version is not None else []
        for item in [*own, *extra]:
            member = tarfile.TarInfo(item[0])
            if len(item) == 3:
                member.type = tarfile.SYMTYPE
                member.linkname = item[2]
                tar.addfile(member)
                continue
            member.size = len(item[1])
            member.mode = modes.get(item[0], 0o644)
            tar.addfile(member, io.BytesIO(item[1]))
    return out.getvalue()


def tree_digest(folder):
    """{relative path: sha256 or link target or 'dir'} of everything under `folder`."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    found[rel] = hashlib.sha256(f.read()).hexdigest()
    return found
