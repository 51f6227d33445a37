"""A LAN host holding thousands of connections that never finish (in the TLS handshake, in the
request head, in the body) against the server started under the desktop's usual soft limit
of 1,024 descriptors: clients on other addresses are still answered at once, an approved one
and a new phone alike (its nonce by the discovery datagram, then its registration). 127.0.0.2
stands for the LAN host, 127.0.0.1 for the owner's devices."""
import http.client
import json
import os
import resource
import socket
import time

import pytest

from api_harness import Client, Harness, tls_context
from support.hostile import StalledConnections

HELD = 3000
# The server's deadlines are far longer than the test, so that no held connection ends by
# time while it runs: whatever the server ends, it ends to make room.
LONG_MS = "120000"


def raise_own_limit(need):
    """This process's soft descriptor limit raised to `need` at least; its hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the descriptor hard limit ({hard}) is below the {need} this test holds")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    return hard


def start_server(bin_dir, tmp_path, hard):
    hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    return Harness(bin_dir, tmp_path / "app", config={"scan_dirs": []},
                   args=["--host", "127.0.0.1", "--discovery-port", "0",
                         "--handshake-timeout-ms", LONG_MS, "--read-timeout-ms", LONG_MS],
                   wrap=["prlimit", f"--nofile=1024:{hard_text}"])


@pytest.fixture()
def server(bin_dir, tmp_path):
    h = start_server(bin_dir, tmp_path, raise_own_limit(HELD + 1000))
    yield h
    h.close()


@pytest.fixture()
def server_at_1024(bin_dir, tmp_path):
    """The server where the limit of 1,024 cannot be raised (its hard limit too)."""
    raise_own_limit(3000)
    h = start_server(bin_dir, tmp_path, 1024)
    yield h
    h.close()


def status_of(conn, token):
    conn.request("GET", "/api/status", headers={"Authorization": f"Bearer {token}"})
    res = conn.getresponse()
    res.read()
    return res.status


def timed(fn):
    t0 = time.monotonic()
    out = fn()
    return out, time.monotonic() - t0


def approved_request(h, token):
    c = Client("127.0.0.1", h.port, h.fingerprint, timeout=20)
    try:
        return c.request("GET", "/api/status", {"Authorization": f"Bearer {token}"})[0]
    finally:
        c.close()


def phone_registers(h, device_id):
    """A new phone as it pairs: the discovery datagram for a nonce, then its registration on a
    new connection, both from its own address."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(20)
        udp.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", h.discovery_port))
        nonce = json.loads(udp.recvfrom(4096)[0])["reg_nonce"]
    finally:
        udp.close()
    body = json.dumps({"reg_nonce": nonce, "device_id": device_id, "device_name": "phone"})
    c = Client("127.0.0.1", h.port, h.fingerprint, timeout=20)
    try:
        return c.request("POST", "/api/devices/register", {"Content-Type": "application/json"}, body)[0]
    finally:
        c.close()


def open_files_limits(pid):
    """The soft and hard limits on open descriptors of process `pid`, as text."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(line.split()[3:5])
    raise AssertionError("no descriptor limit")


def test_held_connections_leave_others_answered_at_once(server):
    h = server
    # The program takes all the descriptors the system allows it.
    soft, hard = open_files_limits(h.proc.pid)
    assert soft == hard
    token = h.browser_token()
    stalled = StalledConnections("127.0.0.1", h.port, source="127.0.0.2")
    try:
        stalled.open(HELD, seconds=30)
        for i in range(3):
            status, took = timed(lambda: approved_request(h, token))
            assert status == 200 and took <= 1.0, (status, took)
            status, took = timed(lambda: phone_registers(h, f"phone-{i}"))
            assert status == 200 and took <= 1.0, (status, took)
        assert not any("Too many open files" in line for line in h.logs())
        # Every connection was taken, and room was made from the holder's own.
        assert stalled.made == HELD and stalled.stalled + stalled.failed == HELD
        assert stalled.ended_by_server() > 0
    finally:
        stalled.close()
    assert h.proc.poll() is None


def test_out_of_descriptors_a_newcomer_takes_a_stalled_connections_place(server_at_1024):
    """Approved devices' connections take nearly every descriptor; a host then holds more
    stalled connections than are left: the server runs out of descriptors, and each new
    connection is taken in place of the oldest stalled one."""
    h = server_at_1024
    token = h.browser_token()
    kept = []
    stalled = StalledConnections("127.0.0.1", h.port, source="127.0.0.2")
    try:
        room = 1024 - len(os.listdir(f"/proc/{h.proc.pid}/fd"))
        ctx = tls_context()  # one for all: making one reads the system's CAs
        for _ in range(room - 40):
            c = http.client.HTTPSConnection("127.0.0.1", h.port, context=ctx, timeout=20)
            kept.append(c)
            assert status_of(c, token) == 200
        stalled.open(90, seconds=30)
        assert stalled.made == 90 and stalled.stalled + stalled.failed == 90
        # Fewer than 90 descriptors were left, and one address may hold 96 places under this
        # limit: each stalled connection closed made room for a newer one.
        assert stalled.ended_by_server() > 0
        for i in range(3):
            status, took = timed(lambda: approved_request(h, token))
            assert status == 200 and took <= 1.0, (status, took)
        # The approved devices' connections are all still served.
        for c in kept:
            assert status_of(c, token) == 200
    finally:
        stalled.close()
        for c in kept:
            c.close()
    assert h.proc.poll() is None
