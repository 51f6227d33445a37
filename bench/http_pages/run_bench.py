#!/usr/bin/python3
"""HTTPS page-serving benchmark: Pagora's server against nginx, same certificate, same files.

    /usr/bin/python3 bench/http_pages/run_bench.py [--bin build/bin] [--seconds 10] [--long 60]

Builds a library (a ZIP and a PDF book), starts pagora_api_harness on loopback, fills the page
cache, then drives both servers with wrk over TLS with keep-alive at 1, 8 and 64 connections
(two alternating rounds per server, the better one counts; then a --long-second run at 64
connections samples Pagora's memory). Prints
requests per second, p50/p99 latency and the ratio to nginx, then the uncached page latency
(p50) of a ZIP and a PDF book. The last line reads
    nginx_ratio_8=R nginx_ratio_64=R errors=N
"""
import argparse
import io
import json
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from PIL import Image  # noqa: E402

from api_harness import Client, Harness  # noqa: E402

PAGES = 24


def page_jpeg(i):
    img = Image.new("RGB", (2400, 1600), (30 + i * 7 % 200, 90, 160))
    # Some detail so that the JPEGs have a realistic size.
    for x in range(0, 2400, 40):
        for y in range(0, 1600, 40):
            img.putpixel((x, y), (255, (x * y) % 255, 0))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=90)
    return buf.getvalue()


def make_library(root):
    shelf = root / "shelf"
    shelf.mkdir(parents=True)
    with zipfile.ZipFile(shelf / "Bench Zip.zip", "w") as z:
        for i in range(PAGES):
            z.writestr(f"{i:03d}.jpg", page_jpeg(i))
    imgs = [Image.new("RGB", (1240, 1754), (250, 250, 240 - i)) for i in range(8)]
    imgs[0].save(shelf / "Bench Pdf.pdf", save_all=True, append_images=imgs[1:])
    return shelf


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


def run_wrk(port, lua, conns, seconds):
    threads = min(conns, 4)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency",
                          "-s", str(lua), f"https://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    if "Requests/sec" not in out or "50%" not in out:
        raise RuntimeError("wrk gave no result:\n" + out)
    return parse_wrk(out)


def rss_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run_with_rss(port, lua, conns, seconds, pid):
    proc = subprocess.Popen(["wrk", "-t", "4", "-c", str(conns), "-d", f"{seconds}s", "--latency",
                             "-s", str(lua), f"https://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
    samples = []
    t0 = time.time()
    while proc.poll() is None and time.time() - t0 < seconds + 60:
        samples.append(rss_kb(pid))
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "bin"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--long", type=int, default=60)
    ap.add_argument("--nginx-workers", default="4", help="nginx worker_processes (default: as many as our event loops)")
    ap.add_argument("--io-threads", default="4", help="event-loop threads of our server")
    args = ap.parse_args()
    for tool in ("wrk", "/usr/sbin/nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (Debian packages wrk and nginx-light)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="pagora-bench-"))
    try:
        shelf = make_library(work / "lib")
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
