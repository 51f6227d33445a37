"""CPUs of their own for a server and the load generators beside it on one machine (the
benchmarks), so that what is measured is the server and not what the generators take from it."""
import contextlib
import os
import pathlib
import subprocess
import sys


def cpu_partition(choice):
    """The machine's CPUs split into three sets (the server, the measured clients, the other
    clients): "auto" gives the server half, the measured clients a quarter and the others the
    rest when there are 8 or more; "none" (or fewer CPUs) shares them all (None); otherwise
    "S:M:O" as counts from CPU 0 on."""
    cpus = sorted(os.sched_getaffinity(0))
    if choice == "none" or (choice == "auto" and len(cpus) < 8):
        return None
    if choice == "auto":
        counts = (len(cpus) // 2, len(cpus) // 4, len(cpus) - len(cpus) // 2 - len(cpus) // 4)
    else:
        counts = tuple(int(x) for x in choice.split(":"))
        if len(counts) != 3 or min(counts) < 1 or sum(counts) > len(cpus):
            sys.exit(f"--cpus {choice}: three counts of at least 1, {len(cpus)} CPUs in all")
    a, b = counts[0], counts[0] + counts[1]
    return set(cpus[:a]), set(cpus[a:b]), set(cpus[b:b + counts[2]])


def pin_process(pid, cpus):
    """Every thread of a running process onto `cpus` (threads made later inherit it)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def pin_tree(pid, cpus):
    """A process and every process below it onto `cpus` (what they start later inherits it)."""
    if not cpus:
        return
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    todo = [pid]
    while todo:
        p = todo.pop()
        todo += children.get(p, [])
        try:
            pin_process(p, cpus)
        except OSError:
            pass


@contextlib.contextmanager
def busy_loops(cpus):
    """One process spinning on each of `cpus` while the block runs: the load that clients
    pinned there put on the machine's shared parts (on a virtual machine, CPUs "of their own"
    still share cores and caches), without a byte of their traffic."""
    procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=lambda c=c: os.sched_setaffinity(0, {c}))
             for c in sorted(cpus or ())]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
