#!/usr/bin/python3
"""Bounded JSON reader benchmark: read_json (insertion-ordered objects) against nlohmann's own
reading into its plain map type (std::map objects) of the same texts, in the same run.

    bench/json_reader/run_bench.py [--build build] [--bytes 65536,1048576] [--rounds 21]

Needs a build (cmake --build build). Texts of each size in --bytes in several shapes: one
object of short distinct keys, one of long keys sharing a long prefix, one where half the
members repeat a few keys, an object of 7 objects of many members, objects nested 62 deep
with 9 members a level (the first member the next level), an array of small objects. Prints
the median time of each reading per shape and size (texts past 64 KiB take a quarter of the
rounds); the last line reads
    reader_ms=M reader_ms_1mib=M map_ratio=R
(our slowest shape's median in milliseconds at 64 KiB and at 1 MiB, and the largest ratio of
ours to the plain map's over the shapes and sizes; targets: a few milliseconds for 64 KiB,
under 100 ms for 1 MiB, a ratio of a few at most).
"""
import argparse
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--bytes", default="65536,1048576", help="sizes, comma-separated")
    ap.add_argument("--rounds", type=int, default=21)
    args = ap.parse_args()
    exe = pathlib.Path(args.build) / "bin" / "json_reader_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build first (cmake --build {args.build})")
    sizes = [int(b) for b in args.bytes.split(",") if b]
    print(f"{'shape':<24} {'bytes':>8} {'members':>8} {'ours ms':>9} {'plain map ms':>13} {'ratio':>6}")
    worst = {}
    ratio = 0.0
    for size in sizes:
        rounds = args.rounds if size <= 65536 else max(3, args.rounds // 4)
        out = subprocess.run([str(exe), str(size), str(rounds)], capture_output=True, text=True,
                             timeout=3600, check=True).stdout
        rows = [json.loads(line) for line in out.splitlines() if line.strip()]
        for r in rows:
            print(f"{r['shape']:<24} {r['bytes']:>8} {r['members']:>8} {r['ours_ms']:>9.2f} "
                  f"{r['plain_map_ms']:>13.2f} {r['ours_ms'] / r['plain_map_ms']:>6.2f}", flush=True)
        worst[size] = max(r["ours_ms"] for r in rows)
        ratio = max([ratio] + [r["ours_ms"] / r["plain_map_ms"] for r in rows])
    names = {65536: "reader_ms", 1048576: "reader_ms_1mib"}
    shown = " ".join(f"{names.get(size, f'reader_ms_{size}')}={ms:.2f}" for size, ms in worst.items())
    print(f"{shown} map_ratio={ratio:.2f}")


if __name__ == "__main__":
    main()
