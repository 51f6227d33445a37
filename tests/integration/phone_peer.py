"""A phone for the remote-access tests: a real WebRTC offerer (aiortc) that signals through
the realtime database the way the companion app does.

In a test (import it; run it inside the phone's network namespace):

    phone = PhonePeer(db_url, api_key, room_id, ca_file=ca)   # identity_url defaults to db_url
    await phone.connect()            # sign in, write the offer, wait for the answer, open "data"
    header, body = await phone.request({"id": 1, "type": "status", "token": token})
    answers = await phone.request_many([{...}, {...}])    # sent together, answers by id
    await phone.close_channel()      # the device closes its channel
    await phone.close()              # the device closes its peer connection

    sdp = await phone.make_offer()   # or the signaling by the test's own hand: the offer,
    await phone.take_answer(answer)  # then the host's answer (phone_process.py drives it so)

    signin(identity_url, api_key, ca) -> id token;  push_id(ms=None) -> a 20-character push id;
    write_offer / wait_answer / delete_session for tests that script the signaling by hand;
    reassemble(messages) -> {request id: frame bytes};  parse_frame(frame) -> (header, body).

Or as a program, so a test can run it in a namespace and kill it:

    /usr/bin/python3 phone_peer.py --db URL --api-key K --room R --ca CA [--identity URL]
                                   [--session SID] [--timeout S]

prints "READY <session id>" once the channel is open; then reads one command per line:
a JSON request object (answered "ANSWER <json>" with id, status, content_type, body_b64 and
length), "many <json list>" (one ANSWER line per request, in the order they came back),
"close-channel", "close" or end of input. Failures print "ERROR <text>" and end it.

The peer always runs with an empty ICE server list (no STUN server outside the test).
"""
import argparse
import asyncio
import base64
import json
import os
import secrets
import ssl
import struct
import sys
import time
import urllib.error
import urllib.request

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

PUSH_CHARS = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"


def push_id(ms=None):
    """A push id as the database makes them: 8 characters of creation time, 12 random."""
    ms = int(time.time() * 1000) if ms is None else int(ms)
    head = ""
    for _ in range(8):
        head = PUSH_CHARS[ms % 64] + head
        ms //= 64
    return head + "".join(secrets.choice(PUSH_CHARS) for _ in range(12))


def _open(url, method="GET", body=None, ca=None, timeout=10):
    ctx = ssl.create_default_context(cafile=ca) if ca else ssl.create_default_context()
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    with opener.open(req, timeout=timeout) as resp:
        text = resp.read().decode()
        return json.loads(text) if text else None


def signin(identity_url, api_key, ca=None):
    """Anonymous sign-up; the id token."""
    answer = _open(f"{identity_url}/v1/accounts:signUp?key={api_key}", "POST", {"returnSecureToken": True}, ca)
    return answer["idToken"]


def write_offer(db_url, room_id, sid, sdp, token, ca=None):
    _open(f"{db_url}/rooms/{room_id}/sessions/{sid}.json?auth={token}", "PUT",
          {"offer": {"sdp": sdp, "type": "offer"}}, ca)


def read_session(db_url, room_id, sid, token, ca=None):
    return _open(f"{db_url}/rooms/{room_id}/sessions/{sid}.json?auth={token}", ca=ca)


def delete_session(db_url, room_id, sid, token, ca=None):
    _open(f"{db_url}/rooms/{room_id}/sessions/{sid}.json?auth={token}", "DELETE", None, ca)


