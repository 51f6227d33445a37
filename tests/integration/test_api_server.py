"""The HTTPS server, the token check, devices and discovery, against the real server over
loopback."""
import json
import pathlib
import socket
import ssl
import struct
import subprocess
import sys
import time
import zipfile

import pytest

from api_harness import Client, Harness, RegistrationFlood, get, get_json, raw_tls, tls_context
from support.books import image_bytes, make_zip
from support.hostile import nested_members
from support.waiting import wait_for


@pytest.fixture()
def harness(bin_dir, tmp_path):
    h = Harness(bin_dir, tmp_path / "app", config={"scan_dirs": []},
                args=["--discovery-port", "0", "--read-timeout-ms", "1500"])
    yield h
    h.close()


def test_ipv4_and_ipv6_clients_with_pinned_certificate(harness):
    token = harness.browser_token()
    for host in ("127.0.0.1", "::1"):
        status, headers, info = get_json(harness, "/api/connection-info", token, host=host)
        assert status == 200
        assert list(info) == ["service", "name", "room_id", "host", "port", "ipv6", "ipv4_global",
                              "ipv4_port", "reg_nonce", "cert_fingerprint"]
        assert info["service"] == "folivo" and info["host"] == "127.0.0.1"
        assert info["port"] == 8765 and info["ipv4_global"] == "" and info["ipv4_port"] == 0
        assert info["cert_fingerprint"] == harness.fingerprint
    # Two calls: two different nonces. Keep-alive: both on one connection.
    c = Client("127.0.0.1", harness.port, harness.fingerprint)
    a = json.loads(c.request("GET", "/api/connection-info", {"Authorization": f"Bearer {token}"})[2])
    b = json.loads(c.request("GET", "/api/connection-info", {"Authorization": f"Bearer {token}"})[2])
    c.close()
    assert a["reg_nonce"] != b["reg_nonce"] and len(a["reg_nonce"]) == 22


def test_refusals_and_ladder(harness):
    token = harness.browser_token()
    status, headers, body = get_json(harness, "/api/connection-info")
    assert (status, body) == (401, {"detail": "Unauthorized"})
    assert headers["www-authenticate"] == "Basic"
    assert get_json(harness, "/nope", token)[::2] == (404, {"detail": "Not Found"})
    status, headers, body = get_json(harness, "/api/connection-info", token, method="DELETE")
    assert (status, body) == (405, {"detail": "Method Not Allowed"})
    status, _, doc = get_json(harness, "/openapi.json")
    assert status == 200 and doc["info"]["title"] == "Pagora"
    assert get(harness, "/docs")[0] == 404
    # Token sources: Basic with any user name, query, cookie.
    import base64
    basic = base64.b64encode(f"anyone:{token}".encode()).decode()
    assert get(harness, "/api/connection-info", headers={"Authorization": f"Basic {basic}"})[0] == 200
    assert get(harness, f"/api/connection-info?token={token}")[0] == 200
    assert get(harness, "/api/connection-info", headers={"Cookie": f"pg_token={token}"})[0] == 200
    # Only the first non-empty source is tried.
    assert get(harness, "/api/connection-info", headers={"Authorization": "Bearer wrong",
                                                         "Cookie": f"pg_token={token}"})[0] == 401


def test_viewer_route_and_cookie(harness):
    token = harness.browser_token()
    status, headers, body = get(harness, f"/?token={token}")
    assert status == 200
    assert headers["content-type"].startswith("text/html")
    assert headers["cache-control"] == "no-store"
    cookie = headers["set-cookie"]
    assert cookie.startswith(f"pg_token={token};")
    for attr in ("HttpOnly", "Max-Age=31536000", "Path=/", "SameSite=lax", "Secure"):
        assert attr in cookie
    # From the cookie: no new cookie.
    status, headers, _ = get(harness, "/", headers={"Cookie": f"pg_token={token}"})
    assert status == 200 and "set-cookie" not in headers
    # A query value that is not URL-safe Base64 never becomes a header.
    status, headers, _ = get(harness, "/?token=a%0d%0aSet-Cookie:%20x=1", token=token)
    assert status == 200 and "set-cookie" not in headers and "x" not in headers


