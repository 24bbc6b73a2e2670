#!/usr/bin/python3
"""An HTTPS server on loopback for the website client's tests.

Usage: website_server.py CERT KEY. Prints "port N" once it listens, then serves
until it is terminated. Paths:
  /status/N      answers status N with {"code": "cN"}
  /echo          what the request looked like, as JSON
  /text          200 with a body that is not JSON
  /big/N         200 with N bytes of body
  /slow/MS       waits MS milliseconds, then 200
  /trickle       200, then one byte every 100 ms, forever
  /headers       200 with repeated and mixed-case headers
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("/")
        if self.path.startswith("/status/"):
            code = int(parts[2])
            payload = json.dumps({"code": "c%d" % code}).encode()
            if code in (204, 304):
                self.send_response(code)
                self.end_headers()
            else:
                self.answer(code, payload, extra=[("Location", "/echo")] if 300 <= code < 400 else [])
        elif self.path == "/echo":
            seen = {
                "method": self.command,
                "user_agent": self.headers.get("User-Agent"),
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "expect": self.headers.get("Expect"),
                "body": body.decode("latin-1"),
            }
            self.answer(200, json.dumps(seen).encode())
        elif self.path == "/text":
            self.answer(200, b"<html>not json</html>", "text/html")
        elif self.path.startswith("/big/"):
            self.answer(200, b"a" * int(parts[2]), "application/octet-stream")
        elif self.path.startswith("/slow/"):
            time.sleep(int(parts[2]) / 1000)
            self.answer(200, b"{}")
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        elif self.path == "/headers":
            self.answer(200, b"{}", extra=[("X-Orvane-Version", "7"), ("x-orvane-version", "8"),
                                           ("Retry-After", "  30  ")])
        else:
            self.answer(404, b"{}")

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
