"""A fake of the hosted realtime JSON database and its identity service, for tests.

It speaks the real wire protocol over HTTPS on 127.0.0.1 with a certificate the test makes
(make_test_ca), so the program trusts it through PAGORA_CA_FILE with verification on:

  POST /v1/accounts:signUp?key=KEY          anonymous sign-up -> {"idToken": ..., ...}
  GET|PUT|PATCH|DELETE /{path}.json?auth=T  REST on an in-memory tree: PUT replaces, null and
                                            empty objects remove, empty parents vanish, GET of
                                            a missing path answers null; 401 for a token that
                                            was not issued or has expired
  GET /{path}.json with Accept: text/event-stream
                                            the streamed read: a put of the whole node at "/",
                                            then put and patch events at the depth written,
                                            keep-alive, cancel and auth_revoked

A plain-HTTP control API on another loopback port lets tests script it (FakeControl below):
failures (status and count per method and path), slow answers (a delay per method and path:
a client that leaves during it is recorded with status 499 and its request has no effect),
token expiry, events and raw bytes sent to
open streams, writes made as a device would (also quietly, without events, and of a raw JSON
text kept as it is: nested deeper than Python's json can read), a latency per method, as
a distant database's are (the request waits, then is served; others go on meanwhile), the
value at one path, and a record of every request (or only a count of them, for floods).

Run: /usr/bin/python3 fake_database.py --cert C --key K [--api-key KEY] [--keepalive S]
          [--bind ADDR] [--control-unix PATH]
prints "READY https=PORT control=PORT" and serves until its standard input closes. --bind
serves the database on another address (e.g. 0.0.0.0 inside a test's network namespace);
--control-unix serves the control API on a Unix socket instead (control=0), which a test
outside that namespace can still reach.
"""
import argparse
import asyncio
import http.client
import json
import secrets
import socket
import ssl
import subprocess
import sys
import urllib.parse
import urllib.request

from aiohttp import web

FORBIDDEN_KEY_CHARS = set(".$#[]/") | {chr(c) for c in range(32)} | {chr(127)}


# --- the tree ----------------------------------------------------------------------------

class RawJson:
    """A value kept as the JSON text it was written as, sent as that text."""

    def __init__(self, text):
        self.text = text