def wait_answer(db_url, room_id, sid, token, ca=None, timeout=30.0):
    """The host's answer SDP, polled until it is there (bounded by `timeout`)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = _open(f"{db_url}/rooms/{room_id}/sessions/{sid}/answer.json?auth={token}", ca=ca)
        if isinstance(value, dict) and value.get("sdp"):
            return value
        time.sleep(0.1)
    raise TimeoutError(f"no answer for session {sid} within {timeout} s")


def parse_frame(frame):
    """(header dict, body bytes) of one response frame."""
    (n,) = struct.unpack(">I", frame[:4])
    return json.loads(frame[4:4 + n].decode()), frame[4 + n:]


class Reassembler:
    """Chunk envelopes (request id u32, seq u16, total u16, payload) joined per request."""

    def __init__(self):
        self.parts = {}

    def add(self, message):
        """Takes one binary message; the whole frame once its last chunk came, else None."""
        if len(message) < 8:
            raise ValueError(f"chunk of {len(message)} bytes")
        rid, seq, total = struct.unpack(">IHH", message[:8])
        got = self.parts.setdefault(rid, {})
        if seq in got or seq >= total:
            raise ValueError(f"chunk {seq}/{total} of request {rid} repeated or out of range")
        got[seq] = message[8:]
        if len(got) < total:
            return None
        del self.parts[rid]
        return rid, b"".join(got[i] for i in range(total))


def reassemble(messages):
    r = Reassembler()
    out = {}
    for m in messages:
        done = r.add(m)
        if done:
            out[done[0]] = done[1]
    return out


class PhonePeer:
    def __init__(self, db_url, api_key, room_id, ca_file=None, identity_url=None, session_id=None, label="data"):
        self.db_url, self.api_key, self.room_id, self.ca = db_url, api_key, room_id, ca_file
        self.identity_url = identity_url or db_url
        self.sid = session_id or push_id()
        self.label = label
        self.pc = None
        self.dc = None
        self.channels = []  # every channel the phone opened, self.dc first
        self.token = None
        self.frames = asyncio.Queue()
        self.channel_closed = asyncio.Event()
        self._reassembler = Reassembler()
        self._opened = None
        # What came on the channel: every message, text or binary, counted when it arrives.
        self.received_bytes = 0
        self.received_messages = 0
        self.last_message = 0.0

    async def _io(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(None, fn, *args)

    async def connect(self, timeout=30.0):
        """Signs in, writes the offer, waits for the answer and for the channel to open."""
        self.token = await self._io(signin, self.identity_url, self.api_key, self.ca)
        sdp = await self.make_offer()
        await self._io(write_offer, self.db_url, self.room_id, self.sid, sdp, self.token, self.ca)
        answer = await self._io(wait_answer, self.db_url, self.room_id, self.sid, self.token, self.ca, timeout)
        await self.take_answer(answer["sdp"], timeout)
        return self.sid

    async def make_offer(self, channels=1):
        """The connection and its channels (`channels` of them, all read alike); the offer's SDP
        once gathering is over (for a test that writes the offer itself)."""
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self._opened = asyncio.Event()
        for i in range(channels):
            dc = self.pc.createDataChannel(self.label if i == 0 else f"{self.label}-{i}")
            dc.on("message", self._on_message)
            self.channels.append(dc)
        self.dc = self.channels[0]
        self.dc.on("open", self._opened.set)
        self.dc.on("close", self.channel_closed.set)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        return self.pc.localDescription.sdp

    async def take_answer(self, sdp, timeout=30.0):
        """The host's answer; returns once the channel is open."""
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        await asyncio.wait_for(self._opened.wait(), timeout)

    def _on_message(self, message):
        self.received_bytes += len(message)
        self.received_messages += 1
        self.last_message = time.perf_counter()
        if isinstance(message, str):
            self.frames.put_nowait(ValueError(f"text message from the host: {message[:80]!r}"))
            return
        try:
            done = self._reassembler.add(message)
        except ValueError as e:
            self.frames.put_nowait(e)
            return
        if done:
            self.frames.put_nowait(done)

    def send(self, request, channel=None):
        """Sends one request (a dict as JSON text, or bytes/str as they are), on the first
        channel or on `channel`."""
        (channel or self.dc).send(json.dumps(request) if isinstance(request, dict) else request)

    def open_channels(self):
        return [c for c in self.channels if c.readyState == "open"]

    async def next_frame(self, timeout=30.0):
        item = await asyncio.wait_for(self.frames.get(), timeout)
        if isinstance(item, Exception):
            raise item
        return item

    async def request(self, request, timeout=30.0):
        """One request; its (header, body)."""
        self.send(request)
        _, frame = await self.next_frame(timeout)
        return parse_frame(frame)

    async def request_many(self, requests, timeout=60.0):
        """Several requests sent together; {request id: (header, body)} and the order of arrival."""
        for r in requests:
            self.send(r)
        out, order = {}, []
        for _ in requests:
            rid, frame = await self.next_frame(timeout)
            out[rid] = parse_frame(frame)
            order.append(rid)
        return out, order

    async def close_channel(self):
        self.dc.close()

    async def close(self):
        if self.pc:
            await self.pc.close()


async def _main(args):
    phone = PhonePeer(args.db, args.api_key, args.room, args.ca, args.identity, args.session)
    try:
        sid = await phone.connect(args.timeout)
    except Exception as e:  # noqa: BLE001 - reported to the test
        print(f"ERROR {type(e).__name__}: {e}", flush=True)
        await phone.close()
        return 1
    print(f"READY {sid}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def say(rid, header, body):
        print("ANSWER " + json.dumps({**header, "request": rid, "length": len(body),
                                      "body_b64": base64.b64encode(body).decode()}), flush=True)

    try:
        while True:
            line = (await reader.readline()).decode().strip()
            if not line or line == "close":
                break
            if line == "close-channel":
                await phone.close_channel()
                print("OK", flush=True)
            elif line.startswith("many "):
                answers, order = await phone.request_many(json.loads(line[5:]), args.timeout)
                for rid in order:
                    say(rid, *answers[rid])
            else:
                phone.send(line)
                rid, frame = await phone.next_frame(args.timeout)
                say(rid, *parse_frame(frame))
    except Exception as e:  # noqa: BLE001
        print(f"ERROR {type(e).__name__}: {e}", flush=True)
        return 1
    finally:
        await phone.close()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--identity")
    ap.add_argument("--api-key", required=True)
    ap.add_argument("--room", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--session")
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()
    os.environ.pop("HTTPS_PROXY", None)
    sys.exit(asyncio.run(_main(args)))


if __name__ == "__main__":
    main()
