"""Remote access end to end, in network namespaces made by the test: the API test server runs
the host's start (signaling included) next to the fake realtime database in one namespace, and
an aiortc phone in another writes an offer, gets the answer, opens its channel and reads the
status. Nothing here reaches this machine's own network."""
import base64
import json
import os
import sys
import time

import pytest

import netns
from api_harness import Harness
from fake_database import FakeDatabaseProcess, make_test_ca
from phone_peer import push_id
from support.books import make_random_folder
from support.process import LineProcess
from support.waiting import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
API_KEY = "AIzaPeerKey_0123456789abcdefghijklmnopq"
ROOM = "room_" + "r" * 27
TURN_SECRET = "turn-secret/+=:pw"

pytestmark = pytest.mark.skipif(not netns.available(), reason="needs network namespaces (root)")


@pytest.fixture()
def world(tmp_path, bin_dir):
    """The LAN, the fake database in the host's namespace and the API test server."""
    with netns.Lan(["host", "phone"]) as lan:
        host_ns = lan["host"]
        (tmp_path / "ca").mkdir()
        ca, cert, key = make_test_ca(tmp_path / "ca", ips=[host_ns.addr])
        db = FakeDatabaseProcess(cert, key, API_KEY, wrap=host_ns.cmd([]), bind="0.0.0.0",
                                 control_unix=tmp_path / "control.sock")
        harness = None
        try:
            port, fake = db.https_port, db.control
            book = make_random_folder(tmp_path / "library" / "Noise book", 3)
            config = {"scan_dirs": [str(book.parent)], "room_id": ROOM,
                      "firebase": {"api_key": API_KEY, "database_url": f"https://127.0.0.1:{port}//"},
                      "stun_servers": [],
                      # A TURN server nobody answers: its credential must never reach the log.
                      "turn": {"url": f"turn:{host_ns.addr}:9", "username": "1700000000:user",
                               "credential": TURN_SECRET}}
            harness = Harness(bin_dir, tmp_path / "app", config, wrap=host_ns.cmd([]),
                              extra_env={"PAGORA_IDENTITY_URL": f"https://127.0.0.1:{port}", "PAGORA_CA_FILE": ca})
            yield {"lan": lan, "fake": fake, "harness": harness, "ca": ca, "tmp": tmp_path,
                   "phone_db": f"https://{host_ns.addr}:{port}"}
        finally:
            if harness is not None:
                harness.close()
            db.close()


def wait_record_gone(fake, sid, timeout=15):
    wait_for(lambda: sid not in session_records(fake), timeout, f"the record of {sid[:8]} to go", interval=0.1)


def start_phone(world, *extra):
    """The phone peer in its namespace; it says READY once its channel is open."""
    return LineProcess(["/usr/bin/python3", os.path.join(HERE, "phone_peer.py"), "--db", world["phone_db"],
                        "--api-key", API_KEY, "--room", ROOM, "--ca", world["ca"], *extra],
                       wrap=world["lan"]["phone"].cmd([]), stderr=None)


def ask(phone, request):
    phone.send(json.dumps(request))
    line = phone.wait_line(lambda l: l.startswith(("ANSWER ", "ERROR ")))
    assert line.startswith("ANSWER "), line
    answer = json.loads(line[7:])
    return answer, base64.b64decode(answer["body_b64"])


def session_records(fake):
    return ((fake.state()["tree"] or {}).get("rooms", {}).get(ROOM, {}) or {}).get("sessions") or {}