def to_json(value):
    """The one-line JSON text of a tree value, raw values as their own text."""
    if isinstance(value, RawJson):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + to_json(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(to_json(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def shown(value):
    """A raw value as {"raw_bytes": N} for the control API's answers."""
    return {"raw_bytes": len(value.text)} if isinstance(value, RawJson) else value


def normalize(value):
    """The value as the database keeps it: lists become objects keyed "0", "1", ...; null
    children are dropped; objects left empty count as null."""
    if isinstance(value, list):
        value = {str(i): v for i, v in enumerate(value)}
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            v = normalize(v)
            if v is not None:
                out[str(k)] = v
        return out or None
    return value


def as_answer(value):
    """Objects whose keys are mostly the integers 0..n come back as lists, as the service does."""
    if isinstance(value, dict):
        value = {k: as_answer(v) for k, v in value.items()}
        keys = list(value)
        if keys and all(k.isdigit() and (k == "0" or not k.startswith("0")) for k in keys):
            top = max(int(k) for k in keys)
            if len(keys) * 2 > top + 1:
                return [value.get(str(i)) for i in range(top + 1)]
    return value


class Tree:
    def __init__(self):
        self.root = None

    def get(self, parts):
        node = self.root
        for p in parts:
            if not isinstance(node, dict) or p not in node:
                return None
            node = node[p]
        return node

    def set(self, parts, value):
        value = normalize(value)
        if not parts:
            self.root = value
            return
        if not isinstance(self.root, dict):
            self.root = {}
        chain = [self.root]
        node = self.root
        for p in parts[:-1]:
            child = node.get(p)
            if not isinstance(child, dict):
                child = {}
                node[p] = child
            node = child
            chain.append(node)
        if value is None:
            node.pop(parts[-1], None)
        else:
            node[parts[-1]] = value
        # Empty parents vanish.
        for i in range(len(chain) - 1, 0, -1):
            if not chain[i]:
                chain[i - 1].pop(parts[i - 1], None)
        if not self.root:
            self.root = None


def split_path(path):
    return [p for p in path.split("/") if p]


# --- the service -------------------------------------------------------------------------

class Stream:
    def __init__(self, parts, token):
        self.parts = parts
        self.token = token
        self.queue = asyncio.Queue()

    def event(self, name, data):
        self.queue.put_nowait(("bytes", f"event: {name}\ndata: {to_json(data)}\n\n".encode()))


class FakeDatabase:
    def __init__(self, api_key="test-api-key", keepalive=0.0):
        self.api_key = api_key
        self.keepalive = keepalive
        self.reset()

    def reset(self):
        self.tree = Tree()
        self.tokens = {}  # token -> "valid" | "expired"
        self.rules = []
        self.delays = []
        self.requests = []
        self.latency = {}  # method -> seconds each request of it waits before it is served
        self.counting = False  # True: requests are counted by kind, not recorded
        self.counts = {}
        self.redirects = 0
        for s in list(getattr(self, "streams", ())):
            s.queue.put_nowait(("close",))
        self.streams = set()

    # Scripted failures: the first rule that matches answers instead of the service.
    def scripted(self, kind, path):
        for rule in self.rules:
            if rule["times"] <= 0:
                continue
            if rule.get("method", "*") not in ("*", kind):
                continue
            if "path" in rule and not path.startswith(rule["path"]):
                continue
            rule["times"] -= 1
            return rule["status"]
        return None

    # Scripted slowness: the first delay that matches holds the request before it has any effect.
    # A client that leaves meanwhile is recorded with status 499 and its request does nothing:
    # true then.
    async def held(self, request, kind, path, body):
        for delay in self.delays:
            if delay["times"] <= 0 or delay.get("method", "*") not in ("*", kind):
                continue
            if "path" in delay and (path is None or not path.startswith(delay["path"])):
                continue
            delay["times"] -= 1
            loop = asyncio.get_running_loop()
            end = loop.time() + delay["seconds"]
            while loop.time() < end:
                if request.transport is None or request.transport.is_closing():
                    self.record(request, kind, path, body, 499)
                    return True
                await asyncio.sleep(0.02)
            return False
        return False

    def record(self, request, kind, path, body, status):
        if self.counting:
            key = f"{kind} {status}"
            self.counts[key] = self.counts.get(key, 0) + 1
            return
        q = request.rel_url.query
        self.requests.append({
            "kind": kind, "method": request.method, "raw_path": request.rel_url.raw_path, "path": path,
            "auth": q.get("auth"), "key": q.get("key"), "query": request.rel_url.raw_query_string,
            "content_type": request.headers.get("Content-Type"), "accept": request.headers.get("Accept"),
            "body": body, "status": status,
        })

    @staticmethod
    def error(status, message):
        return web.json_response({"error": message}, status=status)

    async def signup(self, request):
        body = (await request.read()).decode("utf-8", "replace")
        key = request.rel_url.query.get("key", "")
        if await self.held(request, "SIGNUP", "", body):
            return web.Response(status=499)
        status = self.scripted("SIGNUP", "")
        if status is None and key != self.api_key:
            status = 400
        self.record(request, "SIGNUP", "", body, status or 200)
        if status == 400:
            return web.json_response({"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",
                                                "status": "INVALID_ARGUMENT"}}, status=400)
        if status:
            return web.json_response({"error": {"code": status, "message": "scripted"}}, status=status)
        token = "fake-id-token." + secrets.token_urlsafe(24)
        self.tokens[token] = "valid"
        return web.json_response({"kind": "identitytoolkit#SignupNewUserResponse", "idToken": token,
                                  "refreshToken": "fake-refresh." + secrets.token_urlsafe(16),
                                  "expiresIn": "3600", "localId": secrets.token_hex(14)})

    def parse_path(self, request):
        raw = request.rel_url.raw_path
        if not raw.endswith(".json"):
            return None
        parts = []
        for piece in raw[:-len(".json")].split("/"):
            if not piece:
                continue
            key = urllib.parse.unquote(piece, errors="strict")
            if any(c in FORBIDDEN_KEY_CHARS for c in key):
                raise ValueError(f"Invalid key: {key!r}")
            parts.append(key)
        return parts

    def auth_problem(self, request):
        state = self.tokens.get(request.rel_url.query.get("auth", ""))
        if state == "valid":
            return None
        return "Auth token is expired" if state == "expired" else "Permission denied"

    async def database(self, request):
        body = (await request.read()).decode("utf-8", "replace")
        streaming = request.method == "GET" and "text/event-stream" in request.headers.get("Accept", "")
        kind = "STREAM" if streaming else request.method
        if self.latency.get(kind):
            await asyncio.sleep(self.latency[kind])
        try:
            parts = self.parse_path(request)
        except ValueError as e:
            self.record(request, kind, None, body, 400)
            return self.error(400, f"Invalid path: {e}")
        if parts is None:
            self.record(request, kind, None, body, 404)
            return web.Response(status=404, text="Not Found")
        path = "/".join(parts)
        if await self.held(request, kind, path, body):
            return web.Response(status=499)
        status = self.scripted(kind, path)
        if status is None and self.auth_problem(request):
            status = 401
        if status is None and streaming and self.redirects > 0:
            self.redirects -= 1
            self.record(request, kind, path, body, 307)
            raise web.HTTPTemporaryRedirect(str(request.rel_url) + "&ns=redirected")
        self.record(request, kind, path, body, status or 200)
        if status == 401:
            return self.error(401, self.auth_problem(request) or "Permission denied")
        if status:
            return self.error(status, "scripted failure")
        if streaming:
            return await self.stream(request, parts)
        if request.method == "GET":
            return self.json_answer(as_answer(self.tree.get(parts)))
        if request.method == "DELETE":
            self.write("put", parts, None)
            return self.json_answer(None)
        try:
            value = json.loads(body)
        except ValueError:
            return self.error(400, "Invalid data; couldn't parse JSON object, array, or value.")
        if request.method == "PUT":
            self.write("put", parts, value)
            return self.json_answer(value)
        if request.method == "PATCH":
            if not isinstance(value, dict):
                return self.error(400, "Invalid data; couldn't parse JSON object.")
            self.write("patch", parts, value)
            return self.json_answer(value)
        return self.error(405, "Method not allowed")

    @staticmethod
    def json_answer(value):
        return web.Response(text=to_json(value), content_type="application/json")

    # Writes and the events they give to open streams (none for a quiet write).
    def write(self, method, parts, value, quiet=False):
        if method == "put":
            self.tree.set(parts, value)
        else:
            for k, v in value.items():
                self.tree.set(parts + split_path(k), v)
        for s in [] if quiet else list(self.streams):
            depth = len(s.parts)
            if parts[:depth] == s.parts:
                rel = "/" + "/".join(parts[depth:])
                if method == "put":
                    s.event("put", {"path": rel, "data": as_answer(normalize(value))})
                else:
                    s.event("patch", {"path": rel, "data": value})
            elif s.parts[:len(parts)] == parts:
                s.event("put", {"path": "/", "data": as_answer(self.tree.get(s.parts))})

    async def stream(self, request, parts):
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream; charset=utf-8",
                                           "Cache-Control": "no-cache"})
        await resp.prepare(request)
        s = Stream(parts, request.rel_url.query.get("auth"))
        s.event("put", {"path": "/", "data": as_answer(self.tree.get(parts))})
        self.streams.add(s)
        try:
            while True:
                try:
                    item = await asyncio.wait_for(s.queue.get(), self.keepalive or None)
                except asyncio.TimeoutError:
                    s.event("keep-alive", None)
                    continue
                if item[0] == "close":
                    break
                await resp.write(item[1])
            await resp.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.streams.discard(s)
        return resp

    # --- control ------------------------------------------------------------------------

    async def control(self, request):
        action = request.match_info["action"]
        args = await request.json() if request.can_read_body else {}
        if action == "reset":
            self.reset()
        elif action == "fail":
            self.rules.append({"method": args.get("method", "*"), "status": int(args["status"]),
                               "times": int(args.get("times", 1)), **({"path": args["path"]} if "path" in args else {})})
        elif action == "delay":
            self.delays.append({"method": args.get("method", "*"), "seconds": float(args["seconds"]),
                                "times": int(args.get("times", 1)), **({"path": args["path"]} if "path" in args else {})})
        elif action == "expire":
            expired = [t for t in self.tokens if args.get("token") in (None, t)]
            for t in expired:
                self.tokens[t] = "expired"
            for s in list(self.streams):
                if s.token in expired:
                    s.event("auth_revoked", "credential is no longer valid")
                    s.queue.put_nowait(("close",))
        elif action == "event":
            for s in list(self.streams):
                s.event(args["event"], args.get("data"))
                if args.get("close") or args["event"] == "cancel":
                    s.queue.put_nowait(("close",))
        elif action == "raw":
            data = bytes.fromhex(args["hex"]) if "hex" in args else args["text"].encode()
            for s in list(self.streams):
                s.queue.put_nowait(("bytes", data))
        elif action == "close":
            for s in list(self.streams):
                s.queue.put_nowait(("close",))
        elif action == "redirect":
            self.redirects = int(args.get("times", 1))
        elif action == "write":
            self.write(args.get("method", "put"), split_path(args["path"]), args.get("value"), args.get("quiet", False))
        elif action == "write_raw":
            self.write("put", split_path(args["path"]), RawJson(args["text"]), args.get("quiet", False))
        elif action == "latency":
            # {"method": "DELETE", "seconds": 0.2}: every such request waits; 0 ends it.
            self.latency[args["method"]] = float(args.get("seconds", 0))
        elif action == "count":
            # {"on": true}: requests counted by kind and status from now on, not recorded.
            self.counting = bool(args.get("on", True))
            self.counts = {}
            self.requests = []
        elif action == "get":
            return web.json_response({"value": self.tree.get(split_path(args["path"])), "counts": self.counts,
                                      "streams": len(self.streams)},
                                     dumps=lambda o: json.dumps(o, default=shown))
        elif action != "state":
            return web.json_response({"error": f"unknown action {action}"}, status=404)
        return web.json_response({"tree": self.tree.root, "requests": self.requests,
                                  "tokens": self.tokens, "streams": len(self.streams)},
                                 dumps=lambda o: json.dumps(o, default=shown))

    # --- serving ------------------------------------------------------------------------

    async def serve(self, cert, key, bind="127.0.0.1", control_unix=None):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        service = web.Application()
        service.router.add_post("/v1/accounts:signUp", self.signup)
        service.router.add_route("*", "/{tail:.*}", self.database)
        control = web.Application(client_max_size=64 * 1024 * 1024)  # large records written in one call
        control.router.add_post("/control/{action}", self.control)
        ports = []
        self.runners = []
        for app, tls in ((service, ctx), (control, None)):
            runner = web.AppRunner(app, handle_signals=False, access_log=None)
            await runner.setup()
            if tls is None and control_unix:
                site = web.UnixSite(runner, control_unix, shutdown_timeout=0.5)
                await site.start()
                self.runners.append(runner)
                ports.append(0)
                continue
            site = web.TCPSite(runner, bind if tls else "127.0.0.1", 0, ssl_context=tls, shutdown_timeout=0.5)
            await site.start()
            self.runners.append(runner)
            ports.append(site._server.sockets[0].getsockname()[1])
        return ports


