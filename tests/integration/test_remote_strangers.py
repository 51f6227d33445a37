"""Strangers in the room, end to end in network namespaces: peers that know the room id (so
they can write offers and connect) but hold no device token, beside a phone of the owner's.

Idle strangers holding every session place give way to the phone's offer and end by
themselves once their time to prove themselves is over (also one that closed its channel); a stranger sending request-sized
messages of thousands of members, offering again whenever its session ends, is served at a
stranger's pace while the phone reads; a stranger that opens and closes channels over and
over leaves the program's memory and log as they were; a database write of many offers builds
only the sessions that keep a place.

What the defences must let through: a phone that keeps its first channel idle and asks on
another is answered there and stays, and a phone that opens a channel per request, far more
often than a stranger may, is served throughout."""
import concurrent.futures
import statistics
import threading
import time

import pytest

import netns
from remote_rig import RemoteRig, push_id
from support.books import make_mixed_library
from support.hostile import many_members
from support.process import rss_kib
from support.waiting import wait_for

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root (CAP_NET_ADMIN) to make network namespaces")

PLACES = 8
PROVE_SECONDS = 20


@pytest.fixture(scope="module")
def rig(tmp_path_factory, bin_dir):
    work = tmp_path_factory.mktemp("strangers")
    lib = make_mixed_library(work / "lib", pages=4)
    # Few places, so that a handful of strangers hold them all.
    with RemoteRig(work, bin_dir, lib, phones=["phone", "stranger"], server_args=["--session-places", str(PLACES)]) as r:
        yield r


@pytest.fixture(autouse=True)
def peers_closed(rig):
    yield
    for p in rig.peers:
        p.close()
    rig.peers.clear()


def status(rig, phone, tries=3):
    return phone.call("ask", req={"type": "status", "token": rig.token}, tries=tries, wait=3.0, timeout=15)


def test_idle_strangers_give_their_places_to_a_phone_and_end_by_themselves(rig):
    strangers = [rig.phone("stranger") for _ in range(PLACES)]
    offers = [p.offer() for p in strangers]
    sids = [rig.write_offer(o) for o in offers]
    answers = [rig.answer_of(s) for s in sids]
    # All eight connect (a channel each) and say nothing; one closes its channel, which ends
    # neither its session nor its time to prove itself.
    with concurrent.futures.ThreadPoolExecutor(PLACES) as pool:
        list(pool.map(lambda pa: pa[0].answer(pa[1]), zip(strangers, answers)))
    connected = time.monotonic()
    strangers[-1].call("close_channel")

    phone = rig.phone("phone")
    sid = rig.write_offer(phone.offer())
    phone.answer(rig.answer_of(sid, timeout=15))
    assert status(rig, phone)["status"] == 200
    # Served while the strangers still hold their places: the oldest gave its own up.
    assert time.monotonic() - connected < PROVE_SECONDS
    rig.wait_log(f"[WebRTC] 未承認のセッションを切断 (新しいセッションのため): {sids[0][:8]}")
    rig.wait_gone(sids[0], 15)

    # The others end once their time is over, their records deleted; the phone stays.
    for s in sids[1:]:
        rig.wait_gone(s, PROVE_SECONDS + 20)
    ended = [line for line in rig.logs() if "未承認のセッションを切断 (承認済み端末からの要求なし)" in line]
    assert sorted(line.rsplit(" ", 1)[-1] for line in ended) == sorted(s[:8] for s in sids[1:]), ended
    assert rig.session(sid) is not None
    assert status(rig, phone)["status"] == 200
    # The displaced stranger and those past their time gave back their WebRTC elements (and
    # their threads); the phone's stays.
    wait_for(lambda: rig.harness.command("pipelines").split()[2] == "1", 20, "the strangers' elements to go")


class Attacker:
    """A stranger that streams `text` as fast as its channel takes it and, whenever the host
    ends its session, offers again, on a thread of its own until stopped."""

    def __init__(self, rig, member, text):
        self.rig, self.member, self.text = rig, member, text
        self.sessions, self.sent, self.answers, self.failures = [], 0, 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=60)

    def _run(self):
        while not self._stop.is_set():
            p = self.rig.phone(self.member)
            try:
                self.sessions.append(self.rig.connect(p))
                p.call("stream", text=self.text, seconds=30)
                # Until the host ends the session (the phone then sees its channel closed).
                deadline = time.monotonic() + 30
                while not self._stop.is_set() and time.monotonic() < deadline:
                    if p.call("state")["channel"] != "open":
                        break
                    time.sleep(0.1)
                got = p.call("stream_stop")
                self.sent += got["sent"]
                self.answers += got["answers"]
            except AssertionError as e:
                if not self._stop.is_set():
                    self.failures.append(str(e).splitlines()[0])
            finally:
                p.close()
                self.rig.peers.remove(p)