def test_phone_reads_status_and_its_session_goes_when_it_closes(world):
    h, fake = world["harness"], world["fake"]
    assert h.wait_log(lambda l: l.startswith("[WebRTC] Firebase接続完了"), timeout=20), h.log_lines()
    assert fake.state()["tree"]["rooms"][ROOM]["presence"] == {"host": True}
    token = h.browser_token()

    phone = start_phone(world)
    try:
        ready = phone.wait_line(lambda l: l.startswith(("READY", "ERROR")), timeout=60)
        if not ready.startswith("READY"):
            print("\n".join(h.log_lines()), file=sys.stderr)
            print([(r["kind"], r["path"], r["status"]) for r in fake.state()["requests"]][:8], file=sys.stderr)
        assert ready.startswith("READY"), ready
        sid = ready.split()[1]
        answer, body = ask(phone, {"id": 7, "type": "status", "token": token})
        assert (answer["request"], answer["id"], answer["status"]) == (7, 7, 200)
        assert answer["content_type"].startswith("application/json")
        assert body == b'{"service": "folivo", "version": "2.0"}'
        refused, _ = ask(phone, {"id": 8, "type": "status", "token": "wrong"})
        assert refused["status"] == 401

        assert h.wait_log(lambda l: l.startswith(f"[WebRTC] 新セッション: {sid[:8]}  接続元: LAN 198.18."))
        assert h.wait_log(lambda l: l == f"[WebRTC] Answer送信完了: {sid[:8]}")
        assert h.wait_log(lambda l: l == f"[WebRTC] P2P接続確立: {sid[:8]}")
        assert h.wait_log(lambda l: l.startswith(f"[WebRTC] {sid[:8]}: 端末「"))

        # The phone closes its peer connection: the session ends and its record goes.
        phone.send("close")
        phone.proc.wait(timeout=20)
        wait_record_gone(fake, sid)
    finally:
        phone.kill()

    # Quit deletes the presence record with the run's token.
    h.command("hostquit", timeout=10)
    rooms = (fake.state()["tree"] or {}).get("rooms", {})
    assert "presence" not in (rooms.get(ROOM) or {})
    deletes = [r for r in fake.state()["requests"] if r["method"] == "DELETE" and r["path"].endswith("/presence")]
    assert len(deletes) == 1 and deletes[0]["status"] == 200

    lines = h.log_lines()
    tokens = list(fake.state()["tokens"])
    for line in lines:
        assert TURN_SECRET not in line and "turn-secret" not in line, line
        assert API_KEY not in line, line
        assert not any(t in line for t in tokens), line
    assert not any("ピアエラー" in l or "DCエラー" in l for l in lines), lines


def many(phone, requests):
    phone.send("many " + json.dumps(requests))
    answers = {}
    for _ in requests:
        line = phone.wait_line(lambda l: l.startswith(("ANSWER ", "ERROR ")))
        assert line.startswith("ANSWER "), line
        a = json.loads(line[7:])
        answers[a["request"]] = (a, base64.b64decode(a["body_b64"]))
    return answers


def test_pages_in_parallel_arrive_whole_and_the_session_outlives_its_channel(world):
    h, fake = world["harness"], world["fake"]
    assert h.wait_log(lambda l: l.startswith("[WebRTC] Firebase接続完了"), timeout=20), h.log_lines()
    token = h.browser_token()
    phone = start_phone(world)
    try:
        ready = phone.wait_line(lambda l: l.startswith(("READY", "ERROR")), timeout=60)
        assert ready.startswith("READY"), ready
        sid = ready.split()[1]
        books, body = ask(phone, {"id": 1, "type": "books", "token": token})
        assert books["status"] == 200, body
        listed = json.loads(body)
        bid = (listed["books"] if isinstance(listed, dict) else listed)[0]["id"]
        # Three pages of about a megabyte each, asked for together: each answer is many
        # chunks, and the chunks of different answers never mix.
        answers = many(phone, [{"id": 10 + n, "type": "page", "bid": bid, "n": n, "token": token}
                                   for n in range(3)])
        cache = world["tmp"] / "home" / ".pagora" / "cache" / "pages"
        for n in range(3):
            head, data = answers[10 + n]
            assert (head["status"], head["content_type"]) == (200, "image/jpeg"), head
            assert len(data) > 3 * 49152
            assert data == (cache / f"{bid}_{n}_1800.jpg").read_bytes()

        # The phone closes its channel only: the session stays, as the phone may open another;
        # it ends, and its record goes, when the phone closes its connection.
        phone.send("close-channel")
        phone.wait_line(lambda l: l == "OK")
        assert sid in session_records(fake)
        phone.send("close")
        phone.proc.wait(timeout=20)
        wait_record_gone(fake, sid)
    finally:
        phone.kill()
    assert not any("ピアエラー" in l or "DCエラー" in l for l in h.log_lines()), h.log_lines()


def test_refused_offer_and_stale_offer_are_deleted(world):
    h, fake = world["harness"], world["fake"]
    assert h.wait_log(lambda l: l.startswith("[WebRTC] Firebase接続完了"), timeout=20), h.log_lines()
    refused, stale = push_id(), push_id((time.time() - 120) * 1000)
    fake.call("write", path=f"rooms/{ROOM}/sessions/{refused}", value={"offer": {"sdp": "not an offer", "type": "offer"}})
    fake.call("write", path=f"rooms/{ROOM}/sessions/{stale}", value={"offer": {"sdp": "v=0", "type": "offer"}})
    assert h.wait_log(lambda l: l.startswith(f"[WebRTC] ピアエラー ({refused[:8]}): "), timeout=20), "\n".join(h.log_lines())
    assert h.wait_log(lambda l: l == f"[WebRTC] 古いセッションを破棄: {stale[:8]}")
    wait_for(lambda: session_records(fake) == {}, 10, "the session records to go", interval=0.1)
    # The stale one was never answered.
    assert not [r for r in fake.state()["requests"] if r["method"] == "PUT" and stale in (r["path"] or "")]
