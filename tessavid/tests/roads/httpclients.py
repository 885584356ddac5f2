"""Plain HTTP clients for the roads and the benchmarks: one answer read from
a socket, and a burst of kept-alive connections repeating one request."""

import asyncio
import threading


def content_length(head):
    """The Content-Length of an answer's head (0 without one)."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def read_answer(sock, timeout=30):
    """(status, head, body) of one answer on a blocking socket; status 0
    when the connection ends before a whole head, or it is no answer."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, data, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = content_length(head)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return (int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0), head, body


async def repeat(port, source, request, stop, codes):
    """A client at `source` that sends `request` again and again on a
    kept-alive connection, reading each answer, and connects again whenever
    the server ends it, until `stop` (a threading.Event) is set; each
    answer's status goes to `codes` (-1: a connection failed or ended
    without an answer)."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            codes.append(-1)
            await asyncio.sleep(0.1)
            continue
        while not stop.is_set():
            w.write(request)
            try:
                head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 30)
                await r.readexactly(content_length(head))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                codes.append(-1)
                break
            codes.append(int(head.split(b" ")[1]))
            if b"onnection: close" in head:
                break
        w.close()


def burst(port, sources, connections, request, stop, codes):
    """Starts `connections` repeat() clients spread over the `sources`
    addresses in a thread of their own, which ends once they have; the
    thread."""
    def run():
        async def all_of_them():
            await asyncio.gather(*[repeat(port, sources[i % len(sources)], request, stop, codes)
                                   for i in range(connections)])
        asyncio.run(all_of_them())

    thread = threading.Thread(target=run)
    thread.start()
    return thread