def test_access_lines_and_no_secrets(harness):
    token = harness.browser_token()
    get(harness, "/?token=WRONGSECRET")
    get(harness, "/?%74oken=WRONGSECRET2")
    get(harness, "/api/devices/status?reg_token=POLLSECRET")
    get(harness, f"/api/connection-info?token={token}")   # 200: dropped
    get(harness, "/favicon.ico")                            # dropped whatever its status
    lines = harness.log_lines()
    access = [l for l in lines if ' - "' in l]
    assert any(l.startswith("[INFO] ::ffff:127.0.0.1:") and l.endswith('"GET /?token= HTTP/1.1" 401') for l in access)
    assert any('"GET /?%74oken= HTTP/1.1" 401' in l for l in access)
    assert any('"GET /api/devices/status?reg_token= HTTP/1.1" 404' in l for l in access)
    assert not any("favicon" in l or '" 200' in l for l in access)
    for l in lines:
        assert token not in l and "SECRET" not in l


def test_registration_approval_revocation(harness):
    token = harness.browser_token()
    _, _, info = get_json(harness, "/api/connection-info", token)
    nonce = info["reg_nonce"]
    reg = lambda body: get_json(harness, "/api/devices/register", method="POST", body=body)
    assert reg(b"{not json")[::2] == (400, {"detail": "Invalid JSON"})
    assert reg(b"[1]")[::2] == (400, {"detail": "Invalid JSON"})
    for taken in ("", "browser-local", "legacy-device"):   # the program's own ids: as if missing
        assert reg(json.dumps({"reg_nonce": nonce, "device_id": taken}).encode())[::2] == \
            (400, {"detail": "device_id required"})
    status, _, ans = reg(json.dumps({"reg_nonce": nonce, "device_id": "phone-" + "x" * 70}).encode())
    assert status == 200 and list(ans) == ["status", "reg_token"] and ans["status"] == "pending"
    assert len(ans["reg_token"]) == 43
    assert reg(json.dumps({"reg_nonce": nonce, "device_id": "other"}).encode())[::2] == \
        (403, {"detail": "Invalid or expired registration nonce"})
    device_id = ("phone-" + "x" * 70)[:64]
    devices = json.loads(harness.command("devices"))
    assert devices[device_id]["name"] == "Android" and devices[device_id]["status"] == "pending"
    assert harness.wait_log(lambda l: l.startswith("[認証] 新端末が接続要求中: Android (phone-xx)"))

    poll = lambda rt: get_json(harness, f"/api/devices/status?reg_token={rt}")
    assert poll(ans["reg_token"])[::2] == (200, {"status": "pending"})
    assert poll("")[::2] == (400, {"detail": "reg_token required"})
    new_token = harness.command(f"approve {device_id}")
    assert poll(ans["reg_token"])[::2] == (200, {"status": "approved", "token": new_token})
    assert get(harness, "/api/connection-info", new_token)[0] == 200
    saved = json.loads((harness.app_dir / "pagora_config.json").read_text("utf-8"))
    assert list(saved["devices"][device_id]) == ["name", "status", "reg_token", "requested_at", "token",
                                                 "approved_at"]
    assert harness.command(f"revoke {device_id}") == "1"
    assert poll(ans["reg_token"])[::2] == (404, {"detail": "Not found"})
    assert get(harness, "/api/connection-info", new_token)[0] == 401


def test_blocking_after_wrong_tokens(harness):
    token = harness.browser_token()
    for _ in range(10):
        assert get(harness, "/api/connection-info", "wrong")[0] == 401
    status, headers, body = get_json(harness, "/api/connection-info")
    assert status == 429 and body == {"detail": "Too many failed attempts"}
    assert 590 <= int(headers["retry-after"]) <= 600
    # The same address over IPv6 is another address.
    assert get(harness, "/api/connection-info", "wrong", host="::1")[0] == 401
    # A correct token still passes and lifts the block.
    assert get(harness, "/api/connection-info", token)[0] == 200
    assert get(harness, "/api/connection-info")[0] == 401
    assert harness.wait_log(lambda l: l == "[認証] ::ffff:127.0.0.1 を10分間ブロックしました（5分以内に認証失敗10回）")


