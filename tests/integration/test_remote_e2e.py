"""Remote access end to end, in network namespaces: the API test server (whose start starts
remote access) and the fake realtime database in one namespace, real WebRTC phones (aiortc, and
headless Chromium for one read) in others on the same LAN. A phone's offer goes into the
database as a device writes it; the host answers through the database; the phone opens the
data channel and reads the library, every byte compared with what the same server answers
over HTTPS. Sessions end and their records go when the phone closes its connection (also when
the delete is refused once), and give back the threads and memory they took; a phone that
closes its channel and opens another keeps its session; a refused token is renewed.

Records no session reader should choke on (nested hundreds of thousands of levels deep, a
sessions node past 8 MiB) leave the program serving the next phone, and the program works
behind an HTTPS proxy.

A phone that closes its side at once, and stale offers, are also in test_remote_peer.py; the
phone that vanishes without a word is in test_remote_e2e_killed.py (it takes about a minute,
so CTest runs it beside the others)."""
import hashlib
import json
import shutil
import threading
import time

import pytest

import netns
from remote_rig import API_KEY, RemoteRig, push_id
from support.books import make_mixed_library
from support.process import rss_kib, thread_count
from support.waiting import wait_for

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root (CAP_NET_ADMIN) to make network namespaces")

PAGES = 8
BROWSER_LABEL = "端末「PC ブラウザ（ローカル）」(browser-) として認証成功"


@pytest.fixture(scope="module")
def rig(tmp_path_factory, bin_dir):
    work = tmp_path_factory.mktemp("remote")
    lib = make_mixed_library(work / "lib", pages=PAGES)
    with RemoteRig(work, bin_dir, lib, phones=["phone", "phone2", "chrome"]) as r:
        yield r
        # No id token, API key or device token in anything the server logged.
        secrets = [API_KEY, r.token, *r.db("state")["tokens"]]
        for line in r.logs():
            for s in secrets:
                assert s not in line, line


@pytest.fixture(autouse=True)
def phones_closed(rig):
    yield
    for p in rig.peers:
        p.close()
    rig.peers.clear()


def library(rig):
    """[(book id, title, page count)] as the server's HTTPS tells it."""
    status, _, body = rig.https("/api/books")
    assert status == 200
    out = []
    for b in json.loads(body):
        status, _, info = rig.https(f"/api/books/{b['id']}/info")
        assert status == 200
        out.append((b["id"], b["title"], json.loads(info)["count"]))
    return out


def whole_library_requests(rig, books):
    tok = rig.token
    reqs = [{"id": 1, "type": "status", "token": tok}, {"id": 2, "type": "books", "token": tok}]
    for i, (bid, _, count) in enumerate(books):
        reqs.append({"id": 10 + i, "type": "book_info", "bid": bid, "token": tok})
        reqs.append({"id": 100 + i, "type": "cover", "bid": bid, "token": tok})
        reqs += [{"id": 1000 * (i + 1) + n, "type": "page", "bid": bid, "n": n, "token": tok} for n in range(count)]
    return reqs


def https_body(rig, req):
    """What the server's HTTPS answers for the same book, cover or page."""
    path = {"cover": "/api/books/{bid}/cover", "page": "/api/books/{bid}/pages/{n}"}[req["type"]]
    status, headers, body = rig.https(path.format(**req))
    assert status == 200 and headers["content-type"] == "image/jpeg", (req, status)
    return body


