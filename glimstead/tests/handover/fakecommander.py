#!/usr/bin/env python3
"""Stand-in for the fiscal server's command socket.

fakecommander.py <socket path> <request file> <mode> [answer]
Modes: answer (send the answer at once), split (send it in two pieces
200 ms apart), silent (read the request and say nothing), close (read the
request and close without answering). The received request bytes are
written to <request file>. Serves one connection, then exits.
"""
import os
import socket
import sys
import time

path, request_file, mode = sys.argv[1], sys.argv[2], sys.argv[3]
answer = sys.argv[4].encode() if len(sys.argv) > 4 else b""
if os.path.exists(path):
    os.unlink(path)
# The socket is bound and listening under a temporary name, then renamed into
# place: a client that sees the path never finds it not yet listening.
staging = path + ".new"
if os.path.exists(staging):
    os.unlink(staging)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(staging)
os.chmod(staging, 0o666)
server.listen(1)
os.rename(staging, path)
# Tells the test that the socket is there and listening.
print("READY", flush=True)
server.settimeout(60)
conn, _ = server.accept()
conn.settimeout(5)
data = b""
try:
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
        if data.endswith(b"}}") or data.endswith(b"{}}"):
            break
except socket.timeout:
    pass
with open(request_file, "wb") as f:
    f.write(data)
if mode == "answer":
    conn.sendall(answer)
elif mode == "split":
    half = len(answer) // 2
    conn.sendall(answer[:half])
    time.sleep(0.2)
    conn.sendall(answer[half:])
elif mode == "silent":
    time.sleep(40)
time.sleep(0.5)
conn.close()
server.close()
os.unlink(path)
