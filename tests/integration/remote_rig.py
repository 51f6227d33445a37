"""A remote-access rig for the end-to-end tests and the data-channel benchmark.

In network namespaces made here: the API test server (whose start also starts remote access)
and the fake realtime database in the "host" namespace, phones in namespaces of their own on
the same LAN. The fake database answers on the host namespace's loopback; the rig reaches it,
and the server's HTTPS, from a worker thread that lives in that namespace (netns.Inside).
A phone writes no database record itself: the rig writes its offer as a device would and hands
it the host's answer.

    with RemoteRig(tmp, bin_dir, library, phones=["phone"]) as rig:
        phone = rig.phone("phone")          # an aiortc phone (phone_process.Phone)
        sid = rig.connect(phone)            # offer written, answer taken, channel open
        rig.session(sid)                    # the record, or None once it is gone

RemoteRig(..., proxy=True) puts a loopback CONNECT proxy between the server and the database.
"""
import os
import pathlib
import signal
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from api_harness import Harness, get  # noqa: E402
from connect_proxy import ConnectProxyProcess  # noqa: E402
from phone_peer import push_id  # noqa: E402,F401 (the tests take it from here)
from phone_process import Phone  # noqa: E402
from fake_database import FakeDatabaseProcess, make_test_ca  # noqa: E402
import netns  # noqa: E402
from support.waiting import wait_for  # noqa: E402

API_KEY = "AIzaRemoteE2eKey_0123456789abcdefghijk"


# --- the rig -----------------------------------------------------------------------------

class RemoteRig:
    def __init__(self, work, bin_dir, library, phones=("phone",), room="room-e2e-7f3a9c", config=None,
                 server_args=(), remote=True, proxy=False):
        self.work = pathlib.Path(work)
        self.bin_dir = pathlib.Path(bin_dir)
        self.library = library
        self.room = room
        self.extra_config = config or {}
        self.server_args = list(server_args)
        self.remote = remote  # False: the server only, not waiting for remote access
        # True: the server reaches the database through a CONNECT proxy in the host's
        # namespace (https_proxy set; `self.proxy.connects` lists its tunnels).
        self.use_proxy = proxy
        self.proxy = None
        self.lan = netns.Lan(["host", *phones])
        self.peers = []
        self.db_process = None
        self.harness = None
        self.inside = None

    # -- setting up and tearing down

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        self.lan.__enter__()
        host = self.lan["host"]
        self.inside = netns.Inside(host)
        (self.work / "ca").mkdir(parents=True, exist_ok=True)
        ca, cert, key = make_test_ca(self.work / "ca")
        self.db_process = FakeDatabaseProcess(cert, key, API_KEY, wrap=host.cmd([]))
        self.fake = self.db_process.control
        config = {"scan_dirs": [str(self.library)], "room_id": self.room, "stun_servers": [],
                  "firebase": {"api_key": API_KEY, "database_url": self.fake.url}, **self.extra_config}
        self.home = self.work / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUILLON_", "PAGORA_")) and "proxy" not in k.lower()}
        env.update(HOME=str(self.home), PAGORA_IDENTITY_URL=self.fake.url, PAGORA_CA_FILE=ca)
        if self.use_proxy:
            self.proxy = ConnectProxyProcess(wrap=host.cmd([]))
            env.update(https_proxy=self.proxy.url, HTTPS_PROXY=self.proxy.url)
        for k in ("PAGORA_SANITIZED", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.harness = Harness(self.bin_dir, self.work / "app", config=config, env=env,
                               args=self.server_args, wrap=host.cmd([]))
        self.token = self.harness.browser_token()
        if self.remote:
            wait_for(lambda: self.presence() == {"host": True}, 20, "the host's presence record", interval=0.1)

    def close(self):
        for p in self.peers:
            try:
                p.close()
            except Exception:
                pass
        if self.harness is not None:
            self.harness.close()
        if self.db_process is not None:
            self.db_process.close()
        if self.proxy is not None:
            self.proxy.close()
        if self.inside is not None:
            self.inside.close()
        # Whatever still runs in a namespace of ours was started by us: end it by its id.
        for ns in list(self.lan.members.values()):
            out = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout
            for pid in out.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        self.lan.close()

    # -- the fake database

    def db(self, action, **args):
        return self.inside(self.fake.call, action, **args)

    def tree(self):
        return self.db("state")["tree"] or {}

    def requests(self, kind=None):
        return [r for r in self.db("state")["requests"] if kind in (None, r["kind"])]

    def room_node(self):
        return (self.tree().get("rooms") or {}).get(self.room) or {}

    def presence(self):
        return self.room_node().get("presence")

    def value(self, path):
        """The value at `path` in the database (one path, not the whole tree)."""
        return self.db("get", path=path)["value"]

    def session(self, sid):
        return self.value(f"rooms/{self.room}/sessions/{sid}")

    def write_offer(self, sdp, sid=None):
        sid = sid or push_id()
        self.db("write", path=f"rooms/{self.room}/sessions/{sid}", value={"offer": {"sdp": sdp, "type": "offer"}})
        return sid

    def answer_of(self, sid, timeout=20):
        rec = wait_for(lambda: (self.session(sid) or {}).get("answer"), timeout, f"the answer to {sid[:8]}",
                       interval=0.1)
        assert rec["type"] == "answer" and set(rec) == {"sdp", "type"}, rec
        return rec["sdp"]

    def wait_gone(self, sid, timeout):
        wait_for(lambda: self.session(sid) is None, timeout, f"the record of {sid[:8]} to go", interval=0.25)

    # -- phones

    def phone(self, member="phone"):
        p = Phone(self.lan[member])
        self.peers.append(p)
        return p

    def browser(self, member="phone", mdns=True):
        from dc_browser import BrowserPeer, default_route
        default_route(self.lan[member])
        b = BrowserPeer(self.lan[member], mdns=mdns)
        self.peers.append(b)
        return b

    def connect(self, phone):
        """Offer, answer, channel open: gives the session id."""
        sid = self.write_offer(phone.offer())
        phone.answer(self.answer_of(sid))
        return sid

    def connect_browser(self, browser, timeout=15):
        sid = self.write_offer(browser.call("makeOffer"))
        browser.call("takeAnswer", self.answer_of(sid), timeout * 1000, timeout=timeout)
        return sid

    # -- the server

    def https(self, path):
        """(status, headers, body) of GET path from the server's HTTPS, with the browser token."""
        return self.inside(get, self.harness, path, self.token)

    def logs(self):
        return self.harness.log_lines(settle=0)

    def wait_log(self, text, timeout=10):
        line = self.harness.wait_log(lambda l: text in l, timeout)
        assert line, f"no log line with {text!r}; got:\n" + "\n".join(self.logs()[-30:])
        return line
