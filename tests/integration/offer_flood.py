"""Offers that never connect, and a phone of the owner's that reads its answer late, for the
end-to-end flood tests and the data-channel benchmark (both run them beside a RemoteRig).

    flood = OfferFlood(rig, sdp, rate=8)      # a party writing `rate` offers a second
    with flood:                               # on a thread of its own until the block ends
        got = late_phone(rig, "phone", late=2.0, budget=60)

A party in the room writes one real offer (a phone's, which then goes away) again and again,
each in a database write of its own under a fresh push id, every other one with fresh ICE
credentials, so that the host answers each and none ever connects. The phone writes its offer,
takes the host's answer `late` seconds after it appeared (a phone on a real network polls, and
its answer takes a while to reach it), and offers again when its channel does not open.
"""
import re
import secrets
import threading
import time

import netns
from phone_peer import push_id
from support.process import rss_kib, thread_count


def fresh_credentials(sdp):
    """The offer with an ICE user fragment and password of its own."""
    sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:" + secrets.token_hex(4), sdp)
    return re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:" + secrets.token_hex(12), sdp)


class OfferFlood:
    """Writes `rate` offers a second (for at most `seconds`) through a control connection of
    its own; `written` lists their session ids."""

    def __init__(self, rig, sdp, rate=8.0, seconds=120.0):
        self.rig, self.sdp, self.rate, self.seconds = rig, sdp, rate, seconds
        self.written = []
        self.failures = []
        self._stop = threading.Event()
        self._inside = netns.Inside(rig.lan["host"])
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def running(self):
        return self._thread.is_alive()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self._inside.close()

    def _run(self):
        start = time.monotonic()
        n = 0
        while not self._stop.is_set() and time.monotonic() - start < self.seconds:
            sdp = fresh_credentials(self.sdp) if n % 2 else self.sdp
            sid = push_id()
            try:
                self._inside(self.rig.fake.call, "write", path=f"rooms/{self.rig.room}/sessions/{sid}",
                             value={"offer": {"sdp": sdp, "type": "offer"}}, timeout=10)
                self.written.append(sid)
            except Exception as e:  # reported to the test
                self.failures.append(repr(e))
            n += 1
            # A steady rate: the n-th offer at n / rate seconds.
            self._stop.wait(max(0.0, start + n / self.rate - time.monotonic()))


def late_phone(rig, member, late=2.0, budget=60.0, answer_wait=15.0, open_wait=10.0, status=None):
    """A phone that reads its answer `late` seconds after the host wrote it, offering again
    (a new connection) until one opens or `budget` seconds are over. Gives {"seconds": from
    the first offer to the open channel, "offers": how many it wrote, "phone", "sid"}, or
    fails. `status`: a request answered once open (its status is checked to be 200)."""
    start = time.monotonic()
    offers = 0
    last = None
    while time.monotonic() - start < budget:
        phone = rig.phone(member)
        offers += 1
        sid = rig.write_offer(phone.offer())
        try:
            answer = rig.answer_of(sid, timeout=min(answer_wait, max(1.0, budget - (time.monotonic() - start))))
            time.sleep(late)
            phone.answer(answer, timeout=open_wait)
            if status is not None:
                got = phone.call("ask", req=status, tries=3, wait=3.0, timeout=15)
                assert got["status"] == 200, got
            return {"seconds": time.monotonic() - start, "offers": offers, "phone": phone, "sid": sid}
        except AssertionError as e:
            last = str(e).splitlines()[0]
            phone.close()
            rig.peers.remove(phone)
    raise AssertionError(f"the phone was not served within {budget} s ({offers} offers; last: {last})")


class Sampler:
    """The program's threads and memory, sampled every `every` seconds on a thread of its own:
    `peak_kib`, `peak_threads` since the last reset()."""

    def __init__(self, pid, every=0.25):
        self.pid, self.every = pid, every
        self.peak_kib = self.peak_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)

    def reset(self):
        self.peak_kib = self.peak_threads = 0

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak_kib = max(self.peak_kib, rss_kib(self.pid))
                self.peak_threads = max(self.peak_threads, thread_count(self.pid))
            except (OSError, AssertionError):
                return
            self._stop.wait(self.every)