def test_thousand_wrong_tokens_one_connection(harness):
    c = Client("127.0.0.1", harness.port, harness.fingerprint)
    statuses = {}
    for i in range(1000):
        s = c.request("GET", "/api/connection-info", {"Authorization": f"Bearer wrong{i}"})[0]
        statuses[s] = statuses.get(s, 0) + 1
    c.close()
    assert statuses == {401: 10, 429: 990}
    blocks = [l for l in harness.log_lines() if "ブロックしました" in l]
    assert len(blocks) == 1
    assert get(harness, "/api/connection-info", harness.browser_token())[0] == 200


def test_hostile_requests(harness):
    token = harness.browser_token()
    # Oversized headers and bodies.
    status, _, _ = get(harness, "/api/connection-info", token, headers={"X-Big": "a" * 40000})
    assert status == 431
    status, _, _ = get(harness, "/api/devices/register", method="POST", body=b"{" + b" " * 100000 + b"}")
    assert status == 413
    # Malformed request line.
    s = raw_tls(harness)
    s.sendall(b"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(100).startswith(b"HTTP/1.1 400")
    s.close()
    # A slow client is cut off after the read time-out; others are served meanwhile.
    slow = raw_tls(harness)
    slow.sendall(b"GET /api/connection-info HTTP/1.1\r\nHost: x\r\n")
    assert get(harness, "/api/connection-info", token)[0] == 200
    slow.settimeout(10)
    t0 = time.time()
    try:
        data = slow.recv(100)
    except (ConnectionError, ssl.SSLError):
        data = b""
    assert data == b"" and time.time() - t0 < 9
    slow.close()
    # A client that drops its TLS handshake leaves nothing in the log.
    before = len(harness.log_lines())
    plain = socket.create_connection(("127.0.0.1", harness.port))
    plain.sendall(b"GET / HTTP/1.1\r\n\r\n")
    plain.close()
    assert get(harness, "/api/connection-info", token)[0] == 200
    after = harness.log_lines()[before:]
    assert not [l for l in after if "WARNING" in l or "ERROR" in l]


def test_clients_leaving_mid_answer(harness):
    token = harness.browser_token()
    status, _, page = get(harness, "/", token)
    assert status == 200 and len(page) > 2 * 16384   # several TLS records
    request = f"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
    for how in ("close", "reset", "half-read"):
        for _ in range(5):
            s = raw_tls(harness)
            s.sendall(request)
            if how == "half-read":
                s.recv(100)
            raw = socket.socket(fileno=s.detach()) if how != "half-read" else s
            if how == "reset":
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
    # Writing to a client that has gone ends that connection only: the server goes on.
    assert harness.proc.poll() is None
    assert get(harness, "/api/connection-info", token)[0] == 200


def test_handshake_and_write_time_outs(bin_dir, tmp_path):
    h = Harness(bin_dir, tmp_path / "app", config={"scan_dirs": []},
                args=["--handshake-timeout-ms", "1000", "--write-timeout-ms", "1500"])
    try:
        token = h.browser_token()
        # A client that connects and never starts its handshake is cut off.
        idle = socket.create_connection(("127.0.0.1", h.port), timeout=10)
        t0 = time.time()
        assert idle.recv(100) == b"" and time.time() - t0 < 8
        idle.close()
        # A client that asks for far more than it reads is cut off once a write has waited
        # for the write time-out; the server goes on serving others.
        page = len(get(h, "/", token)[2])
        count = 8 * 1024 * 1024 // page
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", h.port))
        s = tls_context().wrap_socket(raw)
        request = f"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
        s.sendall(request * count)
        received = len(s.recv(1000))
        assert received > 0
        time.sleep(4)
        assert get(h, "/api/connection-info", token)[0] == 200
        try:
            for _ in range(100000):
                data = s.recv(65536)
                if not data:
                    break
                received += len(data)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass
        s.close()
        assert 0 < received < count * page
    finally:
        h.close()


def test_discovery_over_udp(harness):
    port = harness.discovery_port
    assert port > 0
    assert harness.wait_log(lambda l: l == f"[発見] LAN自動発見を待機中（UDP {port}）")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(b"x" * 5000, ("127.0.0.1", port))          # oversized: ignored
    s.sendto(b"folivo_discover", ("127.0.0.1", port))   # wrong case: ignored
    s.sendto(b"  FOLIVO_DISCOVER\n", ("127.0.0.1", port))
    data, _ = s.recvfrom(4096)
    text = data.decode("ascii")
    assert text.startswith('{"service": "folivo", "name": ')
    info = json.loads(text)
    assert list(info)[-2:] == ["reg_nonce", "cert_fingerprint"]
    s.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", port))
    again = json.loads(s.recvfrom(4096)[0])
    assert again["reg_nonce"] == info["reg_nonce"]       # same sender within a minute
    # The nonce registers a device once.
    body = json.dumps({"reg_nonce": info["reg_nonce"], "device_id": "d1", "device_name": "電話"}).encode()
    assert get(harness, "/api/devices/register", method="POST", body=body)[0] == 200
    s.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", port))
    third = json.loads(s.recvfrom(4096)[0])
    assert third["reg_nonce"] != info["reg_nonce"]
    s.close()


def test_stop_ends_serving(harness):
    token = harness.browser_token()
    c = Client("127.0.0.1", harness.port, harness.fingerprint)
    assert c.request("GET", "/api/connection-info", {"Authorization": f"Bearer {token}"})[0] == 200
    assert harness.command("stop") == "stopped"
    assert harness.command("alive") == "0 "
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", harness.port), timeout=2).close()
    c.close()


def test_bad_certificate_is_a_start_failure(bin_dir, tmp_path):
    bad = tmp_path / "bad.crt"
    bad.write_text("not a certificate")
    h = Harness(bin_dir, tmp_path / "app", config={}, args=["--cert", str(bad), "--key", str(bad)])
    try:
        alive = h.command("alive")
        assert alive.startswith("0 ") and len(alive) > 2
        first = h.wait_log(lambda l: l.startswith("[ERROR] サーバー起動失敗: "))
        assert first and first.endswith(alive[2:])
    finally:
        h.close()


def test_dual_stack_failure_warns_once(bin_dir, tmp_path):
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.bind(("::", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        h = Harness(bin_dir, tmp_path / "app", config={}, args=["--port", str(port)])
        try:
            lines = h.log_lines(0.5)
            warns = [l for l in lines if l.startswith("[WARN] デュアルスタック設定失敗、IPv6のみで継続: ")]
            assert len(warns) == 1
            assert h.wait_log(lambda l: l.startswith("[ERROR] error while attempting to bind"))
            assert h.command("alive") == "0 "
        finally:
            h.close()
    finally:
        blocker.close()


def test_plain_http_without_key_and_ipv4_host(bin_dir, tmp_path):
    h = Harness(bin_dir, tmp_path / "app", config={}, args=["--host", "127.0.0.1", "--no-tls"])
    try:
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
        conn.request("GET", "/openapi.json")
        res = conn.getresponse()
        assert res.status == 200 and json.loads(res.read())["info"]["title"] == "Pagora"
        conn.close()
    finally:
        h.close()


def test_failed_device_save_is_reported(harness):
    token = harness.browser_token()
    _, _, info = get_json(harness, "/api/connection-info", token)
    cfg = harness.app_dir / "pagora_config.json"
    saved = cfg.read_text("utf-8")
    cfg.unlink()
    cfg.mkdir()  # the next save cannot replace it
    try:
        body = json.dumps({"reg_nonce": info["reg_nonce"], "device_id": "dev-x"}).encode()
        status, headers, data = get(harness, "/api/devices/register", method="POST", body=body)
        assert status == 500 and data == b"Internal Server Error"
        with pytest.raises(RuntimeError):
            harness.command("approve dev-x")
        with pytest.raises(RuntimeError):
            harness.command("revoke dev-x")
        errors = [l for l in harness.log_lines() if l.startswith("[ERROR] 設定を保存できませんでした")]
        assert len(errors) == 3
    finally:
        cfg.rmdir()
        cfg.write_text(saved, "utf-8")


def discovered_nonce(h, sock=None):
    """A registration nonce from the discovery responder, as a LAN client takes one."""
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(5)
        s.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", h.discovery_port))
        return json.loads(s.recvfrom(4096)[0])["reg_nonce"]
    finally:
        if sock is None:
            s.close()


# Characters that end a line in some viewer or turn the text around.
LINE_BREAKERS = ["\u2028", "\u2029", "\x85", "\x1b", "\r", "\u202e", "\u2066", "\u061c", "\u200f"]


def test_log_lines_from_outside_input_stay_one_line(harness):
    forged = "[認証]端末を承認しました:evil"
    requests = [   # raw target, its status, the target as the log shows it
        ("/x\u2028" + forged, 404, "/x\\u2028" + forged),
        ("/api/status?a=\u2029" + forged, 401, "/api/status?a=\\u2029" + forged),
        ("/y\x85\u202ez\u2066", 404, "/y\\x85\\u202ez\\u2066"),
        ("/?token=SECRET\u2028&b=\u2028" + forged, 401, "/?token=&b=\\u2028" + forged),
    ]
    for target, status, _ in requests:
        s = raw_tls(harness)
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(100).startswith(f"HTTP/1.1 {status}".encode())
        s.close()
    s = raw_tls(harness)
    s.sendall(b"GET /bad\xff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert s.recv(100).startswith(b"HTTP/1.1 404")
    s.close()
    body = json.dumps({"reg_nonce": discovered_nonce(harness), "device_id": "id\u2028x\x1b",
                       "device_name": "n\u2029" + forged + "\u202e"}).encode()
    assert get(harness, "/api/devices/register", method="POST", body=body)[0] == 200

    expected = [f'"GET {shown} HTTP/1.1" {status}' for _, status, shown in requests]
    expected += ['"GET /bad\ufffd HTTP/1.1" 404',
                 "[認証] 新端末が接続要求中: n\\u2029" + forged + "\\u202e (id\\u2028x\\x1b) — "
                 "GUIの「端末管理」ボタンで承認してください"]
    for piece in expected:
        assert harness.wait_log(lambda l: l.endswith(piece)), piece
    lines = harness.log_lines()
    for line in lines:
        assert len(line.splitlines()) == 1 and not any(c in line for c in LINE_BREAKERS), repr(line)
        assert "SECRET" not in line
    assert not any(l.startswith("[認証]端末") for l in lines)
    assert sum(forged in l for l in lines) == 4


MAX_PENDING_DEVICES = 50   # api/devices.h
PENDING_PER_ADDRESS = 5


def test_registration_flood_beside_an_approved_reader(bin_dir, tmp_path, capsys):
    shelf = tmp_path / "shelf"
    shelf.mkdir()
    make_zip(shelf / "Book.zip", [("001.jpg", image_bytes("JPEG", (600, 800), (30, 90, 160), quality=85))],
             zipfile.ZIP_STORED)
    h = Harness(bin_dir, tmp_path / "app", config={"scan_dirs": [str(shelf)]}, args=["--discovery-port", "0"])
    try:
        body = json.dumps({"reg_nonce": discovered_nonce(h), "device_id": "reader-phone",
                           "device_name": "Reader"}).encode()
        assert get(h, "/api/devices/register", method="POST", body=body)[0] == 200
        token = h.command("approve reader-phone")
        path = f"/api/books/{json.loads(h.command('books'))[0]['id']}/pages/0"
        auth = {"Authorization": f"Bearer {token}"}
        reader = Client("127.0.0.1", h.port, h.fingerprint)
        status, _, first = reader.request("GET", path, auth)
        assert status == 200   # made now; cached from here on

        def read_while(going, limit):
            statuses, n, t0 = {}, 0, time.monotonic()
            while n < limit and going():
                status, _, data = reader.request("GET", path, auth)
                key = status if data == first else f"{status} with another body"
                statuses[key] = statuses.get(key, 0) + 1
                n += 1
            return n / (time.monotonic() - t0), statuses

        alone_until = time.monotonic() + 1.5
        rate_alone, alone = read_while(lambda: time.monotonic() < alone_until, 100000)
        flood = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).with_name("registration_flood.py")), str(h.port),
             str(h.discovery_port), h.fingerprint, "1500", "30"],
            stdout=subprocess.PIPE, text=True, cwd=pathlib.Path(__file__).parent)
        try:
            assert flood.stdout.readline().strip() == "started"
            give_up = time.monotonic() + 90
            rate_flooded, flooded = read_while(lambda: flood.poll() is None and time.monotonic() < give_up, 10**6)
            report = json.loads(flood.communicate(timeout=60)[0])
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait(timeout=10)
        reader.close()
        with capsys.disabled():
            print(f"\nregistration flood: {report['sent']} registrations in {report['seconds']:.1f} s; the approved "
                  f"reader's cached pages {rate_flooded:.0f}/s during it, {rate_alone:.0f}/s alone: "
                  f"ratio {rate_flooded / rate_alone:.2f}")

        # The reader was served throughout, every registration was answered.
        assert list(alone) == [200] and list(flooded) == [200] and flooded[200] > 0
        assert report["statuses"] == {"200": report["sent"]} and report["sent"] > MAX_PENDING_DEVICES
        # Only the address's newest requests wait; the approved devices are as they were.
        devices = json.loads(h.command("devices"))
        pending = [i for i, d in devices.items() if d["status"] == "pending"]
        assert len(pending) == PENDING_PER_ADDRESS and pending[-1] == report["last_id"]
        assert [i for i, d in devices.items() if d["status"] != "pending"] == ["browser-local", "reader-phone"]
        assert devices["reader-phone"]["token"] == token
        cfg = h.app_dir / "pagora_config.json"
        assert json.loads(cfg.read_text("utf-8"))["devices"] == devices
        assert cfg.stat().st_size < 32 * 1024
        assert get(h, path, token)[0] == 200 and get(h, path, h.browser_token())[0] == 200
    finally:
        h.close()


