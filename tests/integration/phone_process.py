"""The aiortc phone (phone_peer.PhonePeer) in a process of its own, driven by a test: it runs
inside the phone's network namespace, so that a test can kill it like a phone that vanishes,
and leaves the signaling to the test (which writes the offer into the database as a device
would and hands back the host's answer). It speaks JSON lines on standard input and output:

    {"cmd": "offer", "channels": N}           -> {"offer": SDP}   (non-trickle, after gathering;
                                                 N channels, 1 by default)
    {"cmd": "answer", "sdp": S, "timeout": T} -> {"open": true}   (the channel is open)
    {"cmd": "read", "reqs": [...], "out": DIR, "spread": B, "channel": K, "timeout": T}
        sends every request at once (with "spread", in turn over the channels still open;
        with "channel", on the K-th channel made with the offer), then waits for one whole
        frame per request id;
        -> {"frames": [{"id", "status", "content_type", "size", "sha256"}...],
            "seconds": first send to last message, "bytes": bytes of every message, "messages": N}
        with "out", each frame's body is also written to DIR/<id>.bin
    {"cmd": "send", "text": T} | {"cmd": "send", "hex": H}   one raw message, nothing awaited
    {"cmd": "flood", "count": N, "size": S}   N messages of S bytes, as fast as they go
    {"cmd": "blast", "reqs": [...], "spread": B} every request at once (with "spread", in turn
                                                 over the channels still open), nothing awaited
    {"cmd": "channels"}                       -> {"open": N}   channels open now
    {"cmd": "drain", "quiet": Q}              -> {"frames": N}  frames dropped unread until
                                                 none came for Q seconds
    {"cmd": "ask", "req": R, "tries": N, "wait": W}
        sends R (its id made 9000 + try) every W seconds until one of them is answered, other
        answers dropped unread; -> {"id", "status", "tries"}
    {"cmd": "churn", "count": N, "batch": B, "wait": W, "timeout": T} opens channels B at a
        time on the open connection, each closed again once open (or closed by the host), at
        most N of them or T seconds or until the first channel closes, each batch waited for
        at most W seconds; every channel takes a stream id never used before on the connection
        (a reused one can reach the host while its stack still holds the closed channel);
        -> {"opened": N, "refused": M, "stuck": K} (K: still connecting after W seconds)
    {"cmd": "churn_ask", "count": N, "req": R, "every": E, "burst": B, "gap": G, "wait": W,
     "retries": K, "timeout": T}
        a channel per request, N times: opens one, sends R on it (its id made 20000 + n) and
        closes it once answered; opened one every E seconds on average, B at most at once and
        never within G seconds of the one before (the host's own pace); a channel the host
        refuses is opened again E seconds later, K times at most; stops at the first channel
        not answered within W seconds;
        -> {"answered": N, "statuses": [...], "refused": M, "failed": null or TEXT}
    {"cmd": "stream", "text": T, "seconds": S}  sends T over and over in the background for
        at most S seconds, keeping at most 1 MiB queued; returns at once
    {"cmd": "stream_stop"}                    -> {"sent": N, "answers": M}  stops the stream;
        M: frames that came meanwhile (read and dropped)
    {"cmd": "reopen", "timeout": T}           closes the phone's channel, waits until it is closed,
        then opens a new one on the same connection, as a phone opening a view again does;
        -> {"channel": K} (read on it with "channel": K)
    {"cmd": "close_channel"} | {"cmd": "close"}          closes the channel, or the connection
    {"cmd": "state"}                          -> {"connection": ..., "channel": ...}
Every answer may instead be {"error": TEXT}.

`Phone` is the test's side: it starts this file in a namespace and calls it.
"""
import asyncio
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


# --- the test's side ---------------------------------------------------------------------

