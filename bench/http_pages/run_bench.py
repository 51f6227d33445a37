#!/usr/bin/python3
"""HTTPS page-serving benchmark: Pagora's server against nginx, same certificate, same files.

    /usr/bin/python3 bench/http_pages/run_bench.py [--bin build/bin] [--seconds 10] [--long 60]
    /usr/bin/python3 bench/http_pages/run_bench.py --hostile [--bin build/bin] [--seconds 10]
                                                   [--attackers slow-heads,endless-bodies,...]

Builds a library (a ZIP and a PDF book), starts pagora_api_harness on loopback, fills the page
cache, then drives both servers with wrk over TLS with keep-alive at 1, 8 and 64 connections
(two alternating rounds per server, the better one counts; then a --long-second run at 64
connections samples Pagora's memory). Prints
requests per second, p50/p99 latency and the ratio to nginx, then the uncached page latency
(p50) of a ZIP and a PDF book. The last line reads
    nginx_ratio_8=R nginx_ratio_64=R errors=N

With --hostile, only the run under attack (about 5 x --seconds): 64 well-behaved keep-alive
connections read cached pages with wrk, alone, then alone while the hostile clients' CPUs only
spin (one busy process each), then while hostile clients run, then alone again. The test
server starts as a desktop session starts programs, with a soft limit of 1,024 descriptors
(prlimit; the hard limit is this process's). The hostile clients, each kind in a process of
its own (this script with --attack KIND), on 127.0.0.1 unless said:
  - 256 connections sending their request head one byte a second;
  - 64 connections sending endless chunked bodies (a chunk-size line without end), each
    starting over on a new connection once the server has refused it;
  - 64 keep-alive connections asking with wrong tokens as fast as one Python process can;
  - one client registering devices as fast as it can: a discovery datagram for a nonce, then
    POST /api/devices/register with it. The server gives one address the same nonce for a
    minute unless it has been used, and each nonce once, so the flood is a round trip of
    datagram and registration per device; its rate is printed;
  - 16 keep-alive clients posting 60 KiB registration bodies of about 7,300 members each
    (short distinct keys, no nonce the server gave) to POST /api/devices/register as fast as
    they can: every body is read before it is refused, or turned away before it is read;
  - 16 more posting 60 KiB registration bodies of objects nested 62 deep, 9 members a level
    (the next level first), the same way;
  - a LAN host (127.0.0.4) holding 3,000 connections, past the server's soft limit, that
    stall in the TLS handshake, in the request head or in the body (a third each), making each
    one the server closes again twice a second;
  - a LAN host (127.0.0.3) registering devices over and over as a phone does: a discovery
    datagram from its address, then the registration on a new connection.
While they run, a new device registers five times as a phone does (a discovery datagram from
an address of its own, 127.0.0.2, for a nonce, then the registration on a new connection from
there), and once before they start; each one's time from the datagram to the answer is printed.
--attackers runs only the kinds named (what each one costs the good clients). The test server
runs with --discovery-port 0. On 8 or more CPUs the server, wrk and the hostile clients each
get CPUs of their own (--cpus, default half, a quarter and the rest), the same in every run:
the ratio then measures what the attacks cost the server, not what the load generators on the
same machine take from it (--cpus none shares every CPU). On a virtual machine CPUs "of their
own" still share the host's cores and caches, so that busy processes on the hostile clients'
CPUs slow the server by themselves: the ratio is taken against the run with those CPUs
spinning, and the ratio against the idle machine is printed beside it. Prints the good
clients' req/s and p99 in each run, what the hostile clients achieved, the server's CPU time,
peak memory and descriptors, and where the event-loop threads' time went (sampled from /proc:
running or waiting for a CPU, waiting on a lock, named when it is one of the program's globals
such as the configuration lock, or waiting for sockets); the last line reads
    hostile_ratio=R peak_mb=M register_ms=T idle_ratio=R
(good req/s under attack over good req/s with the hostile clients' CPUs spinning, or alone
without CPUs of their own; peak memory over the whole hostile run; the slowest of the new
device's registrations under attack; good req/s under attack over the better run alone).
Targets: hostile_ratio >= 0.7, peak memory under 300 MB, register_ms <= 1000.
"""
import argparse
import http.client
import json
import os
import resource
import pathlib
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from api_harness import Client, Harness  # noqa: E402
from support.books import make_zip_and_pdf_shelf  # noqa: E402
from support.cpus import busy_loops, cpu_partition, pin_process  # noqa: E402
from support.hostile import StalledConnections, many_members, nested_members  # noqa: E402
from support.process import rss_kib  # noqa: E402

PAGES = 24


def raise_own_limit(need):
    """This process's soft descriptor limit raised to `need` at least (as far as its hard limit
    goes)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else min(need, hard), hard))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(work, cert, key, root_dir, workers):
    port = free_port()
    work.mkdir(parents=True, exist_ok=True)
    conf = work / "nginx.conf"
    for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (work / d).mkdir(exist_ok=True)
    conf.write_text(f"""
worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        location /pages/ {{ alias {root_dir}/; default_type image/jpeg; }}
    }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", str(work), "-c", str(conf), "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start: " + proc.stderr.read().decode(errors="replace"))