def test_phone_reads_the_whole_library_as_https_serves_it(rig, tmp_path):
    books = library(rig)
    assert sorted(b[1] for b in books) == ["Remote Book", "Second Volume"]
    phone = rig.phone()
    sid = rig.connect(phone)
    rig.wait_log(f"[WebRTC] Answer送信完了: {sid[:8]}")
    rig.wait_log(f"[WebRTC] P2P接続確立: {sid[:8]}")

    reqs = whole_library_requests(rig, books)
    got = phone.read(reqs, out=tmp_path, timeout=60)
    frames = {f["id"]: f for f in got["frames"]}
    body = lambda rid: (tmp_path / f"{rid}.bin").read_bytes()
    assert all(f["status"] == 200 for f in frames.values()), [f for f in frames.values() if f["status"] != 200]
    # Several answers were bigger than one chunk, so frames were joined from pieces.
    assert got["messages"] > len(reqs)

    assert frames[1]["content_type"] == "application/json"
    assert body(1) == b'{"service": "folivo", "version": "2.0"}'
    listed = json.loads(body(2))
    assert [b["title"] for b in listed] == sorted(b[1] for b in books)
    assert {(b["id"], b["title"]) for b in listed} == {(b[0], b[1]) for b in books}
    for i, (bid, title, count) in enumerate(books):
        assert json.loads(body(10 + i)) == {"id": bid, "title": title, "count": count}
    for req in reqs:
        if req["type"] in ("cover", "page"):
            assert frames[req["id"]]["content_type"] == "image/jpeg"
            assert body(req["id"]) == https_body(rig, req), req
    # Once per channel, after its first answer: which device reads.
    rig.wait_log(f"[WebRTC] {sid[:8]}: {BROWSER_LABEL}")

    # Refusals travel in frames on the same channel; the channel stays usable.
    bad = phone.read([{"id": 7, "type": "page", "bid": books[0][0], "n": 0},
                      {"id": 8, "type": "book_info", "bid": "000000000000", "token": rig.token},
                      {"id": 9, "type": "page", "bid": books[0][0], "n": 99, "token": rig.token}], out=tmp_path)
    assert [(f["id"], f["status"]) for f in bad["frames"]] == [(7, 401), (8, 404), (9, 404)]
    assert body(7) == b'{"error": "unauthorized"}'
    assert body(8) == b'"not found"'
    assert body(9) == b'{"error": "page 99 out of range"}'
    assert phone.read([{"id": 3, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200
    assert rig.session(sid)["answer"]


def test_a_phone_that_takes_its_answer_late_connects_and_is_served(rig):
    """A phone on a slow network reads the host's answer 10 s after it was written, long after
    the host's stack has called the connection "failed" for want of the phone's checks: the
    host waits for its channel as long as it may (30 s), and serves it."""
    phone = rig.phone()
    sid = rig.write_offer(phone.offer())
    answer = rig.answer_of(sid)
    time.sleep(10)
    phone.answer(answer, timeout=20)
    assert status_of(phone, rig) == 200
    assert rig.session(sid) is not None
    assert not [line for line in rig.logs() if sid[:8] in line and ("タイムアウト" in line or "エラー" in line)]


def test_a_refused_answer_write_renews_the_token_once(rig):
    signups = len(rig.requests("SIGNUP"))
    phone = rig.phone()
    sdp = phone.offer()
    sid = push_id()
    rig.db("fail", method="PUT", status=401, times=1, path=f"rooms/{rig.room}/sessions/{sid}")
    rig.write_offer(sdp, sid=sid)
    phone.answer(rig.answer_of(sid))
    rig.wait_log("[WebRTC] トークンを再認証しました")
    assert len(rig.requests("SIGNUP")) == signups + 1
    puts = [r for r in rig.requests("PUT") if r["path"] == f"rooms/{rig.room}/sessions/{sid}/answer"]
    assert [r["status"] for r in puts] == [401, 200]
    assert puts[0]["auth"] != puts[1]["auth"]
    assert phone.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200


def test_a_refused_delete_at_the_end_renews_the_token_and_the_record_goes(rig):
    # Records are deleted together, by one request that sets them to null: the sessions of the
    # tests before are gone first, so that the refusal meets this one's.
    wait_for(lambda: not rig.room_node().get("sessions"), 60, "the earlier sessions to end", interval=0.5)
    phone = rig.phone()
    sid = rig.connect(phone)
    signups = len(rig.requests("SIGNUP"))
    rig.db("fail", method="PATCH", status=401, times=1, path=f"rooms/{rig.room}/sessions")
    phone.call("close")
    rig.wait_gone(sid, 12)
    deletes = [r for r in rig.requests("PATCH") if r["path"] == f"rooms/{rig.room}/sessions"
               and sid in json.loads(r["body"])]
    assert [(r["status"], json.loads(r["body"])) for r in deletes] == [(401, {sid: None}), (200, {sid: None})]
    assert len(rig.requests("SIGNUP")) == signups + 1


def test_tokens_expiring_mid_session_are_renewed_and_the_session_still_ends_cleanly(rig):
    phone = rig.phone()
    sid = rig.connect(phone)
    stale = rig.db("state")["tokens"]
    # Every token the service gave is expired; the open stream is revoked.
    rig.db("expire")
    wait_for(lambda: any(r["kind"] == "STREAM" and r["status"] == 200 and r["auth"] not in stale
                         for r in rig.requests()), 20, "a stream opened with a renewed token")
    # The channel does not depend on the database: it goes on serving.
    assert phone.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200
    # A new phone is served through the renewed stream; the old one's record goes with a
    # renewed token when it closes.
    other = rig.phone("phone2")
    rig.connect(other)
    phone.call("close")
    rig.wait_gone(sid, 12)


def test_two_phones_read_at_once(rig):
    books = library(rig)
    bid, _, count = next(b for b in books if b[1] == "Remote Book")
    a, b = rig.phone("phone"), rig.phone("phone2")
    offers = [a.offer(), b.offer()]
    sids = [rig.write_offer(o) for o in offers]
    for phone, sid in zip((a, b), sids):
        phone.answer(rig.answer_of(sid))
    reqs = [{"id": n + 1, "type": "page", "bid": bid, "n": n, "token": rig.token} for n in range(count)]
    results = {}

    def read(name, phone):
        try:
            results[name] = phone.read(reqs, timeout=60)
        except Exception as e:  # reported below
            results[name] = e

    threads = [threading.Thread(target=read, args=(n, p)) for n, p in (("a", a), ("b", b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=90)
    for name in ("a", "b"):
        assert not isinstance(results.get(name), Exception), results.get(name)
    want = [hashlib.sha256(https_body(rig, r)).hexdigest() for r in reqs]
    for name in ("a", "b"):
        assert [f["sha256"] for f in results[name]["frames"]] == want
    assert all(rig.session(s)["answer"] for s in sids)
    a.call("close")
    b.call("close")
    for sid in sids:
        rig.wait_gone(sid, 12)


def test_a_phone_that_closes_its_only_channel_and_opens_another_keeps_its_session(rig):
    """A phone opens a view again: it closes its only channel and opens a new one on the same
    connection, three times. The session goes on and every new channel is answered; closing
    the connection still ends the session at once."""
    phone = rig.phone()
    sid = rig.connect(phone)
    assert status_of(phone, rig) == 200
    for n in range(3):
        channel = phone.call("reopen")["channel"]
        got = phone.read([{"id": 10 + n, "type": "status", "token": rig.token}], channel=channel, timeout=10)
        assert got["frames"][0]["status"] == 200
        assert rig.session(sid)["answer"]
    wait_for(lambda: rig.logs().count(f"[WebRTC] P2P接続確立: {sid[:8]}") == 4, 10, "a line for each channel")
    phone.call("close")
    rig.wait_gone(sid, 12)
    assert not [line for line in rig.logs() if sid[:8] in line and ("エラー" in line or "切断" in line)]


@pytest.mark.parametrize("channels", [1, 12])
def test_a_phone_asking_for_everything_at_once_is_served_in_bounded_memory(rig, channels):
    """Hundreds of page requests sent at once are all answered, while the server holds only a
    few answers at a time (the rest wait as requests, not as answers). A phone that opens a
    dozen channels and spreads its requests over them gets no more: the server counts per
    session, and closes the channels beyond its most."""
    books = library(rig)
    bid, _, count = next(b for b in books if b[1] == "Remote Book")
    rounds = 30
    reqs = [{"id": r * 100 + n + 1, "type": "page", "bid": bid, "n": n, "token": rig.token}
            for r in range(rounds) for n in range(count)]
    want = {n: hashlib.sha256(https_body(rig, {"type": "page", "bid": bid, "n": n})).hexdigest()
            for n in range(count)}
    answer_mib = sum(len(https_body(rig, {"type": "page", "bid": bid, "n": n})) for n in range(count)) * rounds / 2**20
    phone = rig.phone()
    sid = rig.write_offer(phone.offer(channels=channels))
    phone.answer(rig.answer_of(sid))
    if channels > 1:
        wait_for(lambda: phone.call("channels")["open"] == 8, 15, "the channels beyond eight to be closed")
        rig.wait_log(f"[WebRTC] DCエラー: {sid[:8]}: channels refused (more than 8 open, or opened too fast): ")
    pid = rig.harness.proc.pid
    assert phone.read([{"id": 1, "type": "page", "bid": bid, "n": 0, "token": rig.token}])["frames"][0]["status"] == 200
    before = rss_kib(pid) / 1024
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            peak[0] = max(peak[0], rss_kib(pid) / 1024)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        got = phone.read(reqs, timeout=120, spread=channels > 1)
    finally:
        done.set()
        watcher.join(timeout=5)
    frames = got["frames"]
    assert sorted(f["id"] for f in frames) == sorted(r["id"] for r in reqs)
    assert all(f["status"] == 200 and f["sha256"] == want[(f["id"] - 1) % 100] for f in frames)
    # All the answers together are far larger than what the server may hold meanwhile.
    assert answer_mib > 80, answer_mib
    assert peak[0] - before < 48, (before, peak[0], answer_mib)


def test_a_burst_of_tiny_messages_costs_a_few_log_lines_and_the_channel_still_serves(rig):
    phone = rig.phone()
    sid = rig.connect(phone)
    assert phone.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200
    logged = len(rig.logs())
    phone.call("flood", count=20000, size=1, timeout=120)
    # Asked again while the burst is still being taken (a request then may be dropped too).
    got = phone.call("ask", req={"type": "status", "token": rig.token}, tries=20, wait=3.0, timeout=90)
    assert got["status"] == 200, got
    lines = rig.logs()[logged:]
    dropped = [line for line in lines if "too many requests waiting" in line]
    assert len(dropped) <= 5, dropped
    assert len(lines) < 20, lines
    phone.call("close")
    rig.wait_gone(sid, 12)


def test_a_failed_answer_write_ends_the_session_and_its_record_goes(rig):
    phone = rig.phone()
    sdp = phone.offer()
    sid = push_id()
    rig.db("fail", method="PUT", status=500, times=1, path=f"rooms/{rig.room}/sessions/{sid}")
    rig.write_offer(sdp, sid=sid)
    rig.wait_log(f"[WebRTC] Answer送信失敗: {sid[:8]}")
    rig.wait_gone(sid, 12)
    assert not any(f"Answer送信完了: {sid[:8]}" in line for line in rig.logs())


def status_of(phone, rig):
    return phone.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"]


def held_elements(rig):
    """The program's WebRTC elements not yet finalized (each holds two threads until then)."""
    return int(rig.harness.command("pipelines").split()[2])


def phones_in_turn(rig, count):
    """`count` phones one after another, each connecting, reading the status and closing its
    connection, with an offer the WebRTC stack refuses after each. (Each phone's process
    starts while the one before is served.)"""
    phone = rig.phone()
    for i in range(count):
        sdp = phone.offer()
        following = rig.phone() if i + 1 < count else None
        sid = rig.write_offer(sdp)
        phone.answer(rig.answer_of(sid))
        assert status_of(phone, rig) == 200
        phone.call("close")
        rig.wait_gone(sid, 12)
        phone.close()
        rig.peers.remove(phone)
        rig.wait_gone(rig.write_offer("v=0 not an offer"), 12)
        phone = following


def test_ended_sessions_give_back_their_threads_and_memory(rig):
    """Phones come and go all day and the program runs for weeks: every session's end (here the
    phone closes its connection, or its offer is refused) gives back what it built, the WebRTC
    element and its ICE agent with their threads, and the memory they took. The baseline is
    taken after the first sessions, which make what the program keeps for good. (Strangers
    that end at their deadline or give their place up are in test_remote_strangers.py, a phone
    that vanishes and one that never opens its channel in test_remote_e2e_killed.py.)"""
    pid = rig.harness.proc.pid
    wait_for(lambda: not rig.room_node().get("sessions"), 60, "the earlier sessions to end", interval=0.5)
    phones_in_turn(rig, 2)
    wait_for(lambda: held_elements(rig) == 0, 20, "the first sessions' elements to go")
    threads, rss = thread_count(pid), rss_kib(pid)

    phones_in_turn(rig, 10)
    wait_for(lambda: held_elements(rig) == 0, 20, "every session's element to go")
    wait_for(lambda: thread_count(pid) <= threads, 20, f"the threads to come back to {threads}")
    # Each session took about 0.8 MiB for good before; what stays now is the allocators'.
    grown = (rss_kib(pid) - rss) / 1024
    assert grown < 5, (rss / 1024, grown)


def test_deeply_nested_records_leave_the_program_serving_the_next_phone(rig):
    """A record nested 300,000 levels deep, fresh (left alone) and stale (deleted)."""
    deep = "[" * 300000 + "]" * 300000
    fresh, stale = push_id(), push_id(time.time() * 1000 - 120000)
    sessions = f"rooms/{rig.room}/sessions"
    rig.db("write_raw", path=f"{sessions}/{fresh}/offer", text='{"sdp": ' + deep + ', "type": "offer"}')
    rig.db("write_raw", path=f"{sessions}/{stale}", text='{"offer": {"sdp": ' + deep + "}}")
    rig.wait_log(f"[WebRTC] 大きすぎるか深すぎるセッションを無視: {fresh[:8]}")
    rig.wait_log(f"[WebRTC] 古いセッションを破棄: {stale[:8]}")
    rig.wait_gone(stale, 12)
    phone = rig.phone()
    rig.connect(phone)
    assert status_of(phone, rig) == 200
    assert rig.harness.proc.poll() is None
    assert rig.session(fresh)  # a fresh record is not ours to delete
    rig.db("write", path=f"{sessions}/{fresh}", value=None)


def test_a_sessions_node_past_8_mib_of_stale_records_is_cleared_and_the_next_phone_served(rig):
    old = time.time() * 1000 - 120000
    stale = {push_id(old + i): {"offer": {"sdp": "v=0 " + "x" * (256 * 1024), "type": "offer"}} for i in range(40)}
    seen = len(rig.logs())
    # Written without events, then the stream is closed: the next stream's first event
    # carries them all, 10 MiB on one line.
    rig.db("write", method="patch", path=f"rooms/{rig.room}/sessions", value=stale, quiet=True)
    rig.db("close")
    phone = rig.phone()
    rig.connect(phone)
    assert status_of(phone, rig) == 200
    sessions = rig.room_node().get("sessions") or {}
    assert not set(stale) & set(sessions)
    lines = rig.logs()[seen:]
    # One line names the first, the others are summed ("N件") once their interval is over.
    wait_for(lambda: sum(told(line) for line in rig.logs()[seen:]) == len(stale), 15, "the stale lines")
    assert len([line for line in rig.logs()[seen:] if "古いセッションを破棄" in line]) <= 3
    assert not any(line.startswith("[WebRTC] シグナリングエラー") for line in lines), lines


def told(line):
    """How many stale records a line tells of."""
    head = "[WebRTC] 古いセッションを破棄: "
    if not line.startswith(head):
        return 0
    rest = line[len(head):]
    return int(rest[:-1]) if rest.endswith("件") and rest[:-1].isdigit() else 1


def test_the_program_works_behind_an_https_proxy(tmp_path, bin_dir):
    lib = make_mixed_library(tmp_path / "lib", pages=1)
    with RemoteRig(tmp_path, bin_dir, lib, phones=["phone"], proxy=True) as r:
        phone = r.phone()
        r.connect(phone)
        assert status_of(phone, r) == 200
        target = r.fake.url.split("//", 1)[1]
        # Sign-up, presence, the stream and the answer, each through a tunnel of the proxy.
        assert r.proxy.connects.count(target) >= 4, r.proxy.connects
        assert not any("Firebase HTTP" in line or "通信エラー" in line for line in r.logs()), r.logs()


@pytest.mark.skipif(not shutil.which("chromium") or not shutil.which("chromedriver"),
                    reason="needs chromium and chromium-driver")
def test_chromium_as_the_phone(rig):
    import base64
    books = library(rig)
    bid, _, count = next(b for b in books if b[1] == "Remote Book")
    browser = rig.browser("chrome")
    sid = rig.connect_browser(browser)
    reqs = [{"id": 1, "type": "status", "token": rig.token}, {"id": 2, "type": "cover", "bid": bid, "token": rig.token}]
    reqs += [{"id": 10 + n, "type": "page", "bid": bid, "n": n, "token": rig.token} for n in range(count)]
    got = browser.call("read", reqs, 60000, True, timeout=60)
    frames = {f["id"]: f for f in got["frames"]}
    assert base64.b64decode(frames[1]["body"]) == b'{"service": "folivo", "version": "2.0"}'
    for req in reqs[1:]:
        assert frames[req["id"]]["status"] == 200
        assert base64.b64decode(frames[req["id"]]["body"]) == https_body(rig, req), req
    browser.call("closeAll")
    rig.wait_gone(sid, 12)