class FakeControl:
    """The tests' side of the control API."""

    def __init__(self, control_port, https_port, unix=None, host="127.0.0.1"):
        self.base = f"http://127.0.0.1:{control_port}/control/"
        self.url = f"https://{host}:{https_port}"
        self.unix = unix
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy

    def call(self, action, **args):
        body = json.dumps(args).encode()
        if self.unix:
            conn = _UnixHTTPConnection(self.unix)
            try:
                conn.request("POST", "/control/" + action, body=body, headers={"Content-Type": "application/json"})
                return json.load(conn.getresponse())
            finally:
                conn.close()
        req = urllib.request.Request(self.base + action, data=body,
                                     headers={"Content-Type": "application/json"}, method="POST")
        with self.opener.open(req, timeout=10) as resp:
            return json.load(resp)

    def state(self):
        return self.call("state")


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.unix_path)


def make_test_ca(folder, ips=()):
    """A CA and a server certificate for 127.0.0.1 (and `ips`) signed by it; gives (ca, cert, key) paths."""
    folder = str(folder)
    ca_key, ca, key, csr, cert, ext = (f"{folder}/{n}" for n in
                                       ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "san.cnf"))
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=Pagora test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        sans = ",".join(["IP:127.0.0.1", *(f"IP:{ip}" for ip in ips), "DNS:localhost"])
        f.write(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


class FakeDatabaseProcess:
    """The fake database as a process of its own, started through `wrap` (e.g. a network
    namespace's command prefix), ready once it has said so; `control` scripts it. Ends when
    closed (also as a context manager).

        with FakeDatabaseProcess(cert, key, api_key) as db:
            db.control.call("state")
    """

    def __init__(self, cert, key, api_key, *, wrap=(), bind=None, control_unix=None, host="127.0.0.1"):
        argv = [*wrap, "/usr/bin/python3", __file__, "--cert", str(cert), "--key", str(key), "--api-key", api_key]
        if bind:
            argv += ["--bind", bind]
        if control_unix:
            control_unix = str(control_unix)
            argv += ["--control-unix", control_unix]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = self.proc.stdout.readline().split()
            assert line and line[0] == "READY", f"the fake database did not start: {line}"
            ports = dict(f.split("=") for f in line[1:])
            self.https_port = int(ports["https"])
            self.control = FakeControl(int(ports["control"]), self.https_port, unix=control_unix, host=host)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--api-key", default="test-api-key")
    ap.add_argument("--keepalive", type=float, default=0.0, help="seconds between keep-alive events; 0: none")
    ap.add_argument("--bind", default="127.0.0.1", help="address the database listens on")
    ap.add_argument("--control-unix", help="serve the control API on this Unix socket")
    args = ap.parse_args()

    async def run():
        db = FakeDatabase(args.api_key, args.keepalive)
        https_port, control_port = await db.serve(args.cert, args.key, args.bind, args.control_unix)
        print(f"READY https={https_port} control={control_port}", flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)  # until the test closes our input
        for s in list(db.streams):
            s.queue.put_nowait(("close",))
        for r in db.runners:
            await r.cleanup()

    asyncio.run(run())


if __name__ == "__main__":
    main()