class Phone:
    """One phone process in namespace `ns` (a netns.Namespace), or on this machine when None."""

    def __init__(self, ns=None):
        argv = [PYTHON, os.path.join(HERE, "phone_process.py")]
        self.proc = (ns.popen if ns is not None else subprocess.Popen)(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._answers = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._answers.put(json.loads(line))
        self._answers.put({"error": f"the phone ended (status {self.proc.wait()})"})

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip("\n"))

    def call(self, cmd, timeout=30, **args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "timeout": timeout, **args}) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self._answers.get(timeout=timeout + 5)
        except queue.Empty:
            raise AssertionError(f"the phone did not answer {cmd} in {timeout + 5} s") from None
        if "error" in answer:
            raise AssertionError(f"phone {cmd}: {answer['error']}\n" + "\n".join(self.stderr[-20:]))
        return answer

    def offer(self, channels=1):
        return self.call("offer", channels=channels)["offer"]

    def answer(self, sdp, timeout=15):
        return self.call("answer", sdp=sdp, timeout=timeout)

    def read(self, reqs, out=None, timeout=60, spread=False, channel=None):
        return self.call("read", reqs=reqs, out=str(out) if out else None, timeout=timeout, spread=spread,
                         channel=channel)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()


# --- the phone's side --------------------------------------------------------------------

