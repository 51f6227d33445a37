#!/usr/bin/python3
"""Bounded JSON reader benchmark: read_json (insertion-ordered objects) against nlohmann's own
reading into its plain map type (std::map objects) of the same texts, in the same run.

    bench/json_reader/run_bench.py [--build build] [--bytes 65536] [--rounds 21]

Needs a build (cmake --build build). Texts of --bytes bytes in several shapes: one object of
short distinct keys, one of long keys sharing a long prefix, one where half the members repeat
a few keys, an object of 7 objects of many members, an array of small objects. Prints the
median time of each reading per shape; the last line reads
    reader_ms=M map_ratio=R
(our slowest shape's median in milliseconds, and the largest ratio of ours to the plain map's
over the shapes; targets: a few milliseconds for 64 KiB, a ratio of a few at most).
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
    ap.add_argument("--bytes", type=int, default=65536)
    ap.add_argument("--rounds", type=int, default=21)
    args = ap.parse_args()
    exe = pathlib.Path(args.build) / "bin" / "json_reader_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build first (cmake --build {args.build})")
    out = subprocess.run([str(exe), str(args.bytes), str(args.rounds)], capture_output=True, text=True,
                         timeout=600, check=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    print(f"{'shape':<24} {'bytes':>7} {'members':>8} {'ours ms':>9} {'plain map ms':>13} {'ratio':>6}")
    for r in rows:
        print(f"{r['shape']:<24} {r['bytes']:>7} {r['members']:>8} {r['ours_ms']:>9.2f} "
              f"{r['plain_map_ms']:>13.2f} {r['ours_ms'] / r['plain_map_ms']:>6.2f}")
    worst = max(r["ours_ms"] for r in rows)
    ratio = max(r["ours_ms"] / r["plain_map_ms"] for r in rows)
    print(f"reader_ms={worst:.2f} map_ratio={ratio:.2f}")


if __name__ == "__main__":
    main()
