"""Network namespaces made by a test, for everything that must never reach this machine's
own network: ICE candidate gathering, SSDP multicast, SOAP and PCP to a router.

A `Lan` is a set of namespaces joined by one bridge in a hub namespace of its own, each member
on 198.18.N.0/24 (or an address given), with no route back to the machine's namespace. Link
ends are named `lan0` inside a member and `p<k>` on the bridge, never `veth*` (libnice skips
interfaces named so). Members may be given extra links of their own (`add_link`) to model a
router's outside network.

    with Lan(["host", "phone"]) as lan:
        proc = lan["host"].popen([...])
        lan["phone"].addr   # "198.18.7.2"

Needs root (CAP_NET_ADMIN); `available()` says whether this machine can make namespaces.
"""
from __future__ import annotations

import itertools
import os
import subprocess

_counter = itertools.count()


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=10)


def available() -> bool:
    """True when namespaces can be made here (root and the ip tool)."""
    if os.geteuid() != 0:
        return False
    name = f"pgprobe{os.getpid()}"
    try:
        if _ip("netns", "add", name, check=False).returncode != 0:
            return False
        _ip("netns", "del", name, check=False)
        return True
    except (OSError, subprocess.SubprocessError):
        return False


class Namespace:
    def __init__(self, name: str, addr: str = "", prefix: int = 24):
        self.name = name
        self.addr = addr
        self.prefix = prefix

    def cmd(self, argv: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv: list[str], **kw) -> subprocess.CompletedProcess:
        kw.setdefault("timeout", 30)
        return subprocess.run(self.cmd(argv), **kw)

    def popen(self, argv: list[str], **kw) -> subprocess.Popen:
        return subprocess.Popen(self.cmd(argv), **kw)

    def ip(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return _ip("-n", self.name, *args, check=check)


class Lan:
    """Member namespaces on one bridged /24 from 198.18.0.0/15; the hub holds the bridge."""

    def __init__(self, members: list[str], subnet: int | None = None):
        n = next(_counter)
        tag = f"{os.getpid() % 100000}x{n}"
        # A subnet per Lan of this process, spread by pid so parallel test processes differ.
        self.subnet = subnet if subnet is not None else (os.getpid() * 7 + n) % 250 + 1
        self.tag = tag
        self.hub = Namespace(f"pghub{tag}")
        self.members: dict[str, Namespace] = {}
        self._names = members
        self._made: list[str] = []

    def __getitem__(self, key: str) -> Namespace:
        return self.members[key]

    def __enter__(self) -> "Lan":
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _add_ns(self, name: str) -> None:
        _ip("netns", "add", name)
        self._made.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _make(self) -> None:
        self._add_ns(self.hub.name)
        self.hub.ip("link", "add", "br0", "type", "bridge")
        self.hub.ip("link", "set", "br0", "up")
        for k, member in enumerate(self._names):
            ns = Namespace(f"pg{member[:6]}{self.tag}", f"198.18.{self.subnet}.{k + 2}")
            self._add_ns(ns.name)
            # Made in the hub under temporary names, then one end moved and renamed.
            self.hub.ip("link", "add", f"p{k}", "type", "veth", "peer", "name", f"m{k}")
            self.hub.ip("link", "set", f"m{k}", "netns", ns.name)
            ns.ip("link", "set", f"m{k}", "name", "lan0")
            self.hub.ip("link", "set", f"p{k}", "master", "br0")
            self.hub.ip("link", "set", f"p{k}", "up")
            ns.ip("addr", "add", f"{ns.addr}/24", "dev", "lan0")
            ns.ip("link", "set", "lan0", "up")
            # Multicast (SSDP) leaves by the LAN link; there is no other route.
            ns.ip("route", "add", "224.0.0.0/4", "dev", "lan0")
            self.members[member] = ns

    def add_link(self, a: str, b: str, addr_a: str, addr_b: str, prefix: int = 24) -> None:
        """A point-to-point link between two members (e.g. a router's outside side, on 198.19.0.0/16)."""
        na, nb = self.members[a], self.members[b]
        n = next(_counter)
        na.ip("link", "add", f"x{n}", "type", "veth", "peer", "name", f"y{n}")
        na.ip("link", "set", f"y{n}", "netns", nb.name)
        na.ip("link", "set", f"x{n}", "name", f"wan{n}")
        nb.ip("link", "set", f"y{n}", "name", f"wan{n}")
        na.ip("addr", "add", f"{addr_a}/{prefix}", "dev", f"wan{n}")
        nb.ip("addr", "add", f"{addr_b}/{prefix}", "dev", f"wan{n}")
        na.ip("link", "set", f"wan{n}", "up")
        nb.ip("link", "set", f"wan{n}", "up")

    def close(self) -> None:
        # Deleting a namespace ends its links; processes still inside keep it alive, so
        # callers stop their processes first.
        for name in reversed(self._made):
            _ip("netns", "del", name, check=False)
        self._made.clear()


_CLONE_NEWNET = 0x40000000


def _setns(fd: int) -> None:
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Inside:
    """A worker thread that lives in a namespace: sockets made by what it runs belong there.

        with Inside(lan["host"]) as inside:
            inside(urllib.request.urlopen, "http://127.0.0.1:8000/")

    Only this thread switches; the process and its other threads stay where they are.
    """

    def __init__(self, ns: Namespace):
        import concurrent.futures
        self.ns = ns
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, initializer=self._enter)

    def _enter(self) -> None:
        fd = os.open(f"/var/run/netns/{self.ns.name}", os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)

    def __call__(self, fn, *args, timeout: float = 60, **kw):
        return self._pool.submit(fn, *args, **kw).result(timeout=timeout)

    def close(self) -> None:
        self._pool.shutdown(wait=False, cancel_futures=True)

    def __enter__(self) -> "Inside":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def call_inside(ns: Namespace, fn, *args, **kw):
    """One call of fn(*args, **kw) on a thread inside `ns` (at most 60 s); its result."""
    with Inside(ns) as inside:
        return inside(fn, *args, **kw)

