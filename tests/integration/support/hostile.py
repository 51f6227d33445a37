"""What hostile peers send, shared by the tests and the benchmarks."""
import json
import select
import selectors
import socket
import ssl
import time


def many_members(limit=65000, first=None):
    """A JSON object text of as many short members as fit in `limit` bytes (about 7,000 for
    64 KiB), after the members of `first` (a dict, written first): a request-sized message
    whose reading costs the most per byte."""
    members = [f"{json.dumps(k)}:{json.dumps(v)}" for k, v in (first or {}).items()]
    size = sum(len(m) + 1 for m in members) + 1
    n = 0
    while True:
        m = f'"{n:x}":{n % 10}'
        if size + len(m) + 1 > limit:
            break
        members.append(m)
        size += len(m) + 1
        n += 1
    return "{" + ",".join(members) + "}"


def nested_members(limit=65000, depth=32, per_level=None, first=None):
    """A JSON object text nested `depth` objects deep (the data channel's most), each level
    holding the next one first and then short-keyed string members, `per_level` members in
    all (by default as many one-byte strings as fit, about 190 a level in 64 KiB), the strings
    as long as fit in `limit` bytes; the outermost begins with the members of `first`. A
    request-sized message whose every level is read after a whole subtree: the reading costs
    the most per byte when each member added to a level may move the subtree before it."""
    def text(per, pad):
        inner = None
        for level in range(depth):
            members = [] if inner is None else [f'"c":{inner}']
            members += [f'"m{k}":"{"x" * pad}"' for k in range(per - len(members))]
            if level == depth - 1:
                members = [f"{json.dumps(k)}:{json.dumps(v)}" for k, v in (first or {}).items()] + members
            inner = "{" + ",".join(members) + "}"
        return inner

    if per_level is None:
        per_level = 2
        while len(text(per_level + 1, 1)) <= limit:
            per_level += 1
    strings = depth * (per_level - 1) + 1
    pad = max(0, (limit - len(text(per_level, 0))) // strings)
    while pad > 0 and len(text(per_level, pad)) > limit:
        pad -= 1
    return text(per_level, pad)



STALL_KINDS = ("handshake", "head", "body")
# What each kind of stalled connection sends and then never completes: the start of a TLS
# record (the server waits for the rest of the handshake), a request head without its end, a
# request head announcing a body that never comes in full.
STALL_SENDS = {
    "handshake": b"\x16\x03\x01\x02\x00\x01\x00",
    "head": b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Stalled: ",
    "body": (b"POST /api/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: 60000\r\n\r\n{\"reg_nonce\": \""),
}


class StalledConnections:
    """Connections from one address that stall part-way: in the TLS handshake, in the request
    head, in the body (in turn). Made `parallel` at a time without blocking; each is kept open
    by this side until close(), whatever the server does with it. The process needs a
    descriptor limit above the count."""

    def __init__(self, host, port, source="127.0.0.2", parallel=256):
        self.host, self.port, self.source, self.parallel = host, port, source, parallel
        self.ctx = ssl.create_default_context()
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE  # whom they stall does not matter to them
        self.held = {}          # descriptor -> socket, every one made and not closed yet
        self.stalled = 0        # connections that reached their stall
        self.failed = 0         # connections ended (by the server or the deadline) before that
        self.made = 0

    def open(self, count, seconds):
        """Makes `count` more connections within `seconds`; those not stalled by then are given
        up (counted as failed, and closed). Returns how many stalled."""
        sel = selectors.DefaultSelector()
        deadline = time.monotonic() + seconds
        start, made, pending = self.stalled, 0, 0

        def settle(fd, ok):
            nonlocal pending
            sel.unregister(fd)
            pending -= 1
            if ok:
                self.stalled += 1
            else:
                self.failed += 1
                self.held.pop(fd).close()

        while time.monotonic() < deadline:
            while made < count and pending < self.parallel:
                kind = STALL_KINDS[self.made % len(STALL_KINDS)]
                made += 1
                self.made += 1
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind((self.source, 0))
                    s.connect_ex((self.host, self.port))
                except OSError:
                    s.close()
                    self.failed += 1
                    continue
                self.held[s.fileno()] = s
                sel.register(s.fileno(), selectors.EVENT_WRITE, ["connect", kind])
                pending += 1
            if pending == 0:
                break
            for key, _ in sel.select(timeout=0.05):
                fd, state = key.fd, key.data
                sock = self.held[fd]
                try:
                    if state[0] == "connect":
                        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                            settle(fd, False)
                            continue
                        if state[1] == "handshake":
                            sock.send(STALL_SENDS["handshake"])
                            settle(fd, True)
                            continue
                        sock = self.held[fd] = self.ctx.wrap_socket(sock, do_handshake_on_connect=False)
                        state[0] = "tls"
                    sock.do_handshake()
                    sock.send(STALL_SENDS[state[1]])
                    settle(fd, True)
                except ssl.SSLWantReadError:
                    sel.modify(fd, selectors.EVENT_READ, state)
                except ssl.SSLWantWriteError:
                    sel.modify(fd, selectors.EVENT_WRITE, state)
                except (OSError, ValueError):
                    settle(fd, False)
        for fd in list(sel.get_map()):
            settle(fd, False)
        sel.close()
        return self.stalled - start

    def ended_by_server(self):
        """How many of the held connections the server has ended (their end of stream or
        reset is waiting to be read)."""
        p = select.poll()
        for fd in self.held:
            p.register(fd, select.POLLRDHUP)
        return len(p.poll(0))

    def drop_ended(self):
        """Closes the held connections the server has ended; how many."""
        p = select.poll()
        for fd in self.held:
            p.register(fd, select.POLLRDHUP)
        ended = [fd for fd, _ in p.poll(0)]
        for fd in ended:
            self.held.pop(fd).close()
        return len(ended)

    def close(self):
        for s in self.held.values():
            s.close()
        self.held = {}