def test_new_device_registers_during_a_flood_of_large_bodies(bin_dir, tmp_path):
    """LAN clients post 60 KiB registration bodies nested 62 deep, as fast as they can, more of
    them than the server has workers: bodies past the few that may wait for their turn are
    answered 503 with Retry-After at once. Meanwhile a new phone registers (its body is a
    phone's), is approved and reads with its token, and the other routes are answered."""
    h = Harness(bin_dir, tmp_path / "app", config={"scan_dirs": []},
                args=["--discovery-port", "0", "--workers", "4"])
    body = nested_members(60 * 1024, depth=62, per_level=9, first={"reg_nonce": "not-given", "device_id": "nested",
                                                       "device_name": "nested"}).encode()
    try:
        with RegistrationFlood(h, body) as flood:
            wait_for(lambda: flood.counts().get("503", 0) > 0 and flood.counts().get("403", 0) > 0, timeout=120,
                     what="bodies turned away and bodies read")
            nonce = discovered_nonce(h)
            phone = json.dumps({"reg_nonce": nonce, "device_id": "new-phone", "device_name": "Pixel"}).encode()
            status, _, ans = get_json(h, "/api/devices/register", method="POST", body=phone)
            assert status == 200 and ans["status"] == "pending"
            poll = lambda: get_json(h, f"/api/devices/status?reg_token={ans['reg_token']}")[::2]
            assert poll() == (200, {"status": "pending"})
            token = h.command("approve new-phone")
            assert poll() == (200, {"status": "approved", "token": token})
            assert get(h, "/api/connection-info", token)[0] == 200
            during = flood.counts()
    finally:
        h.close()
    # Read bodies are refused for their nonce; the others were turned away, never dropped.
    assert set(during) <= {"403", "503"}, during
    assert flood.retry_after == {"1"}