def wrk_script(work, name, paths, token):
    lua = work / f"{name}.lua"
    items = ",".join(json.dumps(p) for p in paths)
    auth = f'wrk.headers["Authorization"] = "Bearer {token}"\n' if token else ""
    lua.write_text(auth + "local paths = {" + items + "}\nlocal i = 0\n"
                   "request = function()\n  i = i % #paths + 1\n  return wrk.format(\"GET\", paths[i])\nend\n")
    return lua


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        raise ValueError(f"unreadable latency {text!r}")
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000, "m": v * 60000}[m.group(2)]


def parse_wrk(out):
    """(requests per second, p50 ms, p99 ms, errors) from wrk's --latency report."""
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return rps, p50, p99, errors


def run_wrk(port, lua, conns, seconds, cpus=None):
    threads = min(conns, 4)
    pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
    out = subprocess.run([*pin, "wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency",
                          "-s", str(lua), f"https://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    if "Requests/sec" not in out or "50%" not in out:
        raise RuntimeError("wrk gave no result:\n" + out)
    return parse_wrk(out)




def run_with_rss(port, lua, conns, seconds, pid):
    proc = subprocess.Popen(["wrk", "-t", "4", "-c", str(conns), "-d", f"{seconds}s", "--latency",
                             "-s", str(lua), f"https://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
    samples = []
    t0 = time.time()
    while proc.poll() is None and time.time() - t0 < seconds + 60:
        samples.append(rss_kib(pid))
        time.sleep(1)
    out = proc.communicate(timeout=60)[0]
    return parse_wrk(out), samples


def uncached_p50(h, token, bid, count, cache_dir):
    for f in cache_dir.glob(f"{bid}_*"):
        f.unlink()
    c = Client("127.0.0.1", h.port, h.fingerprint, timeout=60)
    times = []
    for n in range(count):
        t = time.perf_counter()
        status = c.request("GET", f"/api/books/{bid}/pages/{n}", {"Authorization": f"Bearer {token}"})[0]
        times.append((time.perf_counter() - t) * 1000)
        assert status == 200, status
    c.close()
    return statistics.median(times)


# ---- hostile clients -------------------------------------------------------------------
# Each kind runs in a process of its own (this script with --attack KIND) until its deadline,
# then prints one JSON line of what it achieved.

SLOW_HEADS, ENDLESS_BODIES, WRONG_TOKENS, MEMBER_BODIES, NESTED_BODIES = 256, 64, 64, 16, 16
MEMBER_BODY_BYTES = 60 * 1024
NESTED_DEPTH = 62
# The LAN host holding stalled connections: past the soft descriptor limit the server is
# started with (a desktop's 1,024).
STALLED, STALLED_HOST, SOFT_LIMIT = 3000, "127.0.0.4", 1024
REGISTER_LOOP_HOST, PHONE_HOST = "127.0.0.3", "127.0.0.2"
ATTACKS = ("slow-heads", "endless-bodies", "wrong-tokens", "register-flood", "member-bodies", "nested-bodies",
           "stalled-connections", "register-loop")
# For --costs only: 60 KiB bodies posted to a route that takes none (answered 405 once read),
# what receiving such a body costs without any reading of it.
REFUSED_BODIES = 16
COST_KINDS = ATTACKS + ("refused-bodies",)
BODY_FIRST = {"reg_nonce": "not-given", "device_id": "members", "device_name": "members"}


def insecure_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # loopback only; the clients do not care whom they attack
    return ctx


def tls_connect(port, ctx):
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5))


def attack_slow_heads(port, deadline):
    """Connections sending a request head one byte a second; one cut off is made again."""
    ctx = insecure_tls()
    head = b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000
    socks = [None] * SLOW_HEADS
    sent = [0] * SLOW_HEADS
    made = cut = 0
    for _ in range(100000):
        if time.time() >= deadline:
            break
        tick = time.time()
        for i in range(SLOW_HEADS):
            if time.time() >= deadline:
                break
            try:
                if socks[i] is None:
                    socks[i], sent[i] = tls_connect(port, ctx), 0
                    made += 1
                socks[i].send(head[sent[i] % len(head):][:1])
                sent[i] += 1
            except (OSError, ssl.SSLError):
                if socks[i] is not None:
                    cut += 1
                    socks[i].close()
                socks[i] = None
        time.sleep(max(0.0, 1 - (time.time() - tick)))
    held = sum(1 for s in socks if s is not None)
    for s in socks:
        if s is not None:
            s.close()
    return {"connections_made": made, "cut_off": cut, "held_at_end": held}


def attack_endless_bodies(port, deadline):
    """Connections sending a chunked body whose chunk-size line never ends."""
    head = b"POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    junk = b"f" * 65536
    totals = {"bytes_sent": 0, "cut_off": 0, "connections_made": 0}
    lock = threading.Lock()

    def one():
        ctx = insecure_tls()
        sent = cut = made = 0
        for _ in range(100000):
            if time.time() >= deadline:
                break
            try:
                s = tls_connect(port, ctx)
            except (OSError, ssl.SSLError):
                time.sleep(0.05)
                continue
            made += 1
            try:
                s.sendall(head)
                for _ in range(1000000):
                    if time.time() >= deadline:
                        break
                    s.sendall(junk)
                    sent += len(junk)
            except (OSError, ssl.SSLError):
                cut += 1
            finally:
                s.close()
        with lock:
            totals["bytes_sent"] += sent
            totals["cut_off"] += cut
            totals["connections_made"] += made

    threads = [threading.Thread(target=one, daemon=True) for _ in range(ENDLESS_BODIES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.time() + 30))
    return totals


def keep_alive_clients(port, deadline, count, request, timeout=10, join_slack=30, reopen_on_close=False):
    """`count` threads, each on a keep-alive connection of its own, calling `request(conn, n, i)`
    (client n's i-th request) one after the other until `deadline`; a connection that fails is
    opened anew (and with `reopen_on_close` also one the server closes after an answer). The
    answers' statuses summed, and their rate."""
    statuses = {}
    lock = threading.Lock()

    def one(n):
        mine = {}
        conn = None
        for i in range(10000000):
            if time.time() >= deadline:
                break
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection("127.0.0.1", port, context=insecure_tls(), timeout=timeout)
                request(conn, n, i)
                res = conn.getresponse()
                res.read()
                mine[res.status] = mine.get(res.status, 0) + 1
                if reopen_on_close and res.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException, ssl.SSLError):
                mine["error"] = mine.get("error", 0) + 1
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()
        with lock:
            for k, v in mine.items():
                statuses[str(k)] = statuses.get(str(k), 0) + v

    t0 = time.time()
    threads = [threading.Thread(target=one, args=(n,), daemon=True) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.time() + join_slack))
    return {"statuses": statuses, "req_per_s": sum(statuses.values()) / max(1e-9, time.time() - t0)}


