"""A stand-in for the Orvane website on loopback over HTTPS, for the shell's
test-only build (orvane-desktop-testing), which takes the base URL from
ORVANE_TEST_WEBSITE and trusts the certificate named by ORVANE_TEST_CA_FILE.

    site = FakeWebsite(folder)              # a throwaway certificate, made now
    env = site.shell_env()                  # for start_shell(env_extra=...)
    site.script("/api/v1/device/token", Reply.json(400, {"code": "slow_down"}))
    site.approve()                          # the person approves the code
    site.requests                           # what the shell asked, in order

Each path answers the next scripted reply, else its standing behaviour:
  POST /api/v1/device/code   a code (user_code "WDJB-MJHT", interval 1 s)
  POST /api/v1/device/token  pending until approve(), then a fresh token
  GET  /api/v1/me            the user for a token it issued, else 401 invalid_token
  POST /api/v1/logout        200, and the token is forgotten
  GET  /device               a page
  /api/v1/sync/...           200 with what was asked (method, path, type, body size)
"""

import json
import os
import secrets
import ssl
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_PREFIX = "ovu_"
USER_CODE = "WDJB-MJHT"


@dataclass
class Reply:
    status: int = 200
    body: bytes = b"{}"
    headers: list = field(default_factory=list)
    delay: float = 0.0          # seconds before answering
    trickle: bool = False       # a body that never ends: one byte a second
    close: bool = False         # drop the connection without an answer

    @staticmethod
    def json(status, value, headers=(), delay=0.0):
        return Reply(status, json.dumps(value).encode(), [("Content-Type", "application/json"), *headers], delay)


@dataclass
class Seen:
    method: str
    path: str
    headers: dict
    body: bytes
    at: float


def make_certificate(folder):
    cert, key = os.path.join(folder, "site.pem"), os.path.join(folder, "site.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class FakeWebsite:
    def __init__(self, folder, user=None):
        self.cert, key = make_certificate(folder)
        self.user = user if user is not None else {"name": "Ada Lovelace", "email": "ada@example.org"}
        self.requests = []
        self.tokens = set()  # issued and not logged out
        self.issued = []  # every token handed out
        self.denied = set()  # device codes turned down
        self.approved_at = None
        self._lock = threading.Condition()
        self._scripts = {}
        self._approved = False
        self._codes = 0

        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = urllib.parse.urlsplit(self.path).path
                seen = Seen(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                            time.monotonic())
                with site._lock:
                    site.requests.append(seen)
                    site._lock.notify_all()
                    queue = site._scripts.get(path)
                    reply = queue.pop(0) if queue else None
                if reply is None:
                    reply = site._standing(seen, path)
                self._send(reply)

            def _send(self, reply):
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.close:
                    self.close_connection = True
                    return
                self.send_response(reply.status)
                for name, value in reply.headers:
                    self.send_header(name, value)
                if reply.trickle:
                    self.send_header("Content-Length", "100000000")
                    self.end_headers()
                    try:
                        while True:
                            self.wfile.write(b" ")
                            self.wfile.flush()
                            time.sleep(1)
                    except OSError:
                        return
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_GET = handle_any
            do_POST = handle_any
            do_PUT = handle_any

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self._httpd = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self.host = f"127.0.0.1:{self.port}"
        self.base_url = "https://" + self.host
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def shell_env(self):
        return {"ORVANE_TEST_WEBSITE": self.base_url, "ORVANE_TEST_CA_FILE": self.cert}

    # --- scripting ---------------------------------------------------------

    def script(self, path, *replies):
        """The next answers for `path`, one per call, before its standing one."""
        with self._lock:
            self._scripts.setdefault(path, []).extend(replies)

    def deny(self, device_code):
        with self._lock:
            self.denied.add(device_code)

    def approve(self):
        with self._lock:
            self._approved = True
            self.approved_at = time.monotonic()

    def _standing(self, seen, path):
        bearer = seen.headers.get("authorization", "")
        token = bearer[len("Bearer "):] if bearer.startswith("Bearer ") else None
        if path == "/api/v1/device/code":
            with self._lock:
                self._codes += 1
                self._approved = False
                n = self._codes
            return Reply.json(200, {"data": {
                "device_code": f"device-{n}", "user_code": USER_CODE,
                "verification_uri": self.base_url + "/device",
                "verification_uri_complete": f"{self.base_url}/device?code={USER_CODE}",
                "expires_in": 600, "interval": 1}})
        if path == "/api/v1/device/token":
            try:
                device_code = json.loads(seen.body).get("device_code")
            except (ValueError, AttributeError):
                device_code = None
            with self._lock:
                if device_code in self.denied:
                    return Reply.json(400, {"code": "access_denied"})
                if not self._approved:
                    return Reply.json(400, {"code": "authorization_pending", "message": "Not yet."})
                self._approved = False
                token = TOKEN_PREFIX + secrets.token_hex(16)
                self.tokens.add(token)
                self.issued.append(token)
            return Reply.json(200, {"data": {"access_token": token, "token_type": "bearer"}})
        if path == "/api/v1/me":
            if token in self.tokens:
                return Reply.json(200, {"data": {"user": self.user}})
            return Reply.json(401, {"code": "invalid_token", "message": "Unknown token."})
        if path == "/api/v1/logout":
            with self._lock:
                self.tokens.discard(token)
            return Reply.json(200, {})
        if path == "/device":
            return Reply(200, b"<!doctype html><title>Device</title>", [("Content-Type", "text/html")])
        if path.startswith("/api/v1/sync/"):
            return Reply.json(200, {"method": seen.method, "path": seen.path,
                                    "type": seen.headers.get("content-type"), "size": len(seen.body),
                                    "signed_in": token in self.tokens})
        return Reply.json(404, {"code": "not_found"})

    # --- looking ---------------------------------------------------------------

    def seen(self, path):
        with self._lock:
            return [r for r in self.requests if urllib.parse.urlsplit(r.path).path == path]

    def wait_request(self, path, count=1, timeout=15.0):
        """Waits until `path` has been asked `count` times; the requests to it."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [r for r in self.requests if urllib.parse.urlsplit(r.path).path == path]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{path} was asked {len(found)} times, not {count}, within {timeout} s")
                self._lock.wait(remaining)

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