class Driver:
    def __init__(self):
        from phone_peer import PhonePeer
        # The test does the signaling: no database, no sign-in.
        self.peer = PhonePeer(db_url=None, api_key=None, room_id=None)

    async def offer(self, channels=1, timeout=30):
        return {"offer": await self.peer.make_offer(channels)}

    async def answer(self, sdp, timeout=15):
        await self.peer.take_answer(sdp, timeout)
        return {"open": True}

    async def read(self, reqs, out=None, timeout=60, spread=False, channel=None):
        from phone_peer import parse_frame
        ids = [r["id"] for r in reqs]
        if len(set(ids)) != len(ids):
            raise ValueError("request ids must differ")
        p = self.peer
        b0, m0 = p.received_bytes, p.received_messages
        t0 = time.perf_counter()
        channels = p.open_channels() if spread else [p.channels[channel or 0]]
        for i, r in enumerate(reqs):
            p.send(r, channels[i % len(channels)])
        deadline = time.monotonic() + timeout
        frames = {}
        while len(frames) < len(ids):
            if channels[0].readyState != "open":
                raise ValueError(f"the channel is {channels[0].readyState}")
            left = deadline - time.monotonic()
            if left <= 0:
                missing = [rid for rid in ids if rid not in frames]
                raise TimeoutError(f"no whole answer for ids {missing[:10]} after {timeout} s")
            try:
                rid, frame = await p.next_frame(min(left, 1.0))
            except asyncio.TimeoutError:
                continue
            if rid not in ids or rid in frames:
                raise ValueError(f"an answer for id {rid}, which was not asked for or came twice")
            frames[rid] = frame
        seconds = p.last_message - t0
        result = []
        for rid in ids:
            head, body = parse_frame(frames[rid])
            if out:
                with open(os.path.join(out, f"{rid}.bin"), "wb") as f:
                    f.write(body)
            result.append({**head, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()})
        return {"frames": result, "seconds": seconds, "bytes": p.received_bytes - b0,
                "messages": p.received_messages - m0}

    def send(self, text=None, hex=None, timeout=None):
        self.peer.send(text if text is not None else bytes.fromhex(hex))
        return {"sent": True}

    async def blast(self, reqs, spread=False, timeout=None):
        p = self.peer
        channels = p.open_channels() if spread else [p.dc]
        for i, r in enumerate(reqs):
            p.send(r, channels[i % len(channels)])
            if i % 500 == 499:
                await asyncio.sleep(0)
        return {"sent": len(reqs)}

    async def flood(self, count, size=1, timeout=None):
        message = b"x" * size
        for i in range(count):
            self.peer.send(message)
            if i % 500 == 499:
                await asyncio.sleep(0)  # lets aiortc move what is queued
        return {"sent": count}

    async def drain(self, quiet=1.0, timeout=60):
        deadline = time.monotonic() + timeout
        n = 0
        while time.monotonic() < deadline:
            try:
                await self.peer.next_frame(quiet)
                n += 1
            except asyncio.TimeoutError:
                return {"frames": n}
            except ValueError:
                n += 1
        raise TimeoutError(f"frames still coming after {timeout} s")

    async def ask(self, req, tries=10, wait=3.0, timeout=None):
        from phone_peer import parse_frame
        asked = set()
        for i in range(tries):
            rid = 9000 + i
            asked.add(rid)
            self.peer.send({**req, "id": rid})
            deadline = time.monotonic() + wait
            while (left := deadline - time.monotonic()) > 0:
                try:
                    got, frame = await self.peer.next_frame(left)
                except (asyncio.TimeoutError, ValueError):
                    continue
                if got in asked:
                    head, _ = parse_frame(frame)
                    return {"id": got, "status": head["status"], "tries": i + 1}
        raise TimeoutError(f"none of {tries} requests was answered")

    async def churn(self, count, batch=1, wait=2.0, timeout=60):
        pc = self.peer.pc
        opened = refused = stuck = 0
        deadline = time.monotonic() + timeout
        made = 0
        # Stream ids of the connection's parity, above every one used so far.
        next_id = max(c.id for c in self.peer.channels) + 2
        while made < count and time.monotonic() < deadline and self.peer.dc.readyState == "open":
            chans = []
            for i in range(min(batch, count - made)):
                chans.append(pc.createDataChannel(f"churn-{made + i}", id=next_id))
                next_id += 2
            made += len(chans)
            # A channel the host never answers (its stack lost the opening) stays
            # "connecting": left as it is, counted.
            until = min(deadline, time.monotonic() + wait)
            while any(c.readyState == "connecting" for c in chans) and time.monotonic() < until:
                await asyncio.sleep(0.002)
            for c in chans:
                if c.readyState == "open":
                    opened += 1
                    c.close()
                elif c.readyState == "connecting":
                    stuck += 1
                else:
                    refused += 1
            until = min(deadline, time.monotonic() + wait)
            while any(c.readyState == "closing" for c in chans) and time.monotonic() < until:
                await asyncio.sleep(0.002)
        return {"opened": opened, "refused": refused, "stuck": stuck}

    async def churn_ask(self, count, req, every=1.0, burst=1, gap=0.0, wait=10.0, retries=5, timeout=120):
        from phone_peer import parse_frame
        p = self.peer
        statuses, failed = [], None
        refused = 0
        deadline = time.monotonic() + timeout
        tokens, filled, last_open = float(burst), time.monotonic(), None

        async def until(test, limit):
            while not test() and time.monotonic() < limit:
                await asyncio.sleep(0.005)
            return test()

        async def paced():
            # A token bucket like the host's: one channel every `every` seconds, `burst` at once.
            nonlocal tokens, filled, last_open
            while True:
                now = time.monotonic()
                tokens = min(float(burst), tokens + (now - filled) / every)
                filled = now
                pause = max((1 - tokens) * every, 0.0 if last_open is None else gap - (now - last_open))
                if pause <= 0:
                    tokens -= 1
                    last_open = now
                    return
                await asyncio.sleep(pause)

        n = 0
        tries = 0
        while n < count and failed is None:
            if time.monotonic() >= deadline:
                failed = f"out of time after {n} channels"
                break
            await paced()
            c = p.pc.createDataChannel(f"book-{n}")
            c.on("message", p._on_message)
            limit = min(deadline, time.monotonic() + wait)
            if not await until(lambda: c.readyState != "connecting", limit):
                failed = f"channel {n} is {c.readyState}"
                break
            if c.readyState != "open":
                refused += 1
                tries += 1
                if tries > retries:
                    failed = f"channel {n} refused {tries} times"
                await asyncio.sleep(every)
                continue
            tries = 0
            rid = 20000 + n
            p.send({**req, "id": rid}, c)
            got = None
            while got is None and (left := limit - time.monotonic()) > 0:
                try:
                    frid, frame = await p.next_frame(left)
                except asyncio.TimeoutError:
                    break
                except ValueError:
                    continue
                if frid == rid:
                    got = parse_frame(frame)[0]
            if got is None:
                failed = f"no answer on channel {n} ({c.readyState})"
                break
            statuses.append(got["status"])
            n += 1
            c.close()
            await until(lambda: c.readyState == "closed", min(deadline, time.monotonic() + wait))
        return {"answered": len(statuses), "statuses": statuses, "refused": refused, "failed": failed}

    async def stream(self, text, seconds, timeout=None):
        self._streamed = 0
        self._stream_answers = 0
        self._stream_stop = asyncio.Event()

        async def run():
            dc = self.peer.dc
            end = time.monotonic() + seconds
            while not self._stream_stop.is_set() and time.monotonic() < end and dc.readyState == "open":
                if dc.bufferedAmount < (1 << 20):
                    dc.send(text)
                    self._streamed += 1
                    if self._streamed % 8 == 0:
                        await asyncio.sleep(0)
                else:
                    await asyncio.sleep(0.005)

        async def drain():
            while not self._stream_stop.is_set():
                try:
                    await self.peer.next_frame(0.2)
                    self._stream_answers += 1
                except (asyncio.TimeoutError, ValueError):
                    pass

        self._stream_tasks = [asyncio.ensure_future(run()), asyncio.ensure_future(drain())]
        return {"streaming": True}

    async def stream_stop(self, timeout=None):
        self._stream_stop.set()
        await asyncio.gather(*self._stream_tasks, return_exceptions=True)
        return {"sent": self._streamed, "answers": self._stream_answers}

    async def reopen(self, timeout=15):
        p = self.peer
        deadline = time.monotonic() + timeout
        p.dc.close()
        while p.dc.readyState != "closed" and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        if p.dc.readyState != "closed":
            raise TimeoutError(f"the channel is still {p.dc.readyState}")
        # The stack calls a channel closed once the program has answered the reset of the
        # phone's half; the program's reset of its own half may still be on its way, and would
        # close a new channel that took the same stream. A browser takes the stream again only
        # once both halves are reset: so does this phone.
        sctp, stream = p.pc.sctp, p.dc.id
        while stream in sctp._inbound_streams and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        c = p.pc.createDataChannel(p.label)
        c.on("message", p._on_message)
        while c.readyState == "connecting" and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        if c.readyState != "open":
            raise TimeoutError(f"the new channel is {c.readyState}")
        p.channels.append(c)
        p.dc = c
        return {"channel": len(p.channels) - 1}

    def channels(self, timeout=None):
        return {"open": len(self.peer.open_channels())}

    async def close_channel(self, timeout=None):
        await self.peer.close_channel()
        return {"closed": True}

    async def close(self, timeout=None):
        await self.peer.close()
        return {"closed": True}

    def state(self, timeout=None):
        p = self.peer
        return {"connection": p.pc.connectionState if p.pc else "none", "channel": p.dc.readyState if p.dc else "none"}


async def serve():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    driver = Driver()
    out = sys.stdout
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            msg = json.loads(line)
            cmd = msg.pop("cmd")
            fn = getattr(driver, cmd, None)
            if cmd.startswith("_") or not callable(fn):
                raise ValueError(f"unknown command {cmd}")
            result = fn(**msg)
            if asyncio.iscoroutine(result):
                result = await result
        except Exception as e:  # every failure goes back to the test as an answer
            result = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(result) + "\n")
        out.flush()
    await driver.peer.close()


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    asyncio.run(serve())
