#!/usr/bin/python3
"""Data-channel benchmark: a book read through the remote-access data channel, against Chromium
talking to Chromium with the same messages.

    /usr/bin/python3 bench/datachannel/run_bench.py [--bin build/bin] [--rounds 5] [--baseline-only]

Everything runs in network namespaces that the benchmark makes (needs root): the API test server
with the fake realtime database in one, each peer in another, on one bridged LAN. The library is
one book of 40 pages; the benchmark reads them once over HTTPS so that all 40 are in the page
cache. Then, in alternating rounds on one connection each (the best round of each counts):

  - chromium-to-chromium: a Chromium in the server's namespace answers a Chromium phone's offer
    and serves the 40 page requests with frames of the same sizes, cut into the same chunks
    (8-byte envelope + at most 49152 bytes), with back-pressure on its buffered amount;
  - ours to Chromium: the same Chromium phone reads the 40 pages from our server;
  - ours to aiortc: an aiortc phone reads them.

A read sends the 40 requests at once and ends with the last chunk; MB/s counts the bytes of
every data-channel message (1 MB = 10^6 bytes). Then 4 aiortc phones read the book at once while
the server's memory (RSS) is sampled. The last line reads

    dc_mb_s=R chromium_ratio=R

(our MB/s to Chromium, and that over Chromium-to-Chromium MB/s). Target: chromium_ratio >= 1.0.
With --baseline-only only the Chromium-to-Chromium rounds run (no remote access needed).

    /usr/bin/python3 bench/datachannel/run_bench.py --hostile [--cpus auto|none|S:R:H]

measures instead what hostile peers on the same room cost a reading phone: a Chromium phone
reads the book (all 40 pages at once, --rounds times) alone, then alone while the hostile
peers' CPUs only spin (one busy process each), then while five aiortc peers run
(one opens 16 channels and spreads page requests over them, one floods tiny messages, one asks
for 30 times the book at once, one sends 64 KiB messages of thousands of members as fast as its
channel takes them, one 64 KiB messages of objects nested 32 deep, each over and over, offering
again whenever its session ends) and while a party writes 8 offers a second that never connect
(one aiortc phone's offer again and again, every other one with fresh ICE credentials), then
alone again. On 8 or more CPUs the
server, the reading phone and the hostile peers get CPUs of their own (by default half, a
quarter and the rest). It prints what one session that never connects holds (8 answered and
waiting, before the reader connects), the reader's MB/s in each phase, what the hostile peers
got, and the program's peak memory; the last line reads

    dc_hostile_ratio=R peak_mb=M idle_ratio=R threads=B/D/A

(the reader's median MB/s under attack over its median while the peers' CPUs spin, and over
its median alone with those CPUs idle; targets R >= 0.7, M < 400; the program's threads before
the attack, at most during it, and once every session but the reader's has ended). The reader
keeps its one session throughout, or the run says it ENDED. On a virtual machine CPUs
"of their own" still share the host's cores and caches: a busy process on any other CPU slows
the reader by itself, so the ratio is taken against the same CPU load without the peers'
traffic, and what the peers' traffic costs the server is what it shows. Without CPUs of their
own (--cpus none, or fewer than 8) the baseline is the reader alone.
"""
import argparse
import hashlib
import statistics
import json
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import netns  # noqa: E402
from dc_browser import BrowserPeer, default_route  # noqa: E402
from remote_rig import RemoteRig  # noqa: E402
from support.books import make_scanned_book  # noqa: E402
from support.cpus import busy_loops, cpu_partition, pin_tree  # noqa: E402
from support.hostile import many_members, nested_members  # noqa: E402
from support.process import rss_kib, thread_count  # noqa: E402
from offer_flood import OfferFlood, fresh_credentials  # noqa: E402

PAGES = 40
SESSIONS = 4




def mb_s(result):
    return result["bytes"] / result["seconds"] / 1e6 if result["seconds"] > 0 else 0.0


def check(result, want):
    """Every page came whole and as the server's HTTPS gave it."""
    got = [(f["id"], f["status"], f["sha256"]) for f in result["frames"]]
    if got != want:
        bad = [g for g, w in zip(got, want) if g != w][:3]
        raise SystemExit(f"wrong pages through the data channel: {bad}")


