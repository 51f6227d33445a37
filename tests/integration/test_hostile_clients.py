"""Hostile clients against the real server over loopback: requests that never end, sent on
many connections at once, must not make the server's memory grow, and a correct client is
served meanwhile."""
import os
import socket
import ssl
import threading
import time

import pytest

from api_harness import Harness, get, raw_tls
from support.process import rss_kib

# Over the memory of the idle server (about 36 MB): what the attack below may add. Measured:
# about 6 MB on a 4-loop server (32 endless bodies, 32 slow heads); a request reader without
# bounds grew by about 300 MB in the same 8 seconds, and by 1.8 GB with four faster senders.
MEMORY_BOUND_MB = 64
# Under AddressSanitizer freed memory sits in quarantine and every block carries red zones:
# the bound there is the sanitizer's own quarantine (256 MB) on top.
if os.environ.get("PAGORA_SANITIZED") == "1":
    MEMORY_BOUND_MB += 256
ATTACK_SECONDS = 8

CHUNKED_HEAD = b"POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"

# How an endless chunked body goes on: what is sent once after the head, and what is sent
# again and again after that.
ENDLESS = {
    "chunk-size line": (b"", b"f" * 65536),
    "chunk extension": (b"1;name=", b"v" * 65536),
    "trailer": (b"5\r\nhello\r\n0\r\nX-Sum: ", b"s" * 65536),
    "tiny chunks": (b"", b"1\r\nx\r\n" * 10000),
}


@pytest.fixture()
def harness(bin_dir, tmp_path):
    h = Harness(bin_dir, tmp_path / "app", config={"scan_dirs": []}, args=["--host", "127.0.0.1"])
    yield h
    h.close()




@pytest.mark.parametrize("mode", list(ENDLESS))
def test_endless_chunked_body_is_refused(harness, mode):
    first, again = ENDLESS[mode]
    s = raw_tls(harness)
    try:
        s.sendall(CHUNKED_HEAD + first)
        # Well past the body limit and the framing allowance, then read the answer.
        for _ in range(256 * 1024 // len(again) + 1):
            s.sendall(again)
        s.settimeout(10)
        assert s.recv(100).startswith(b"HTTP/1.1 413 ")
    finally:
        s.close()


def endless_sender(port, first, again, deadline, cut_off):
    """Sends an endless chunked body until the server ends the connection, then starts over on
    a new one, until the deadline."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for _ in range(1000):
        if time.time() >= deadline:
            return
        try:
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5))
        except (OSError, ssl.SSLError):
            time.sleep(0.1)
            continue
        try:
            s.sendall(CHUNKED_HEAD + first)
            for _ in range(100000):
                if time.time() >= deadline:
                    return
                s.sendall(again)
        except (OSError, ssl.SSLError):
            cut_off.append(1)
        finally:
            s.close()


def slow_heads(port, count, deadline):
    """`count` connections each sending its request head one byte a second."""
    head = b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 60 + b"\r\n\r\n"
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            socks.append(ctx.wrap_socket(s))
        for i in range(len(head)):
            if time.time() >= deadline:
                return
            for s in socks:
                try:
                    s.send(head[i:i + 1])
                except (OSError, ssl.SSLError):
                    pass
            time.sleep(1)
    finally:
        for s in socks:
            s.close()


def test_many_endless_bodies_and_slow_heads_keep_memory_bounded(harness):
    token = harness.browser_token()
    assert get(harness, "/api/status", token)[0] == 200
    time.sleep(0.5)
    idle = rss_kib(harness.proc.pid) / 1024

    deadline = time.time() + ATTACK_SECONDS
    cut_off = []
    modes = list(ENDLESS.values())
    threads = [threading.Thread(target=endless_sender, daemon=True,
                                args=(harness.port, *modes[i % len(modes)], deadline, cut_off))
               for i in range(32)]
    threads.append(threading.Thread(target=slow_heads, args=(harness.port, 32, deadline), daemon=True))
    for t in threads:
        t.start()

    peak = idle
    served = []
    for _ in range(10000):
        if time.time() >= deadline:
            break
        peak = max(peak, rss_kib(harness.proc.pid) / 1024)
        # A correct client is served while the attack runs.
        served.append(get(harness, "/api/status", token)[0])
        peak = max(peak, rss_kib(harness.proc.pid) / 1024)
        time.sleep(0.2)
    for t in threads:
        t.join(timeout=20)
    assert not any(t.is_alive() for t in threads)

    assert served and set(served) == {200}
    assert cut_off, "the server ended no endless body"
    assert peak < idle + MEMORY_BOUND_MB, f"idle {idle:.0f} MB, peak {peak:.0f} MB"
    assert harness.proc.poll() is None
    assert get(harness, "/api/status", token)[0] == 200