def test_a_stranger_sending_many_member_messages_is_served_at_a_strangers_pace(rig):
    phone = rig.phone("phone")
    rig.connect(phone)
    ask = [{"id": 1, "type": "status", "token": rig.token}]
    alone = [phone.read(ask)["seconds"] for _ in range(10)]

    text = many_members()
    assert text.count(":") > 6000 and len(text) <= 65000
    attacked = []
    with Attacker(rig, "stranger", text) as stranger:
        # The phone reads all the while the stranger streams, is ended and offers again.
        wait_for(lambda: stranger.sessions, 60, "the stranger's first session", interval=0.1)
        deadline = time.monotonic() + 120
        while (len(attacked) < 20 or len(stranger.sessions) < 3) and time.monotonic() < deadline:
            attacked.append(phone.read(ask)["seconds"])
            time.sleep(0.1)
    assert len(stranger.sessions) >= 3 and not stranger.failures, (stranger.sessions, stranger.failures)
    # Each of its sessions ended once past a phone's opening burst; the few messages read
    # before were answered at a stranger's pace (401: it holds no token).
    assert stranger.sent > stranger.answers, (stranger.sent, stranger.answers)
    logs = rig.logs()
    ended = [s for s in stranger.sessions
             if any(f"DCエラー: {s[:8]}: " in line and "before an approved request" in line for line in logs)]
    assert len(ended) >= len(stranger.sessions) - 1, (stranger.sessions, ended)
    # A generous bound: the phone's answers do not wait behind the stranger's messages.
    assert statistics.median(attacked) < max(0.5, 5 * statistics.median(alone)), (alone, attacked)
    for s in stranger.sessions:
        lines = [line for line in rig.logs() if s[:8] in line]
        assert len(lines) < 20, lines


def test_a_stranger_opening_and_closing_channels_ends_its_session_within_bounded_memory_and_log(rig):
    """The stack keeps something of every channel a device opens until the connection goes:
    openings beyond a second apart are refused, and past the most a stranger may open, its
    session ends (its record deleted) and what it held goes with it. The stranger opens them
    as fast as the host answers, each on a stream id of its own; the test goes by what the
    host saw."""
    stranger = rig.phone("stranger")
    sid = rig.connect(stranger)
    pid = rig.harness.proc.pid
    before = rss_kib(pid) / 1024
    lines_before = len(rig.logs())
    got = stranger.call("churn", count=300, batch=8, wait=10, timeout=120)
    rig.wait_log(f"[WebRTC] DCエラー: {sid[:8]}: more than 64 channels opened; session closed", timeout=30)
    rig.wait_gone(sid, 15)
    grown = rss_kib(pid) / 1024 - before
    assert grown < 15, (before, grown, got)
    lines = [line for line in rig.logs()[lines_before:] if sid[:8] in line]
    assert len(lines) < 20, lines
    # A phone of the owner's is served.
    phone = rig.phone("phone")
    rig.connect(phone)
    assert status(rig, phone)["status"] == 200


def test_a_phone_asking_on_its_second_channel_then_on_a_channel_per_request_is_served_throughout(rig):
    """A phone may keep its first channel for something else and ask on another: it is
    answered there at once, and that request proves it. It then opens a channel per request
    (say one per book), paced as the host allows (one a second, a few at once), far past the
    64 channels a stranger may open in all: every request is answered, and the session stays
    long past its time to prove itself."""
    phone = rig.phone("phone")
    sid = rig.write_offer(phone.offer(channels=2))
    phone.answer(rig.answer_of(sid))
    wait_for(lambda: phone.call("channels")["open"] == 2, 15, "the phone's second channel to open", interval=0.1)
    req = {"type": "status", "token": rig.token}
    got = phone.read([{"id": 1, **req}], channel=1, timeout=10)
    assert got["frames"][0]["status"] == 200
    churn = phone.call("churn_ask", count=66, req=req, every=1.0, burst=12, gap=0.3, timeout=240)
    assert churn["failed"] is None and churn["answered"] == 66, churn
    assert set(churn["statuses"]) == {200}, churn
    assert rig.session(sid) is not None
    for channel in (1, 0):
        assert phone.read([{"id": 2 + channel, **req}], channel=channel)["frames"][0]["status"] == 200
    ended = [line for line in rig.logs() if sid[:8] in line and ("未承認" in line or "session closed" in line)]
    assert not ended, ended


def test_a_database_write_of_many_offers_builds_only_the_sessions_that_keep_a_place(rig):
    """Two hundred offers in one write (anyone in the room can write them): each newer one
    takes the place of an older one, which is never built once it has given its place up;
    the lines about them are summed."""
    # Every place free: the sessions of the tests before have ended.
    wait_for(lambda: not rig.room_node().get("sessions"), 90, "the earlier sessions to end", interval=0.5)
    sdp = rig.phone("stranger").offer()
    started = int(rig.harness.command("pipelines").split()[0])
    lines_before = len(rig.logs())
    sids = [push_id() for _ in range(200)]
    rig.db("write", method="patch", path=f"rooms/{rig.room}/sessions",
           value={s: {"offer": {"sdp": sdp, "type": "offer"}} for s in sids})
    # The newest keep their places and are answered; every other record goes.
    kept = sids[-PLACES:]
    for s in kept:
        rig.answer_of(s, timeout=60)
    wait_for(lambda: set(rig.room_node().get("sessions") or {}) <= set(kept), 60, "the displaced records to go",
             interval=0.5)
    built = int(rig.harness.command("pipelines").split()[0]) - started
    # The eight that keep a place only, however many rounds the host's loop takes to read
    # the write (a busy machine): the builds wait for its last offer.
    assert built == PLACES, built
    lines = rig.logs()[lines_before:]
    displaced = [line for line in lines if "未承認のセッションを切断 (新しいセッションのため)" in line]
    assert 1 <= len(displaced) <= 3, displaced
    assert not [line for line in lines if "ピアエラー" in line], lines