def thread_ticks(pid):
    """{thread name: CPU ticks} of a process, summed over threads of the same name."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = pathlib.Path(f"/proc/{pid}/task/{tid}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def unconnected_cost(rig, pid, sdp, n=8):
    """(MiB, threads) that one session holds while it waits for a device that never connects:
    `n` of them answered, measured against the program before, then let end."""
    time.sleep(2)
    threads0, kib0 = thread_count(pid), rss_kib(pid)
    sids = [rig.write_offer(fresh_credentials(sdp)) for _ in range(n)]
    for sid in sids:
        rig.answer_of(sid, timeout=60)
    time.sleep(3)  # their ICE checks under way
    threads1, kib1 = thread_count(pid), rss_kib(pid)
    for sid in sids:
        rig.wait_gone(sid, 90)
    return (kib1 - kib0) / 1024 / n, (threads1 - threads0) / n


def hostile(args):
    """The reading phone alone, under attack, alone again; see the docstring."""
    part = cpu_partition(args.cpus)
    server_cpus, reader_cpus, hostile_cpus = part if part else (None, None, None)
    work = pathlib.Path(tempfile.mkdtemp(prefix="pagora-dchostile-"))
    try:
        lib = make_scanned_book(work / "lib", PAGES)
        with RemoteRig(work, args.bin, lib,
                       phones=["chrome", "many", "flood", "greedy", "members", "nested", "offers"]) as rig:
            pid = rig.harness.proc.pid
            if part:
                pin_tree(pid, server_cpus)
                print(f"CPUs: server {sorted(server_cpus)}, reading phone {sorted(reader_cpus)}, "
                      f"hostile peers {sorted(hostile_cpus)}")
            bid = json.loads(rig.https("/api/books")[2])[0]["id"]
            want = []
            for n in range(PAGES):
                status, _, body = rig.https(f"/api/books/{bid}/pages/{n}")
                assert status == 200, status
                want.append((n + 1, 200, hashlib.sha256(body).hexdigest()))
            reqs = [{"id": n + 1, "type": "page", "bid": bid, "n": n, "token": rig.token} for n in range(PAGES)]
            # What one session that never connects holds: a phone's offer written again with
            # fresh ICE credentials, answered, and never taken up.
            offers = rig.phone("offers")
            offer_sdp = offers.offer()
            offers.close()
            rig.peers.remove(offers)
            rig.db("count", on=True)  # thousands of requests: counted, not kept
            unconnected = unconnected_cost(rig, pid, offer_sdp)

            reader = rig.browser("chrome", mdns=False)
            pin_tree(reader.proc.pid, reader_cpus)
            reader_sid = rig.connect_browser(reader)

            def read_round():
                res = reader.call("read", reqs, 120000, False, timeout=120)
                check(res, want)
                return mb_s(res)

            read_round()  # warm
            alone = [read_round() for _ in range(args.rounds)]
            # The same while the hostile peers' CPUs only spin: what their processes' load
            # alone takes from the reader through what CPUs share, the baseline of the ratio.
            busy = []
            if hostile_cpus:
                with busy_loops(hostile_cpus):
                    busy = [read_round() for _ in range(args.rounds)]
            before_kb = rss_kib(pid)

            # The hostile peers, each a session of its own. Strangers' sessions end when they have
            # not proved themselves in time (and the stranger offers again at once, as an
            # attacker would); approved devices' sessions stay.
            stop = threading.Event()
            got = {"many": [0, 0], "flood": [0, 0], "greedy": [0, 0], "members": [0, 0, 0], "nested": [0, 0, 0]}
            sessions = {k: 0 for k in got}
            failures = []

            # Strangers in the room unless asked otherwise: they can open sessions, not read.
            token = rig.token if args.approved_hostiles else "not-a-device-token-" + "x" * 24
            hostile_reqs = [{**r, "token": token} for r in reqs]
            members_text = many_members(first={"type": "status", "token": token})
            nested_text = nested_members(first={"type": "status", "token": token})

            def session_of(kind, channels=1):
                p = rig.phone(kind)
                pin_tree(p.proc.pid, hostile_cpus)
                sid = rig.write_offer(p.offer(channels=channels))
                p.answer(rig.answer_of(sid))
                sessions[kind] += 1
                return p

            def open_(p):
                try:
                    return p.call("state", timeout=10)["channel"] == "open"
                except AssertionError:
                    return False

            def attacker(kind, work, channels=1):
                def loop():
                    while not stop.is_set():
                        p = None
                        try:
                            p = session_of(kind, channels)
                            # A session the server ended may look open to its peer for half a
                            # minute (until ICE gives up): the attacker offers again every 25 s.
                            began = time.monotonic()
                            while not stop.is_set() and open_(p) and time.monotonic() - began < 25:
                                work(p)
                        except AssertionError as e:
                            if not stop.is_set() and (p is None or open_(p)):
                                failures.append(f"{kind}: {str(e).splitlines()[0]}")
                        finally:
                            if p is not None:
                                p.close()
                loop.__name__ = kind
                return loop

            def many_work(p):
                spread = [{**r, "id": k * 100 + r["id"]} for k in range(5) for r in hostile_reqs]
                p.call("blast", reqs=spread, spread=True, timeout=120)
                got["many"][1] += p.call("drain", quiet=0.5, timeout=300)["frames"]
                got["many"][0] += 1

            def flood_work(p):
                p.call("flood", count=20000, size=1, timeout=120)
                p.call("drain", quiet=0.5, timeout=120)
                got["flood"][0] += 1
                got["flood"][1] += 20000

            def greedy_work(p):
                everything = [{**r, "id": k * 100 + r["id"]} for k in range(30) for r in hostile_reqs]
                p.call("blast", reqs=everything, timeout=120)
                got["greedy"][1] += p.call("drain", quiet=0.5, timeout=600)["frames"]
                got["greedy"][0] += 1

            def streamer(kind, text):
                # Request-sized messages, as fast as the channel takes them.
                def work(p):
                    p.call("stream", text=text, seconds=5, timeout=10)
                    stop.wait(5)
                    res = p.call("stream_stop", timeout=30)
                    got[kind][0] += 1
                    got[kind][1] += res["sent"]
                    got[kind][2] += res["answers"]
                return work

            def guarded(fn):
                def run():
                    try:
                        fn()
                    except Exception as e:  # reported below
                        if not stop.is_set():
                            failures.append(f"{fn.__name__}: {e}")
                return run

            samples, thread_samples, sampling = [], [], threading.Event()

            def sample():
                while not sampling.is_set():
                    samples.append(rss_kib(pid))
                    thread_samples.append(thread_count(pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            kinds = {"many": attacker("many", many_work, channels=16), "flood": attacker("flood", flood_work),
                     "greedy": attacker("greedy", greedy_work),
                     "members": attacker("members", streamer("members", members_text)),
                     "nested": attacker("nested", streamer("nested", nested_text))}
            chosen = [kinds[k] for k in args.attackers.split(",") if k in kinds]
            attackers = [threading.Thread(target=guarded(f), daemon=True) for f in chosen]
            threads_before = thread_count(pid)
            # A party writing 8 offers a second that never connect (one real offer again and
            # again, every other one with fresh ICE credentials).
            flood = OfferFlood(rig, offer_sdp, rate=8, seconds=3600) if "offers" in args.attackers.split(",") else None
            if flood:
                flood.__enter__()
            for t in attackers:
                t.start()
            time.sleep(2)  # under way
            if flood:
                # Every place held before the reads: the flood's offers give way to each other.
                while len(flood.written) < 72 and flood.running():
                    time.sleep(0.2)
            t0 = time.perf_counter()
            ticks0 = thread_ticks(pid)
            under = [read_round() for _ in range(args.rounds)]
            ticks1 = thread_ticks(pid)
            attack_s = time.perf_counter() - t0
            stop.set()
            if flood:
                flood.stop()
            for t in attackers:
                t.join(timeout=30)
            sampling.set()
            sampler.join()
            again = [read_round() for _ in range(args.rounds)]
            alive = rig.harness.proc.poll() is None
            # The reader kept its one session all along (a session that ended would have
            # failed a read, and its record would be gone).
            reader_kept = rig.session(reader_sid) is not None
            # Every other session ends (the flood's once their wait for a channel is over).
            settle = time.monotonic()
            while time.monotonic() - settle < 120 and int(rig.harness.command("pipelines").split()[1]) > 1:
                time.sleep(1)
            time.sleep(3)
            threads_after = thread_count(pid)
            after_kb = rss_kib(pid)

        idle = statistics.median(alone + again)
        base = statistics.median(busy) if busy else idle
        ratio = statistics.median(under) / base if base else 0.0
        idle_ratio = statistics.median(under) / idle if idle else 0.0
        peak_mb = max(samples + [before_kb]) / 1024
        print(f"reading phone (Chromium), {PAGES} pages at once per read, MB/s by round:")
        for name, rounds in (("alone", alone), ("peers' CPUs busy", busy), ("under attack", under),
                             ("alone again", again)):
            if not rounds:
                continue
            print(f"  {name:<16} " + " ".join(f"{v:5.1f}" for v in rounds) + f"   median {statistics.median(rounds):.1f}")
        print(f"hostile peers ({'approved devices' if args.approved_hostiles else 'unknown tokens'}) over "
              f"{attack_s:.0f} s: 16 channels asked {got['many'][0]} times for 5 books at once ({got['many'][1]} answers), "
              f"a flood sent {got['flood'][1]} tiny messages, asking for 30 books at once {got['greedy'][0]} times "
              f"({got['greedy'][1]} answers)")
        print(f"  a stranger sent {got['members'][1]} messages of thousands of members in {got['members'][0]} "
              f"bursts ({got['members'][2]} answers)")
        print(f"  a stranger sent {got['nested'][1]} messages of objects nested 32 deep in {got['nested'][0]} "
              f"bursts ({got['nested'][2]} answers); sessions opened: " +
              ", ".join(f"{k} {v}" for k, v in sessions.items() if v))
        for f in failures:
            print(f"  a hostile peer ended: {f}")
        hz = os.sysconf("SC_CLK_TCK")
        busy = sorted(((ticks1.get(k, 0) - ticks0.get(k, 0)) / hz / attack_s, k) for k in ticks1)[::-1]
        print("server threads under attack (cores): " +
              ", ".join(f"{name} {cores:.2f}" for cores, name in busy[:8] if cores >= 0.01))
        if flood:
            print(f"  a party wrote {len(flood.written)} offers that never connect (8 a second)" +
                  (f"; {len(flood.failures)} writes failed" if flood.failures else ""))
        print(f"one session that never connects: {unconnected[1]:.1f} threads, {unconnected[0]:.2f} MiB "
              f"(8 of them answered and waiting)")
        print(f"server memory: {before_kb / 1024:.0f} MiB before, peak {peak_mb:.0f} MiB, "
              f"{after_kb / 1024:.0f} MiB once the sessions ended; "
              f"server {'still running' if alive else 'ENDED'}; "
              f"reading phone {'kept its session' if reader_kept else 'ENDED'}")
        threads_during = max(thread_samples + [threads_before])
        print(f"dc_hostile_ratio={ratio:.2f} peak_mb={peak_mb:.0f} idle_ratio={idle_ratio:.2f} "
              f"threads={threads_before}/{threads_during}/{threads_after}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "bin"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline-only", action="store_true", help="only Chromium to Chromium")
    ap.add_argument("--hostile", action="store_true", help="a reading phone alone and beside hostile peers")
    ap.add_argument("--cpus", default="auto", help="with --hostile: auto, none, or S:R:H CPU counts")
    ap.add_argument("--approved-hostiles", action="store_true",
                    help="with --hostile: the hostile peers use an approved device's token")
    ap.add_argument("--attackers", default="many,flood,greedy,members,nested,offers",
                    help="with --hostile: which hostile peers run (comma-separated; default all)")
    args = ap.parse_args()
    if args.hostile:
        if not netns.available():
            sys.exit("needs root (CAP_NET_ADMIN) to make the network namespaces it runs in")
        return hostile(args)
    if not netns.available():
        sys.exit("needs root (CAP_NET_ADMIN) to make the network namespaces it runs in")
    for tool in ("chromium", "chromedriver"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (Debian packages chromium and chromium-driver)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="pagora-dcbench-"))
    members = ["chrome", *[f"phone{k}" for k in range(SESSIONS)]]
    try:
        lib = make_scanned_book(work / "lib", PAGES)
        with RemoteRig(work, args.bin, lib, phones=members, remote=not args.baseline_only) as rig:
            books = json.loads(rig.https("/api/books")[2])
            bid = books[0]["id"]
            sizes, want = [], []
            for n in range(PAGES):
                status, _, body = rig.https(f"/api/books/{bid}/pages/{n}")
                assert status == 200, status
                sizes.append(len(body))
                want.append((n + 1, 200, hashlib.sha256(body).hexdigest()))
            reqs = [{"id": n + 1, "type": "page", "bid": bid, "n": n, "token": rig.token} for n in range(PAGES)]
            print(f"book: {PAGES} cached pages of {sum(sizes) / PAGES / 1024:.0f} KiB on average, "
                  f"{sum(sizes) / 1e6:.1f} MB per read")

            # The Chromium phone, and a Chromium in the server's namespace as the reference sender.
            default_route(rig.lan["host"])
            phone_c = rig.browser("chrome", mdns=False)
            sender = BrowserPeer(rig.lan["host"], mdns=False)
            rig.peers.append(sender)
            # The reference sender with the watermarks that gave Chromium its best rate here.
            sender.call("setMarks", 8 << 20, 2 << 20)
            ref_phone = rig.browser("chrome", mdns=False)
            offer = ref_phone.call("makeOffer")
            ref_phone.call("takeAnswer", sender.call("answerOffer", offer, sizes), 15000, timeout=15)

            ours_c = ours_a = None
            if not args.baseline_only:
                rig.connect_browser(phone_c)
                ours_a = rig.phone("phone0")
                rig.connect(ours_a)
                ours_c = phone_c

            best = {"c2c": 0.0, "chromium": 0.0, "aiortc": 0.0}
            print(f"{'round':>5} {'chromium-to-chromium':>21} {'ours to Chromium':>17} {'ours to aiortc':>15}  (MB/s)")
            for r in range(args.rounds):
                row = {}
                res = ref_phone.call("read", reqs, 120000, False, timeout=120)
                if [(f["id"], f["status"], f["size"]) for f in res["frames"]] != [(n + 1, 200, sizes[n]) for n in range(PAGES)]:
                    raise SystemExit("the reference sender's frames differ from the pages' sizes")
                row["c2c"] = mb_s(res)
                if ours_c is not None:
                    res = ours_c.call("read", reqs, 120000, False, timeout=120)
                    check(res, want)
                    row["chromium"] = mb_s(res)
                    res = ours_a.read(reqs, timeout=120)
                    check(res, want)
                    row["aiortc"] = mb_s(res)
                for k, v in row.items():
                    best[k] = max(best[k], v)
                print(f"{r + 1:>5} {row['c2c']:>21.1f} {row.get('chromium', 0):>17.1f} {row.get('aiortc', 0):>15.1f}")
            print(f"messages per read: {res['messages']} ({res['bytes'] / 1e6:.2f} MB)")

            if not args.baseline_only:
                pid = rig.harness.proc.pid
                for p in list(rig.peers):
                    p.close()
                rig.peers.clear()
                time.sleep(1)
                idle_kb, idle_threads = rss_kib(pid), thread_count(pid)
                phones = [rig.phone(f"phone{k}") for k in range(SESSIONS)]
                for p in phones:
                    rig.connect(p)
                connected_kb = rss_kib(pid)
                samples, stop = [], threading.Event()

                def sample():
                    while not stop.is_set():
                        samples.append((rss_kib(pid), thread_count(pid)))
                        time.sleep(0.05)

                results = [None] * SESSIONS

                def read(k):
                    try:
                        results[k] = phones[k].read(reqs, timeout=180)
                    except Exception as e:  # reported below
                        results[k] = e

                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                t0 = time.perf_counter()
                readers = [threading.Thread(target=read, args=(k,)) for k in range(SESSIONS)]
                for t in readers:
                    t.start()
                for t in readers:
                    t.join(timeout=240)
                wall = time.perf_counter() - t0
                stop.set()
                sampler.join()
                for res in results:
                    if isinstance(res, Exception) or res is None:
                        raise SystemExit(f"a session failed while {SESSIONS} read at once: {res}")
                    check(res, want)
                total = sum(res["bytes"] for res in results)
                peak_kb = max(s[0] for s in samples)
                print(f"server memory: {idle_kb / 1024:.1f} MiB idle ({idle_threads} threads), "
                      f"{connected_kb / 1024:.1f} MiB with {SESSIONS} sessions open, peak {peak_kb / 1024:.1f} MiB "
                      f"({max(s[1] for s in samples)} threads) while they read the book at once "
                      f"({total / wall / 1e6:.1f} MB/s together)")
        print(f"best: chromium-to-chromium {best['c2c']:.1f} MB/s, ours to Chromium {best['chromium']:.1f} MB/s, "
              f"ours to aiortc {best['aiortc']:.1f} MB/s")
        ratio = best["chromium"] / best["c2c"] if best["c2c"] else 0.0
        print(f"dc_mb_s={best['chromium']:.1f} chromium_ratio={ratio:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
