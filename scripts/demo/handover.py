#!/usr/bin/env python3
"""Hands a cloud session over to the running fiscal server, as the
configurator does after its cloud login.

    handover.py SESSION.json

The server's local command socket is <work root>/run/tessavidcommander, the
work root $ALLUSERSPROFILE/nalvex (else /var/lib/nalvex); run it as the
server's user. Prints the server's answer; exit status 0 when it is "ok"."""

import json
import os
import socket
import sys


def hand_over(socket_path, session, timeout=30):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(socket_path)
        s.sendall(json.dumps({"morlentSession": session}).encode())
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                raise ValueError("the server closed the socket without an answer")
            answer += chunk
            try:
                return json.loads(answer)
            except ValueError:
                continue


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            session = json.load(f)
    except (OSError, ValueError) as e:
        print("handover.py: cannot read the session %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 2
    base = os.environ.get("ALLUSERSPROFILE")
    root = os.path.join(base, "nalvex") if base else "/var/lib/nalvex"
    path = os.path.join(root, "run", "tessavidcommander")
    try:
        answer = hand_over(path, session)
    except (OSError, ValueError) as e:
        print("handover.py: no answer from %s: %s" % (path, e), file=sys.stderr)
        return 1
    print(json.dumps(answer, ensure_ascii=False))
    return 0 if isinstance(answer, dict) and answer.get("result") == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
