#!/usr/bin/env python3
"""Test peer for the file loader: serves files of a folder over HTTP or HTTPS.

usage: rangeserver.py ROOT LOG MODE [CERT KEY]
MODE "simple" is Python's own http.server handler (no Range support);
MODE "range" honours Range, and the first path segment picks a behaviour:
/ok/F, /404/F, /stall/F (never answers), /drop/F (the first answer breaks
half-way), /wrongstart/F (Content-Range starts one byte late), /star/F
(total "*"), /nolength/F, /moved/F (a redirect). Each request's path and Range go to LOG.
Prints the port on its first line.
"""
import http.server, os, re, ssl, sys, threading, time, urllib.parse

root, log, mode = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
dropped = set()


def record(path, rng):
    with lock, open(log, 'a') as f:
        f.write('%s %s\n' % (path, rng or '-'))


class Simple(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_GET(self):
        record(self.path, self.headers.get('Range'))
        super().do_GET()

    def log_message(self, *a):
        pass


class Ranged(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def do_GET(self):
        rng = self.headers.get('Range')
        record(self.path, rng)
        parts = self.path.split('/')
        kind, name = parts[1], urllib.parse.unquote('/'.join(parts[2:]))
        path = os.path.join(root, name)
        if kind == '404' or not os.path.isfile(path):
            self.send_error(404)
            return
        if kind == 'moved':
            self.answer(301, b'', {'Location': '/ok/' + name})
            return
        if kind == 'stall':
            time.sleep(60)
            return
        data = open(path, 'rb').read()
        size = len(data)
        m = re.match(r'bytes=(\d+)-(\d*)', rng or '')
        if not m:
            self.answer(200, data, {})
            return
        first = int(m.group(1))
        last = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
        if first >= size:
            self.answer(416, b'', {'Content-Range': 'bytes */%d' % size})
            return
        body = data[first:last + 1]
        start = first + 1 if kind == 'wrongstart' else first
        total = '*' if kind == 'star' else str(size)
        headers = {'Content-Range': 'bytes %d-%d/%s' % (start, last, total)}
        if kind == 'drop' and self.path not in dropped:
            dropped.add(self.path)
            self.send_response(206)
            self.send_header('Content-Range', headers['Content-Range'])
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.answer(206, body, headers, kind != 'nolength')

    def answer(self, code, body, headers, length=True):
        self.send_response(code)
        for k, v in headers.items():
            self.send_header(k, v)
        if length:
            self.send_header('Content-Length', str(len(body)))
        else:
            # A body without length ends with the connection; saying so keeps
            # the client from sending another request on it meanwhile.
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Simple if mode == 'simple' else Ranged)
server.daemon_threads = True
if len(sys.argv) > 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
