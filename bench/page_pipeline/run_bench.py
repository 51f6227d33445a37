#!/usr/bin/python3
"""Page pipeline benchmark: our page and cover production against Python Pillow doing the
same steps in the same run, and a library scan against `find` over the same tree.

    bench/page_pipeline/run_bench.py [--build build] [--rounds 3] [--keep DIR]

Needs a build (cmake --build build). The last line reads `page_ratio=R cover_ratio=R`:
our median time over Pillow's (lower is better; targets 0.35 and 0.25).
"""
import argparse
import io
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE_MAX = 1800


def scanned_page(seed, size=(2500, 3500)):
    """A page that looks like a scan: paper noise, text lines, a picture block."""
    rnd = random.Random(seed)
    img = Image.effect_noise(size, 18).point(lambda v: 200 + v // 5).convert("RGB")
    d = ImageDraw.Draw(img)
    y = 200
    while y < size[1] - 200:
        x = 180
        while x < size[0] - 300:
            w = rnd.randint(40, 220)
            d.rectangle((x, y, x + w, y + 38), fill=(rnd.randint(10, 60),) * 3)
            x += w + rnd.randint(20, 50)
        y += 80
    d.ellipse((600, 900, 1900, 2200), fill=(rnd.randint(0, 255), 120, 90))
    return img


def make_book(folder):
    book = folder / "bench.cbz"
    base = [scanned_page(i) for i in range(4)]
    with zipfile.ZipFile(book, "w", zipfile.ZIP_STORED) as zf:
        for i in range(40):
            img = base[i % 4].copy()
            ImageDraw.Draw(img).text((100, 100), f"page {i}", fill=(0, 0, 0))
            buf = io.BytesIO()
            img.save(buf, "JPEG", quality=90)
            zf.writestr(f"page{i:03d}.jpg", buf.getvalue())
        small = base[0].resize((1250, 1750))
        for i, fmt in enumerate(["PNG", "PNG", "WEBP", "WEBP"]):
            buf = io.BytesIO()
            small.save(buf, fmt, **({"quality": 90} if fmt == "WEBP" else {}))
            zf.writestr(f"extra{i}.{fmt.lower()}", buf.getvalue())
    return book


def pillow_bench(book, rounds):
    """The same steps with Pillow: read the member, page = RGB + LANCZOS to fit 1800 +
    JPEG 85; cover = RGB + thumbnail((200, 280), LANCZOS) + JPEG 80."""
    page_ms, cover_ms = [], []
    with zipfile.ZipFile(book) as zf:
        names = sorted(n for n in zf.namelist())
        for _ in range(rounds):
            for name in names:
                t0 = time.perf_counter()
                img = Image.open(io.BytesIO(zf.read(name)))
                img = img.convert("RGB")
                w, h = img.size
                if max(w, h) > PAGE_MAX:
                    r = PAGE_MAX / max(w, h)
                    img = img.resize((int(w * r), int(h * r)), Image.LANCZOS)
                buf = io.BytesIO()
                img.save(buf, "JPEG", quality=85)
                page_ms.append((time.perf_counter() - t0) * 1000)
                t0 = time.perf_counter()
                img = Image.open(io.BytesIO(zf.read(name))).convert("RGB")
                img.thumbnail((200, 280), Image.LANCZOS)
                buf = io.BytesIO()
                img.save(buf, "JPEG", quality=80)
                cover_ms.append((time.perf_counter() - t0) * 1000)
    return {"page_ms": page_ms, "cover_ms": cover_ms, "peak_rss_kb": peak_rss_kb()}


def peak_rss_kb():
    """Peak resident memory of this process image (VmHWM)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def make_library(folder, books=10000):
    """10,000 books: 100 series folders of 95 archives each, plus 500 image folders."""
    lib = folder / "library"
    n = 0
    for s in range(100):
        series = lib / f"Genre {s % 7}" / f"Series {s}"
        series.mkdir(parents=True, exist_ok=True)
        for v in range(95):
            ext = [".cbz", ".zip", ".cbr", ".pdf", ".epub"][v % 5]
            (series / f"Series {s} Vol.{v + 1}{ext}").touch()
            n += 1
        for k in range(5):
            pics = series / f"extras {k}"
            pics.mkdir(exist_ok=True)
            for p in range(3):
                (pics / f"{p:02d}.jpg").touch()
            n += 1
    return lib, n


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", help="make the fixtures in this folder and keep them")
    ap.add_argument("--pillow-child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.pillow_child:
        print(json.dumps(pillow_bench(args.pillow_child, args.rounds)))
        return 0

    exe = pathlib.Path(args.build) / "bin" / "page_pipeline_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build first (cmake --build {args.build})")
    tmp = tempfile.TemporaryDirectory(prefix="pagora-bench-")
    folder = pathlib.Path(args.keep) if args.keep else pathlib.Path(tmp.name)
    folder.mkdir(parents=True, exist_ok=True)

    print("making a CBZ of 40 JPEG pages of 2500 x 3500 plus 2 PNG and 2 WebP pages ...", flush=True)
    book = make_book(folder)
    # Rounds alternate between the two, so that a change of machine load hits both alike.
    ours = {"page_ms": [], "cover_ms": [], "peak_rss_kb": 0}
    pil = {"page_ms": [], "cover_ms": [], "peak_rss_kb": 0}
    for _ in range(args.rounds):
        for acc, cmd in ((ours, [str(exe), "pages", str(book), "1"]),
                         (pil, [sys.executable, __file__, "--rounds", "1", "--pillow-child", str(book)])):
            got = run_json(cmd)
            acc["page_ms"] += got["page_ms"]
            acc["cover_ms"] += got["cover_ms"]
            acc["peak_rss_kb"] = max(acc["peak_rss_kb"], got["peak_rss_kb"])
            acc["pages"] = len(got["page_ms"])

    def med(v):
        return statistics.median(v)

    page_ratio = med(ours["page_ms"]) / med(pil["page_ms"])
    cover_ratio = med(ours["cover_ms"]) / med(pil["cover_ms"])
    print(f"pages ({ours['pages']} per round, {args.rounds} rounds)")
    print(f"  ours   : {med(ours['page_ms']):8.1f} ms per page (median), "
          f"{statistics.mean(ours['page_ms']):8.1f} ms mean")
    print(f"  Pillow : {med(pil['page_ms']):8.1f} ms per page (median), "
          f"{statistics.mean(pil['page_ms']):8.1f} ms mean")
    print("covers")
    print(f"  ours   : {med(ours['cover_ms']):8.1f} ms per cover (median)")
    print(f"  Pillow : {med(pil['cover_ms']):8.1f} ms per cover (median)")
    print(f"peak memory: ours {ours['peak_rss_kb'] / 1024:.0f} MB, Pillow {pil['peak_rss_kb'] / 1024:.0f} MB")

    print("making a library of 10,000 books ...", flush=True)
    lib, n = make_library(folder)
    scan = run_json([str(exe), "scan", str(lib), str(args.rounds)])
    find_ms = []
    for _ in range(args.rounds):
        t0 = time.perf_counter()
        subprocess.run(["find", str(lib)], check=True, stdout=subprocess.DEVNULL)
        find_ms.append((time.perf_counter() - t0) * 1000)
    print(f"scan of {scan['books']} books (expected {n}): {med(scan['scan_ms']):.1f} ms (median), "
          f"find over the same tree: {med(find_ms):.1f} ms")
    print(f"page_ratio={page_ratio:.2f} cover_ratio={cover_ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
