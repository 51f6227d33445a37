"""Floods of offers in the room, end to end in network namespaces, with a database that takes
its time over every write as the hosted one does: anyone who was once on the owner's LAN knows
the room and can write offers. Beside each flood, a phone of the owner's must be served, and
the program's threads and memory must stay bounded and come back.

A party writing 8 offers a second that never connect, while the phone reads its answer 2
seconds after it was written; one write of 400 stale records before the phone's offer; writes
of 500 offers at a time while the database answers each deletion in 0.2 s."""
import time

import pytest

import netns
from offer_flood import OfferFlood, Sampler, late_phone
from remote_rig import RemoteRig, push_id
from support.books import make_mixed_library
from support.process import rss_kib, thread_count
from support.waiting import wait_for

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root (CAP_NET_ADMIN) to make network namespaces")

# Each write of the database is answered after this long (a distant database's round trip).
LATENCY = 0.2
# Sessions the program serves at once.
PLACES = 64


@pytest.fixture(scope="module")
def rig(tmp_path_factory, bin_dir):
    work = tmp_path_factory.mktemp("floods")
    lib = make_mixed_library(work / "lib", pages=2)
    with RemoteRig(work, bin_dir, lib, phones=["phone", "party"]) as r:
        r.db("count", on=True)  # thousands of requests: counted, not kept
        for method in ("PUT", "PATCH", "DELETE"):
            r.db("latency", method=method, seconds=LATENCY)
        # The first session of a process loads the stack's plugins: once, before any figure.
        phone = r.phone("phone")
        sid = r.connect(phone)
        assert status(r, phone) == 200
        phone.close()
        r.peers.clear()
        r.wait_gone(sid, 90)
        yield r


@pytest.fixture(autouse=True)
def peers_closed(rig):
    yield
    for p in rig.peers:
        p.close()
    rig.peers.clear()


def status(rig, phone):
    return phone.call("ask", req={"type": "status", "token": rig.token}, tries=3, wait=3.0, timeout=15)["status"]


def stack_left(rig):
    """WebRTC pipelines running and elements not yet released."""
    _, live, elements = rig.harness.command("pipelines").split()[:3]
    return int(live) + int(elements)


def settled(rig, timeout=90):
    """Waits until no session is left (every pipeline stopped and its element released, no
    record in the room); gives the program's (threads, RSS KiB) then."""
    pid = rig.harness.proc.pid
    wait_for(lambda: stack_left(rig) == 0 and not rig.value(f"rooms/{rig.room}/sessions"), timeout,
             "every session to end and its record to go", interval=0.5)
    # The stack's last threads end a moment after their element.
    time.sleep(1)
    return thread_count(pid), rss_kib(pid)


def replayed_offer(rig):
    """A real offer of the party's, for it to write again and again; its peer is gone."""
    party = rig.phone("party")
    sdp = party.offer()
    party.close()
    rig.peers.clear()
    return sdp


def test_a_phone_reading_its_answer_late_is_served_while_8_offers_a_second_never_connect(rig):
    """Each offer takes a place; when places run out the one that has waited longest without
    connecting gives way, so the phone keeps its place while it reads its answer late and
    connects, and once connected it is never displaced. Every session of the flood ends, and
    what they held goes with them."""
    pid = rig.harness.proc.pid
    idle_threads, idle_kib = settled(rig)
    sdp = replayed_offer(rig)
    lines_before = len(rig.logs())
    with Sampler(pid) as sampler, OfferFlood(rig, sdp, rate=8, seconds=90) as flood:
        # Every place is held by the flood before the phone offers.
        wait_for(lambda: len(flood.written) >= PLACES + 8, 30, "the flood to fill the places", interval=0.2)
        got = late_phone(rig, "phone", late=2.0, budget=60, status={"type": "status", "token": rig.token})
        assert flood.running()
        phone, sid = got["phone"], got["sid"]
        # Connected, it stays while the flood goes on.
        time.sleep(5)
        assert status(rig, phone) == 200
        assert rig.session(sid) is not None
        flood.stop()
        during_threads = sampler.peak_threads
    assert not flood.failures, flood.failures[:3]
    peak_mb = (sampler.peak_kib - idle_kib) / 1024
    print(f"phone served in {got['seconds']:.1f} s ({got['offers']} offers) beside {len(flood.written)} "
          f"offers; threads {idle_threads} idle, peak {sampler.peak_threads}; memory +{peak_mb:.0f} MiB at peak")
    assert peak_mb < 150, peak_mb
    assert during_threads < idle_threads + 8 * PLACES, during_threads
    lines = rig.logs()[lines_before:]
    assert len(lines) < 60, lines[-60:]
    phone.close()
    rig.peers.clear()
    after_threads, after_kib = settled(rig)
    print(f"after: threads {after_threads}, memory +{(after_kib - idle_kib) / 1024:.0f} MiB")
    assert after_threads <= idle_threads + 4, (idle_threads, during_threads, after_threads)
    assert (after_kib - idle_kib) / 1024 < 40, (idle_kib, after_kib)


