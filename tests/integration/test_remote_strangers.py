"""Strangers in the room, end to end in network namespaces: peers that know the room id (so
they can write offers and connect) but hold no device token, beside a phone of the owner's.

Idle strangers holding every session place give way to the phone's offer and end by
themselves once their time to prove themselves is over; a stranger sending request-sized
messages of thousands of members is served at a stranger's pace while the phone reads; a
device that opens and closes channels over and over leaves the program's memory and log as
they were."""
import concurrent.futures
import statistics
import time

import pytest

import netns
from remote_rig import RemoteRig
from support.books import make_mixed_library
from support.hostile import many_members
from support.process import rss_kib

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root (CAP_NET_ADMIN) to make network namespaces")

PLACES = 8
PROVE_SECONDS = 20


@pytest.fixture(scope="module")
def rig(tmp_path_factory, bin_dir):
    work = tmp_path_factory.mktemp("strangers")
    lib = make_mixed_library(work / "lib", pages=4)
    with RemoteRig(work, bin_dir, lib, phones=["phone", "stranger"]) as r:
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
    # All eight connect (a channel each) and say nothing.
    with concurrent.futures.ThreadPoolExecutor(PLACES) as pool:
        list(pool.map(lambda pa: pa[0].answer(pa[1]), zip(strangers, answers)))
    connected = time.monotonic()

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


def test_a_stranger_sending_many_member_messages_is_served_at_a_strangers_pace(rig):
    phone = rig.phone("phone")
    rig.connect(phone)
    ask = [{"id": 1, "type": "status", "token": rig.token}]
    alone = [phone.read(ask)["seconds"] for _ in range(10)]

    stranger = rig.phone("stranger")
    ssid = rig.connect(stranger)
    text = many_members()
    assert text.count(":") > 6000 and len(text) <= 65000
    stranger.call("stream", text=text, seconds=12)
    started = time.monotonic()
    time.sleep(1)
    attacked = [phone.read(ask)["seconds"] for _ in range(20)]
    got = stranger.call("stream_stop")
    elapsed = time.monotonic() - started
    # Its messages were read at a stranger's rate (a burst, then 20 a second), whatever it sent.
    assert got["sent"] > got["answers"], got
    assert got["answers"] <= 300 + 20 * elapsed + 20, (got, elapsed)
    # A generous bound: the phone's answers do not wait behind the stranger's messages.
    assert statistics.median(attacked) < max(0.5, 5 * statistics.median(alone)), (alone, attacked)
    lines = [line for line in rig.logs() if ssid[:8] in line]
    assert len(lines) < 20, lines


def test_a_device_opening_and_closing_channels_ends_its_session_within_bounded_memory_and_log(rig):
    """The stack keeps something of every channel a device opens until the connection goes:
    openings beyond a second apart are refused, and past the most a session may open, the
    session ends (its record deleted) and what it held goes with it."""
    phone = rig.phone("phone")
    sid = rig.connect(phone)
    assert status(rig, phone)["status"] == 200  # an approved device's session
    pid = rig.harness.proc.pid
    before = rss_kib(pid) / 1024
    lines_before = len(rig.logs())
    got = phone.call("churn", count=300, wait=0.25, timeout=60)
    rig.wait_log(f"[WebRTC] DCエラー: {sid[:8]}: more than 64 channels opened; session closed")
    rig.wait_gone(sid, 15)
    grown = rss_kib(pid) / 1024 - before
    assert grown < 15, (before, grown, got)
    lines = [line for line in rig.logs()[lines_before:] if sid[:8] in line]
    assert len(lines) < 20, lines
    # A new session of the same device is served.
    again = rig.phone("phone")
    rig.connect(again)
    assert status(rig, again)["status"] == 200