def attack_wrong_tokens(port, deadline):
    """Keep-alive connections asking with wrong tokens, one request after the other."""
    def request(conn, n, i):
        conn.request("GET", "/api/status", headers={"Authorization": f"Bearer wrong-{n}-{i}"})

    return keep_alive_clients(port, deadline, WRONG_TOKENS, request)


def attack_register_flood(port, discovery_port, deadline):
    """Registers devices one after the other, each with a nonce taken by a discovery datagram."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(2)
    conn = None
    statuses = {}
    probe_failures = 0
    t0 = time.time()
    for i in range(10000000):
        if time.time() >= deadline:
            break
        try:
            udp.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", discovery_port))
            nonce = json.loads(udp.recvfrom(4096)[0])["reg_nonce"]
        except (OSError, ValueError, KeyError):
            probe_failures += 1
            continue
        body = json.dumps({"reg_nonce": nonce, "device_id": f"flood-{i}", "device_name": "flood"})
        try:
            if conn is None:
                conn = http.client.HTTPSConnection("127.0.0.1", port, context=insecure_tls(), timeout=10)
            conn.request("POST", "/api/devices/register", body=body, headers={"Content-Type": "application/json"})
            res = conn.getresponse()
            res.read()
            statuses[str(res.status)] = statuses.get(str(res.status), 0) + 1
        except (OSError, http.client.HTTPException, ssl.SSLError):
            statuses["error"] = statuses.get("error", 0) + 1
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()
    udp.close()
    elapsed = max(1e-9, time.time() - t0)
    return {"statuses": statuses, "probe_failures": probe_failures,
            "registrations_per_s": statuses.get("200", 0) / elapsed}


def attack_stalled_connections(port, deadline):
    """One host holding STALLED connections that stall in the TLS handshake, the request head or
    the body; each one the server closes is made again, twice a second."""
    raise_own_limit(STALLED + 500)
    # Many at a time: a TLS handshake waits for the server, which the rest of the attack keeps
    # busy.
    held = StalledConnections("127.0.0.1", port, source=STALLED_HOST, parallel=1000)
    held.open(STALLED, seconds=max(1.0, min(4.0, deadline - time.time())))
    first = held.stalled
    cut = 0
    for _ in range(100000):
        if time.time() >= deadline:
            break
        time.sleep(0.5)
        cut += held.drop_ended()
        held.open(STALLED - len(held.held), seconds=max(0.1, min(2.0, deadline - time.time())))
    out = {"first_stalled": first, "made": held.made, "cut_by_server": cut + held.ended_by_server(),
           "held_at_end": len(held.held)}
    held.close()
    return out


def attack_register_loop(port, discovery_port, deadline):
    """One host registering devices over and over as a phone does: a discovery datagram for a
    nonce, then the registration on a new connection, both from its own address."""
    statuses = {}
    t0 = time.time()
    for i in range(10000000):
        if time.time() >= deadline:
            break
        status = timed_registration(port, discovery_port, f"loop-{i}", source=REGISTER_LOOP_HOST, timeout=5)[1]
        statuses[str(status)] = statuses.get(str(status), 0) + 1
    elapsed = max(1e-9, time.time() - t0)
    return {"statuses": statuses, "registrations_per_s": statuses.get("200", 0) / elapsed}


def padded_body(text, size):
    """A registration body of `size` bytes: the object `text` padded with spaces at its end."""
    return (text[:-1] + " " * (size - len(text)) + "}").encode(), text.count(":")


def attack_bodies(port, deadline, clients, text):
    """Keep-alive clients posting one registration body, one after the other."""
    body, members = padded_body(text, MEMBER_BODY_BYTES)

    def request(conn, n, i):
        conn.request("POST", "/api/devices/register", body=body, headers={"Content-Type": "application/json"})

    out = keep_alive_clients(port, deadline, clients, request, timeout=30, join_slack=60, reopen_on_close=True)
    return {**out, "body_bytes": len(body), "members": members}


def attack_refused_bodies(port, deadline):
    """Keep-alive clients posting 60 KiB bodies where no body is taken: each is received in
    full (the connection goes on after it) and refused."""
    body = b" " * MEMBER_BODY_BYTES

    def request(conn, n, i):
        conn.request("POST", "/api/status", body=body, headers={"Content-Type": "application/json"})

    out = keep_alive_clients(port, deadline, REFUSED_BODIES, request, timeout=30, join_slack=60, reopen_on_close=True)
    return {**out, "body_bytes": len(body)}


TLS_CLIENT = None


def timed_registration(port, discovery_port, device_id, source=PHONE_HOST, timeout=30):
    """A new device's registration as a phone makes it: a discovery datagram for a nonce, then
    the registration on a new connection, both from an address of its own (the flood's address
    gets its own nonce). Its time from the datagram to the answer, in ms, its status, and the
    times of its steps in ms (the nonce, the connection, the answer)."""
    global TLS_CLIENT
    TLS_CLIENT = TLS_CLIENT or insecure_tls()  # made once: making one reads the system's CAs
    t0 = time.monotonic()
    steps = [t0]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    conn = None
    try:
        udp.bind((source, 0))
        udp.settimeout(10)
        udp.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", discovery_port))
        nonce = json.loads(udp.recvfrom(4096)[0])["reg_nonce"]
        steps.append(time.monotonic())
        body = json.dumps({"reg_nonce": nonce, "device_id": device_id, "device_name": "Bench phone"})
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=TLS_CLIENT, timeout=timeout,
                                           source_address=(source, 0))
        conn.connect()
        steps.append(time.monotonic())
        conn.request("POST", "/api/devices/register", body=body, headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        res.read()
        status = res.status
    except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
        status = type(e).__name__
    finally:
        udp.close()
        if conn is not None:
            conn.close()
    end = time.monotonic()
    steps.append(end)
    return (end - t0) * 1000, status, [(b - a) * 1000 for a, b in zip(steps, steps[1:])]


def attacker_main(kind, port, discovery_port, seconds):
    deadline = time.time() + seconds
    if kind == "slow-heads":
        out = attack_slow_heads(port, deadline)
    elif kind == "endless-bodies":
        out = attack_endless_bodies(port, deadline)
    elif kind == "wrong-tokens":
        out = attack_wrong_tokens(port, deadline)
    elif kind == "register-flood":
        out = attack_register_flood(port, discovery_port, deadline)
    elif kind == "member-bodies":
        out = attack_bodies(port, deadline, MEMBER_BODIES, many_members(MEMBER_BODY_BYTES - 1, first=BODY_FIRST))
    elif kind == "nested-bodies":
        out = attack_bodies(port, deadline, NESTED_BODIES,
                            nested_members(MEMBER_BODY_BYTES - 1, depth=NESTED_DEPTH, per_level=9, first=BODY_FIRST))
    elif kind == "stalled-connections":
        out = attack_stalled_connections(port, deadline)
    elif kind == "register-loop":
        out = attack_register_loop(port, discovery_port, deadline)
    elif kind == "refused-bodies":
        out = attack_refused_bodies(port, deadline)
    else:
        sys.exit(f"unknown attack {kind}")
    print(json.dumps(out), flush=True)


def open_files_limits(pid):
    """The soft and hard limits on open descriptors of process `pid`, as text."""
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return tuple(line.split()[3:5])
    return ("?", "?")


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class MemoryWatch:
    """Samples a process's resident memory and open descriptors four times a second while it
    runs."""

    def __init__(self, pid):
        self.pid, self.peak_kb, self._stop = pid, rss_kib(pid), threading.Event()
        self.peak_fds = len(os.listdir(f"/proc/{pid}/fd"))
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.25):
            try:
                self.peak_kb = max(self.peak_kb, rss_kib(self.pid))
                self.peak_fds = max(self.peak_fds, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self.peak_kb / 1024


class LoopStates:
    """Samples, 50 times a second, what each thread of the server is doing: running (or
    waiting for a CPU), waiting on a lock (named when it is one of the program's globals or
    an object one of them refers to, such as the configuration lock), waiting in epoll for
    sockets, or in another system call. The event loops are the threads ever seen in epoll."""

    SYSCALLS = {202: "lock", 232: "epoll", 281: "epoll"}

    def __init__(self, pid, binary):
        self.pid = pid
        binary = pathlib.Path(binary).resolve()
        self.base = 0
        for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
            fields = line.split()
            if len(fields) >= 6 and fields[5] == str(binary) and int(fields[2], 16) == 0:
                self.base = int(fields[0].split("-")[0], 16)
                break
        # (start address, name) of the globals, and of what the globals that are references
        # (pointers) refer to.
        self.objects = []
        try:
            out = subprocess.run(["nm", "-C", "-S", "--defined-only", str(binary)], capture_output=True,
                                 text=True, timeout=60).stdout
            with open(f"/proc/{pid}/mem", "rb") as mem:
                for line in out.splitlines():
                    parts = line.split(" ", 3)
                    if len(parts) != 4 or parts[2] not in "bBdD":
                        continue
                    start, size = self.base + int(parts[0], 16), int(parts[1], 16)
                    self.objects.append((start, parts[3]))
                    if size == 8:
                        try:
                            mem.seek(start)
                            target = int.from_bytes(mem.read(8), "little")
                        except OSError:
                            continue
                        if target:
                            self.objects.append((target, parts[3]))
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.objects.sort()
        self.loops = set()
        self.phases = {}

    def lock_name(self, address):
        lo, hi = 0, len(self.objects)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.objects[mid][0] <= address:
                lo = mid + 1
            else:
                hi = mid
        if lo and address - self.objects[lo - 1][0] < 256:
            return "lock " + self.objects[lo - 1][1]
        return "lock (other)"

    def sample(self, phase, seconds):
        counts = self.phases.setdefault(phase, {})
        deadline = time.time() + seconds
        for _ in range(int(seconds * 60) + 1):
            if time.time() >= deadline:
                break
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                try:
                    state = pathlib.Path(f"/proc/{self.pid}/task/{tid}/stat").read_text().rsplit(")", 1)[1].split()[0]
                    call = pathlib.Path(f"/proc/{self.pid}/task/{tid}/syscall").read_text().split()
                except (OSError, IndexError):
                    continue
                if state == "R" or call[0] == "running":
                    what = "running"
                else:
                    nr = int(call[0]) if call[0].lstrip("-").isdigit() else -1
                    what = self.SYSCALLS.get(nr, "other system call")
                    if what == "lock":
                        what = self.lock_name(int(call[1], 16))
                    elif what == "epoll":
                        self.loops.add(tid)
                counts.setdefault(tid, {}).setdefault(what, 0)
                counts[tid][what] += 1
            time.sleep(0.02)

    def report(self, phase):
        total = {}
        for tid, kinds in self.phases.get(phase, {}).items():
            if tid in self.loops:
                for k, v in kinds.items():
                    total[k] = total.get(k, 0) + v
        n = sum(total.values()) or 1
        return ", ".join(f"{k} {100 * v / n:.0f}%" for k, v in sorted(total.items(), key=lambda kv: -kv[1]))


def timed_wrk(h, lua, seconds, states, phase, cpus=None):
    """wrk at 64 connections, with the server's CPU time meanwhile (in cores) and its threads'
    states sampled."""
    c0, t0 = cpu_seconds(h.proc.pid), time.time()
    sampler = threading.Thread(target=states.sample, args=(phase, seconds), daemon=True)
    sampler.start()
    result = run_wrk(h.port, lua, 64, seconds, cpus)
    sampler.join(timeout=seconds + 10)
    return result, (cpu_seconds(h.proc.pid) - c0) / (time.time() - t0)


def hostile_run(args, work):
    shelf = make_zip_and_pdf_shelf(work / "lib", PAGES)
    # Started as a desktop session starts programs: a soft limit of 1,024 descriptors, a hard
    # limit far above it.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    h = Harness(args.bin, work / "app", config={"scan_dirs": [str(shelf)]},
                args=["--host", "127.0.0.1", "--io-threads", args.io_threads, "--discovery-port", "0"],
                wrap=["prlimit", f"--nofile={SOFT_LIMIT}:{hard}"])
    try:
        token = h.browser_token()
        zip_id = {b["title"]: b["id"] for b in json.loads(h.command("books"))}["Bench Zip"]
        paths = [f"/api/books/{zip_id}/pages/{n}" for n in range(PAGES)]
        c = Client("127.0.0.1", h.port, h.fingerprint, timeout=60)
        for p in paths:
            assert c.request("GET", p, {"Authorization": f"Bearer {token}"})[0] == 200
        c.close()
        lua = wrk_script(work, "good", paths, token)
        part = cpu_partition(args.cpus)
        server_cpus, wrk_cpus, attacker_cpus = part if part else (None, None, None)
        if part:
            pin_process(h.proc.pid, server_cpus)
            print(f"CPUs: server {sorted(server_cpus)}, wrk {sorted(wrk_cpus)}, "
                  f"hostile clients {sorted(attacker_cpus)}")
        watch = MemoryWatch(h.proc.pid)
        states = LoopStates(h.proc.pid, pathlib.Path(args.bin) / "pagora_api_harness")
        idle_mb = rss_kib(h.proc.pid) / 1024

        alone, alone_cpu = timed_wrk(h, lua, args.seconds, states, "alone", wrk_cpus)
        registered_alone = timed_registration(h.port, h.discovery_port, "bench-phone-alone")
        # The same while the hostile clients' CPUs only spin: what their processes' load alone
        # takes from the server through what CPUs share (on a virtual machine, cores and caches
        # of the host), the baseline of the ratio.
        busy = busy_cpu = None
        if attacker_cpus:
            with busy_loops(attacker_cpus):
                busy, busy_cpu = timed_wrk(h, lua, args.seconds, states, "attackers' CPUs busy", wrk_cpus)

        # The hostile clients start first and run past the measured window on both sides.
        setup = 4
        attackers = {}
        for kind in args.attackers.split(","):
            attackers[kind] = subprocess.Popen(
                [sys.executable, str(pathlib.Path(__file__).resolve()), "--attack", kind,
                 "--port", str(h.port), "--discovery-port", str(h.discovery_port),
                 "--seconds", str(args.seconds + 2 * setup)],
                stdout=subprocess.PIPE, text=True)
            if attacker_cpus:
                pin_process(attackers[kind].pid, attacker_cpus)
        attacker_cpu0 = {k: 0.0 for k in attackers}
        time.sleep(setup)
        for k, a in attackers.items():
            try:
                attacker_cpu0[k] = cpu_seconds(a.pid)
            except OSError:
                pass
        registered = []

        def register_during():
            for n in range(5):
                time.sleep(args.seconds / 6)
                registered.append(timed_registration(h.port, h.discovery_port, f"bench-phone-{n}"))

        registering = threading.Thread(target=register_during, daemon=True)
        registering.start()
        under, under_cpu = timed_wrk(h, lua, args.seconds, states, "under attack", wrk_cpus)
        registering.join(timeout=5 * 30 + 10)
        attacker_cpu = {}
        for k, a in attackers.items():
            try:
                attacker_cpu[k] = (cpu_seconds(a.pid) - attacker_cpu0[k]) / args.seconds
            except OSError:
                attacker_cpu[k] = 0.0
        reports = {}
        for k, a in attackers.items():
            out = a.communicate(timeout=args.seconds + 2 * setup + 90)[0]
            reports[k] = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}

        again, again_cpu = timed_wrk(h, lua, args.seconds, states, "alone again", wrk_cpus)
        peak_mb = watch.stop()
        max_fds = watch.peak_fds
        limits = open_files_limits(h.proc.pid)
        alive = h.proc.poll() is None
    finally:
        h.close()

    idle = max(alone, again)
    base = busy or idle
    ratio = under[0] / base[0] if base[0] else 0.0
    idle_ratio = under[0] / idle[0] if idle[0] else 0.0
    print(f"64 good keep-alive connections reading {PAGES} cached pages with wrk, {args.seconds} s each:")
    print(f"{'':<22} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>6} {'server CPU':>10}")
    for name, run, cpu in (("alone", alone, alone_cpu), ("attackers' CPUs busy", busy, busy_cpu),
                           ("under attack", under, under_cpu), ("alone again", again, again_cpu)):
        if run is None:
            continue
        rps, p50, p99, err = run
        print(f"{name:<22} {rps:>10.0f} {p50:>8.2f} {p99:>8.2f} {err:>6} {cpu:>8.2f} cores")
    for kind, r in reports.items():
        if kind == "slow-heads":
            print(f"slow heads: {r.get('connections_made', 0)} connections made for {SLOW_HEADS}, "
                  f"{r.get('cut_off', 0)} cut off, {r.get('held_at_end', 0)} held at the end")
        elif kind == "endless-bodies":
            print(f"endless bodies: {r.get('bytes_sent', 0) / 2**20:.0f} MiB sent on "
                  f"{r.get('connections_made', 0)} connections, {r.get('cut_off', 0)} cut off by the server")
        elif kind == "wrong-tokens":
            print(f"wrong tokens: {r.get('req_per_s', 0):.0f} req/s, answers {r.get('statuses', {})}")
        elif kind == "register-flood":
            print(f"registration flood: {r.get('registrations_per_s', 0):.1f} registrations/s, answers "
                  f"{r.get('statuses', {})}, {r.get('probe_failures', 0)} discovery probes unanswered")
        elif kind == "member-bodies":
            print(f"many-member bodies: {MEMBER_BODIES} clients, {r.get('req_per_s', 0):.1f} bodies/s of "
                  f"{r.get('body_bytes', 0)} bytes and {r.get('members', 0)} members, answers {r.get('statuses', {})}")
        elif kind == "nested-bodies":
            print(f"nested bodies: {NESTED_BODIES} clients, {r.get('req_per_s', 0):.1f} bodies/s of "
                  f"{r.get('body_bytes', 0)} bytes nested {NESTED_DEPTH} deep, answers {r.get('statuses', {})}")
        elif kind == "stalled-connections":
            print(f"stalled connections from {STALLED_HOST}: {r.get('first_stalled', 0)} of {STALLED} stalled at "
                  f"first, {r.get('made', 0)} made in all, {r.get('cut_by_server', 0)} closed by the server, "
                  f"{r.get('held_at_end', 0)} held at the end")
        elif kind == "register-loop":
            print(f"registration loop from {REGISTER_LOOP_HOST}: {r.get('registrations_per_s', 0):.1f} "
                  f"registrations/s, answers {r.get('statuses', {})}")
    def shown(reg):
        ms, status, steps = reg
        return f"{ms:.0f} ms ({status}; " + "+".join(f"{s:.0f}" for s in steps) + ")"
    print(f"a new device's registration (nonce+connection+answer ms): alone {shown(registered_alone)}; under attack "
          + ", ".join(shown(r) for r in registered))
    for phase in ("alone", "under attack"):
        print(f"event-loop threads {phase}: {states.report(phase)}")
    print(f"server descriptors: soft limit {SOFT_LIMIT} at start, {limits[0]} after; "
          f"at most {max_fds} open while attacked")
    print("hostile clients' CPU while measured: " +
          ", ".join(f"{k} {v:.2f} cores" for k, v in attacker_cpu.items()))
    print(f"server memory: {idle_mb:.0f} MiB before, peak {peak_mb:.0f} MiB; server "
          f"{'still running' if alive else 'GONE'}")
    slowest = max([ms if status == 200 else float("inf") for ms, status, _ in registered] or [float("inf")])
    print(f"hostile_ratio={ratio:.2f} peak_mb={peak_mb:.0f} register_ms={slowest:.0f} idle_ratio={idle_ratio:.2f}")


def cost_units(kind, r):
    """What one kind of hostile client made, as (count, unit)."""
    if kind in ("slow-heads", "stalled-connections"):
        return r.get("connections_made", r.get("made", 0)), "connections"
    if kind == "endless-bodies":
        return r.get("bytes_sent", 0) / 2**20, "MiB"
    if kind in ("register-flood", "register-loop"):
        return sum(r.get("statuses", {}).values()), "registrations"
    if kind == "wrong-tokens":
        return sum(r.get("statuses", {}).values()), "requests"
    return sum(r.get("statuses", {}).values()), "bodies"


def costs_run(args, work):
    """Each kind of hostile client alone against the idle server: its rate, the server's CPU
    meanwhile, and what one request (connection, MiB) cost the server."""
    part = cpu_partition(args.cpus)
    server_cpus, attacker_cpus = (part[0], part[1] | part[2]) if part else (None, None)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    if part:
        print(f"CPUs: server {sorted(server_cpus)}, hostile client {sorted(attacker_cpus)}")
    print(f"each kind of hostile client alone for {args.seconds} s:")
    print(f"{'':<20} {'rate':>18} {'server CPU':>11} {'client CPU':>11} {'server µs each':>15}")
    for n, kind in enumerate(args.attackers.split(",")):
        h = Harness(args.bin, work / f"app-{n}", config={"scan_dirs": []},
                    args=["--host", "127.0.0.1", "--io-threads", args.io_threads, "--discovery-port", "0"],
                    wrap=["prlimit", f"--nofile={SOFT_LIMIT}:{hard}"])
        try:
            if server_cpus:
                pin_process(h.proc.pid, server_cpus)
            c0, t0 = cpu_seconds(h.proc.pid), time.time()
            a = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve()), "--attack", kind,
                                  "--port", str(h.port), "--discovery-port", str(h.discovery_port),
                                  "--seconds", str(args.seconds)], stdout=subprocess.PIPE, text=True)
            if attacker_cpus:
                pin_process(a.pid, attacker_cpus)
            a_cpu = 0.0
            while a.poll() is None and time.time() - t0 < args.seconds + 60:
                try:
                    a_cpu = cpu_seconds(a.pid)
                except OSError:
                    pass
                time.sleep(0.2)
            out = a.communicate(timeout=120)[0]
            elapsed = time.time() - t0
            server = cpu_seconds(h.proc.pid) - c0
        finally:
            h.close()
        r = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        count, unit = cost_units(kind, r)
        each = server / count * 1e6 if count else float("inf")
        print(f"{kind:<20} {count / elapsed:>8.0f} {unit + '/s':<9} {server / elapsed:>6.2f} cores "
              f"{a_cpu / elapsed:>6.2f} cores {each:>11.0f} µs", flush=True)


def in_work_folder(run, args):
    """run(args, work) in a fresh temporary folder, removed afterwards."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="pagora-bench-"))
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "bin"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--long", type=int, default=60)
    ap.add_argument("--nginx-workers", default="4", help="nginx worker_processes (default: as many as our event loops)")
    ap.add_argument("--io-threads", default="4", help="event-loop threads of our server")
    ap.add_argument("--hostile", action="store_true", help="only the run under attack by hostile clients")
    ap.add_argument("--costs", action="store_true",
                    help="each kind of hostile client alone against the idle server: what it costs the server")
    ap.add_argument("--attackers", default=",".join(ATTACKS),
                    help="with --hostile: which kinds of hostile client run (comma-separated; default all)")
    ap.add_argument("--cpus", default="auto",
                    help="with --hostile: CPUs of the server, wrk and the hostile clients as S:W:H counts, "
                         "'auto' (half, a quarter, the rest on 8 or more CPUs) or 'none' (all share)")
    ap.add_argument("--attack", help=argparse.SUPPRESS)  # one kind of hostile client, in a process of its own
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--discovery-port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.attack:
        return attacker_main(args.attack, args.port, args.discovery_port, args.seconds)
    if args.costs:
        if args.attackers == ",".join(ATTACKS):
            args.attackers = ",".join(COST_KINDS)
        unknown = [k for k in args.attackers.split(",") if k not in COST_KINDS]
        if unknown:
            sys.exit(f"unknown hostile clients {', '.join(unknown)}; known: {', '.join(COST_KINDS)}")
        in_work_folder(costs_run, args)
        return
    for tool in ("wrk",) if args.hostile else ("wrk", "/usr/sbin/nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (Debian packages wrk and nginx-light)")
    if args.hostile:
        unknown = [k for k in args.attackers.split(",") if k not in ATTACKS]
        if unknown:
            sys.exit(f"unknown hostile clients {', '.join(unknown)}; known: {', '.join(ATTACKS)}")
        in_work_folder(hostile_run, args)
        return

    work = pathlib.Path(tempfile.mkdtemp(prefix="pagora-bench-"))
    try:
        shelf = make_zip_and_pdf_shelf(work / "lib", PAGES)
        h = Harness(args.bin, work / "app", config={"scan_dirs": [str(shelf)]}, args=["--host", "127.0.0.1", "--io-threads", args.io_threads])
        try:
            token = h.browser_token()
            books = {b["title"]: b["id"] for b in json.loads(h.command("books"))}
            zip_id, pdf_id = books["Bench Zip"], books["Bench Pdf"]
            cache_dir = h.home / ".pagora" / "cache" / "pages"
            c = Client("127.0.0.1", h.port, h.fingerprint, timeout=60)
            paths = []
            for n in range(PAGES):
                assert c.request("GET", f"/api/books/{zip_id}/pages/{n}", {"Authorization": f"Bearer {token}"})[0] == 200
                paths.append(f"/api/books/{zip_id}/pages/{n}")
            c.close()
            files = sorted(p.name for p in cache_dir.glob(f"{zip_id}_*"))
            nginx_paths = [f"/pages/{f}" for f in files]
            avg_kb = sum((cache_dir / f).stat().st_size for f in files) / len(files) / 1024
            print(f"pages: {len(files)} cached JPEGs of {avg_kb:.0f} KiB on average; "
                  f"nginx worker_processes={args.nginx_workers}, pagora event loops={args.io_threads}")

            # nginx's workers may run as another user: give them a readable copy of the same files.
            served = work / "nginx" / "pages"
            served.mkdir(parents=True)
            for f in files:
                shutil.copyfile(cache_dir / f, served / f)
            for d in (work, work / "nginx", served):
                d.chmod(0o755)
            for f in files:
                (served / f).chmod(0o644)
            ng, ng_port = start_nginx(work / "nginx", h.app_dir / "server.crt", h.app_dir / "server.key",
                                      served, args.nginx_workers)
            ours_lua = wrk_script(work, "ours", paths, token)
            ng_lua = wrk_script(work, "nginx", nginx_paths, None)
            total_errors = 0
            ratios = {}
            print(f"{'conns':>5} {'server':>7} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>6} {'ratio':>6}")
            try:
                for conns in (1, 8, 64):
                    # Two alternating rounds each; the better round of each server counts, which
                    # keeps a burst of load from other programs from deciding the ratio.
                    ng_runs, our_runs = [], []
                    for _ in range(2):
                        ng_runs.append(run_wrk(ng_port, ng_lua, conns, args.seconds))
                        our_runs.append(run_wrk(h.port, ours_lua, conns, args.seconds))
                    n_rps, n50, n99, nerr = max(ng_runs)
                    o_rps, o50, o99, oerr = max(our_runs)
                    total_errors += sum(r[3] for r in our_runs)
                    ratios[conns] = o_rps / n_rps if n_rps else 0.0
                    print(f"{conns:>5} {'nginx':>7} {n_rps:>10.0f} {n50:>8.2f} {n99:>8.2f} {nerr:>6}")
                    print(f"{conns:>5} {'pagora':>7} {o_rps:>10.0f} {o50:>8.2f} {o99:>8.2f} {oerr:>6} {ratios[conns]:>6.2f}")
            finally:
                ng.terminate()
                ng.wait(timeout=10)
            (l_rps, _, _, lerr), rss = run_with_rss(h.port, ours_lua, 64, args.long, h.proc.pid)
            total_errors += lerr
            quarter = max(1, len(rss) // 4)
            first = statistics.median(rss[:quarter]) / 1024
            last = statistics.median(rss[-quarter:]) / 1024
            print(f"server memory over a {args.long}-second run at 64 connections ({l_rps:.0f} req/s): "
                  f"first quarter {first:.1f} MiB, last quarter {last:.1f} MiB, peak {max(rss) / 1024:.1f} MiB")
            zip_p50 = uncached_p50(h, token, zip_id, 12, cache_dir)
            pdf_p50 = uncached_p50(h, token, pdf_id, 8, cache_dir)
            print(f"uncached page p50: zip {zip_p50:.1f} ms, pdf {pdf_p50:.1f} ms")
        finally:
            h.close()
        print(f"nginx_ratio_8={ratios[8]:.2f} nginx_ratio_64={ratios[64]:.2f} errors={total_errors}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