def test_one_write_of_400_stale_records_holds_up_no_fresh_offer(rig):
    """Stale records are deleted beside the intake, many in one request: the phone's offer
    written right after them is answered at once, and a line or two tell of the 400."""
    settled(rig)
    lines_before = len(rig.logs())
    stale = {push_id(i): {"offer": {"sdp": "v=0", "type": "offer"}} for i in range(400)}
    rig.db("write", method="patch", path=f"rooms/{rig.room}/sessions", value=stale)
    phone = rig.phone("phone")
    began = time.monotonic()
    sid = rig.write_offer(phone.offer())
    phone.answer(rig.answer_of(sid, timeout=20))
    assert time.monotonic() - began < 20
    assert status(rig, phone) == 200
    wait_for(lambda: set(rig.value(f"rooms/{rig.room}/sessions") or {}) == {sid}, 30, "the stale records to go",
             interval=0.5)
    lines = [line for line in rig.logs()[lines_before:] if "古いセッションを破棄" in line]
    assert 1 <= len(lines) <= 3, lines


def test_writes_of_500_offers_with_slow_deletions_leave_the_next_phone_served(rig):
    """Twenty writes of 500 offers (ten thousand records to delete, each deletion answered in
    0.2 s): the sessions that gave their place up end at once, their records are deleted
    together beside the rest, and the phone that offers right after the last write is served
    while those deletions still run. Memory stays bounded, the log says a few lines, and
    everything comes back."""
    pid = rig.harness.proc.pid
    idle_threads, idle_kib = settled(rig)
    sdp = replayed_offer(rig)
    phone = rig.phone("phone")
    offer = phone.offer()
    lines_before = len(rig.logs())
    with Sampler(pid) as sampler:
        for _ in range(20):
            rig.db("write", method="patch", path=f"rooms/{rig.room}/sessions",
                   value={push_id(): {"offer": {"sdp": sdp, "type": "offer"}} for _ in range(500)})
        began = time.monotonic()
        sid = rig.write_offer(offer)
        phone.answer(rig.answer_of(sid, timeout=30))
        served = time.monotonic() - began
        assert status(rig, phone) == 200
        left = len(rig.value(f"rooms/{rig.room}/sessions") or {})
        # The records of the sessions that gave their place up go (those of the last write's
        # sessions, which never connect, once their wait for a channel is over).
        wait_for(lambda: len(rig.value(f"rooms/{rig.room}/sessions") or {}) <= PLACES + 1, 60,
                 "the displaced sessions' records to go", interval=1.0)
    peak_mb = (sampler.peak_kib - idle_kib) / 1024
    print(f"phone served in {served:.1f} s with {left} records left then; threads {idle_threads} idle, "
          f"peak {sampler.peak_threads}; memory +{peak_mb:.0f} MiB at peak")
    assert served < 20, served
    assert peak_mb < 150, peak_mb
    assert sampler.peak_threads < idle_threads + 8 * PLACES, sampler.peak_threads
    lines = rig.logs()[lines_before:]
    assert len(lines) < 60, lines[-60:]
