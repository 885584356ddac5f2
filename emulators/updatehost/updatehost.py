#!/usr/bin/env python3
"""Update host stand-in: an HTTPS server over a fixture folder.

  /<path>          the file under --root
  /gz/<path>       the file gzip-compressed, with "Content-Encoding: gzip"
  /auth/<path>     401 with a Basic challenge
  /slow/<path>     the file in small pieces with pauses
  /reset/<path>    half the file, then the connection is reset
  /silent/<path>   the request is read and never answered
  /redirect/<path>       302 to /<path> on this host
  /redirect-http/<path>  302 to http://<this host>/<path> (another scheme)
Every request is logged as one JSON line (method, path, headers) to --log.
The chosen port is printed on stdout as "PORT <n>".
"""
import argparse
import gzip
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from urllib.parse import unquote
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _log(self):
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": dict(self.headers.items())}) + "\n")

    def _file(self, path):
        full = os.path.realpath(os.path.join(ARGS.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(ARGS.root) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _send(self, code, body, extra=None):
        self.send_response(code)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def do_GET(self):
        self._log()
        path = self.path.split("?", 1)[0]
        mode = ""
        for prefix in ("/gz/", "/auth/", "/slow/", "/reset/", "/silent/", "/redirect/", "/redirect-http/"):
            if path.startswith(prefix):
                mode, path = prefix.strip("/"), path[len(prefix) - 1:]
                break
        if mode == "redirect":
            self._send(302, b"", {"Location": path})
            return
        if mode == "redirect-http":
            self._send(302, b"", {"Location": "http://%s%s" % (self.headers.get("Host", ""), path)})
            return
        if mode == "silent":
            time.sleep(600)
            return
        if mode == "auth":
            self._send(401, b"", {"WWW-Authenticate": 'Basic realm="updates"'})
            return
        body = self._file(unquote(path))
        if body is None:
            self.wfile.write(self._send(404, b"not found"))
            return
        if mode == "gz":
            self.wfile.write(self._send(200, gzip.compress(body), {"Content-Encoding": "gzip"}))
        elif mode == "slow":
            self._send(200, body)
            for at in range(0, len(body), 4096):
                self.wfile.write(body[at:at + 4096])
                self.wfile.flush()
                time.sleep(0.05)
        elif mode == "reset":
            self._send(200, body)
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        else:
            self.wfile.write(self._send(200, body))

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    ARGS = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
