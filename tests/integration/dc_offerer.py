"""A phone for the remote-access tests and benchmarks: a real WebRTC offerer (aiortc) that opens
the data channel, sends library requests and joins the chunked answers into frames.

It runs as a process of its own inside the phone's network namespace, so that a test can kill
it like a phone that vanishes, and speaks JSON lines on standard input and output:

    {"cmd": "offer"}                          -> {"offer": SDP}   (non-trickle, after gathering)
    {"cmd": "answer", "sdp": S, "timeout": T} -> {"open": true}   (the channel is open)
    {"cmd": "read", "reqs": [...], "out": DIR, "timeout": T}
        sends every request at once, then waits for one whole frame per request id;
        -> {"frames": [{"id", "status", "content_type", "size", "sha256"}...],
            "seconds": first send to last chunk, "bytes": bytes of every message, "messages": N}
        with "out", each frame's body is also written to DIR/<id>.bin
    {"cmd": "send", "text": T} | {"cmd": "send", "hex": H}   one raw message, nothing awaited
    {"cmd": "close_channel"} | {"cmd": "close"}          closes the channel, or the connection
    {"cmd": "state"}                          -> {"connection": ..., "channel": ...}
    {"cmd": "wait_state", "states": [...], "timeout": T}  -> {"connection": ...}
Every answer may instead be {"error": TEXT}. The ICE server list is always empty: the phone
gathers host candidates on its namespace's links and asks no outside server.

`Phone` is the test's side: it starts this file in a namespace and calls it.
"""
import asyncio
import hashlib
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


# --- the test's side ---------------------------------------------------------------------

class Phone:
    """One offerer process in namespace `ns` (a netns.Namespace), or on this machine when None."""

    def __init__(self, ns=None):
        argv = [PYTHON, os.path.join(HERE, "dc_offerer.py")]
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
        self.proc.stdin.write(json.dumps({"cmd": cmd, **args}) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self._answers.get(timeout=timeout + 5)
        except queue.Empty:
            raise AssertionError(f"the phone did not answer {cmd} in {timeout + 5} s") from None
        if "error" in answer:
            raise AssertionError(f"phone {cmd}: {answer['error']}\n" + "\n".join(self.stderr[-20:]))
        return answer

    def offer(self):
        return self.call("offer")["offer"]

    def answer(self, sdp, timeout=15):
        return self.call("answer", sdp=sdp, timeout=timeout)

    def read(self, reqs, out=None, timeout=60):
        return self.call("read", reqs=reqs, out=str(out) if out else None, timeout=timeout)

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

def envelope(msg):
    """(request id, seq, total, payload) of one chunk message."""
    if len(msg) < 8:
        raise ValueError(f"a chunk of {len(msg)} bytes has no envelope")
    rid, seq, total = struct.unpack(">IHH", msg[:8])
    return rid, seq, total, msg[8:]


def parse_frame(frame):
    """(header object, body bytes) of one joined frame."""
    hlen = struct.unpack(">I", frame[:4])[0]
    return json.loads(frame[4:4 + hlen].decode("utf-8")), frame[4 + hlen:]


class Joiner:
    """Joins chunks by request id; checks seq and total as a device would."""

    def __init__(self):
        self.parts = {}
        self.done = {}
        self.bytes = 0
        self.messages = 0
        self.waiters = []
        self.last = 0.0

    def add(self, msg):
        self.bytes += len(msg)
        self.messages += 1
        self.last = time.perf_counter()
        rid, seq, total, payload = envelope(msg)
        got = self.parts.setdefault(rid, {})
        if total == 0 or seq >= total or seq in got or rid in self.done:
            raise ValueError(f"bad chunk id={rid} seq={seq} total={total}")
        if got and got.get("total", total) != total:
            raise ValueError(f"id={rid}: total changed")
        got[seq] = payload
        got["total"] = total
        if len(got) - 1 == total:
            del self.parts[rid]
            self.done[rid] = b"".join(got[i] for i in range(total))


class Offerer:
    def __init__(self):
        from aiortc import RTCConfiguration, RTCPeerConnection
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channel = self.pc.createDataChannel("data")
        self.opened = asyncio.Event()
        self.changed = asyncio.Event()
        self.joiner = Joiner()
        self.problem = None
        self.channel.on("open", self.opened.set)
        self.channel.on("message", self.on_message)
        self.channel.on("close", self.changed.set)
        self.pc.on("connectionstatechange", self.changed.set)

    def on_message(self, msg):
        if isinstance(msg, str):
            self.problem = f"a text message from the host: {msg[:80]!r}"
            return
        try:
            self.joiner.add(msg)
        except ValueError as e:
            self.problem = str(e)
        self.changed.set()

    async def offer(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())  # gathers before it returns
        return {"offer": self.pc.localDescription.sdp}

    async def answer(self, sdp, timeout=15):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        await asyncio.wait_for(self.opened.wait(), timeout)
        return {"open": True}

    async def read(self, reqs, out=None, timeout=60):
        ids = [r["id"] for r in reqs]
        if len(set(ids)) != len(ids):
            raise ValueError("request ids must differ")
        j = self.joiner
        for rid in ids:
            j.done.pop(rid, None)
        b0, m0 = j.bytes, j.messages
        t0 = time.perf_counter()
        for r in reqs:
            self.channel.send(json.dumps(r))
        deadline = time.monotonic() + timeout
        while not all(rid in j.done for rid in ids):
            if self.problem:
                raise ValueError(self.problem)
            if self.channel.readyState != "open":
                raise ValueError(f"the channel is {self.channel.readyState}")
            left = deadline - time.monotonic()
            if left <= 0:
                missing = [rid for rid in ids if rid not in j.done]
                raise TimeoutError(f"no whole answer for ids {missing[:10]} after {timeout} s")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass
        seconds = j.last - t0
        frames = []
        for rid in ids:
            head, body = parse_frame(j.done.pop(rid))
            if out:
                with open(os.path.join(out, f"{rid}.bin"), "wb") as f:
                    f.write(body)
            frames.append({**head, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()})
        return {"frames": frames, "seconds": seconds, "bytes": j.bytes - b0, "messages": j.messages - m0}

    def send(self, text=None, hex=None):
        self.channel.send(text if text is not None else bytes.fromhex(hex))
        return {"sent": True}

    def close_channel(self):
        self.channel.close()
        return {"closed": True}

    async def close(self):
        await self.pc.close()
        return {"closed": True}

    def state(self):
        return {"connection": self.pc.connectionState, "channel": self.channel.readyState}

    async def wait_state(self, states, timeout=30):
        deadline = time.monotonic() + timeout
        while self.pc.connectionState not in states and self.channel.readyState not in states:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"still {self.state()} after {timeout} s")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass
        return self.state()


async def serve():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    phone = Offerer()
    out = sys.stdout
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            msg = json.loads(line)
            cmd = msg.pop("cmd")
            fn = getattr(phone, cmd)
            if cmd.startswith("_") or not callable(fn):
                raise ValueError(f"unknown command {cmd}")
            result = fn(**msg)
            if asyncio.iscoroutine(result):
                result = await result
        except Exception as e:  # every failure goes back to the test as an answer
            result = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(result) + "\n")
        out.flush()
    await phone.pc.close()


if __name__ == "__main__":
    asyncio.run(serve())
