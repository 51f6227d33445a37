"""Router reachability end to end: the API test server runs in a host namespace whose only way
out is a fake home router (fake_router.py) in a namespace of its own, with the fake realtime
database on the host namespace's loopback. The address monitor's cycle is shortened with
PAGORA_MONITOR_CYCLE_MS; everything else is the program as users run it: SSDP multicast, the
description over HTTP, SOAP actions, PCP MAP, and the HostAddressRecord written over HTTPS.

Layout (per module): host 198.18.S.2 and 2001:db8:S::2, router 198.18.S.3 and 2001:db8:S::1
(the host's default routes), and the router's outside link 198.19.S.1 to a "wan" namespace.
Nothing here is ever sent in the machine's own namespace.
"""
import json
import os
import pathlib
import time

import pytest

import netns
from fake_database import FakeDatabaseProcess, make_test_ca
from fake_router import FakeRouter
from support.process import LineProcess
from support.waiting import wait_for

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root to make network namespaces (CAP_NET_ADMIN, CAP_SYS_ADMIN)")

HERE = pathlib.Path(__file__).resolve().parent
API_KEY = "AIzaRouterTestKey_0123456789abcdefghij"
ROOM = "room-router-7"
PORT = 8765
EXT = "11.77.0.2"  # the recorded router's outside address, as its GetExternalIPAddress answers
CYCLE_MS = 400
WANIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2"
FWCTL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"


# --- the network and the fakes -----------------------------------------------------------

class Net:
    def __init__(self, lan):
        self.lan = lan
        s = lan.subnet
        self.host, self.router = lan["host"], lan["router"]
        self.host6, self.router6 = f"2001:db8:{s}::2", f"2001:db8:{s}::1"
        self.host.ip("route", "add", "default", "via", self.router.addr)
        lan.add_link("router", "wan", f"198.19.{s}.1", f"198.19.{s}.2")
        self.router.ip("route", "add", "default", "via", f"198.19.{s}.2")
        self.host.ip("-6", "addr", "add", f"{self.host6}/64", "dev", "lan0", "nodad")
        self.router.ip("-6", "addr", "add", f"{self.router6}/64", "dev", "lan0", "nodad")
        self.host.ip("-6", "route", "add", "default", "via", self.router6, "dev", "lan0")


@pytest.fixture(scope="module")
def net():
    with netns.Lan(["host", "router", "wan"]) as lan:
        yield Net(lan)


@pytest.fixture(scope="module")
def database(net, tmp_path_factory):
    """The fake database on the host namespace's loopback; its control API reached from a
    thread that enters that namespace."""
    ca, cert, key = make_test_ca(tmp_path_factory.mktemp("ca"))
    with FakeDatabaseProcess(cert, key, API_KEY, wrap=net.host.cmd([])) as fake, netns.Inside(net.host) as inside:
        yield Database(inside, fake.control, ca)


class Database:
    def __init__(self, inside, control, ca):
        self.inside, self.control, self.ca = inside, control, ca
        self.url = control.url

    def call(self, action, **args):
        return self.inside(self.control.call, action, **args)

    def host_record(self):
        tree = self.call("state")["tree"] or {}
        return tree.get("rooms", {}).get(ROOM, {}).get("host")

    def puts(self):
        return [r for r in self.call("state")["requests"]
                if r["kind"] == "PUT" and r["path"] == f"rooms/{ROOM}/host"]


@pytest.fixture()
def router(net, tmp_path):
    made = []

    def make(script=None):
        r = FakeRouter(net.router, tmp_path / f"router{len(made)}", script)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


# --- the program -------------------------------------------------------------------------

class Program:
    """pagora_api_harness in the host namespace, READY, its output read on a thread."""

    def __init__(self, net, bin_dir, folder, config, database, port=PORT):
        app = folder / "app"
        app.mkdir(parents=True)
        (app / "pagora_config.json").write_text(json.dumps(config, ensure_ascii=False), "utf-8")
        self.config_path = app / "pagora_config.json"
        home = folder / "home"
        home.mkdir()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PAGORA_", "QUILLON_")) and "proxy" not in k.lower()}
        env.update(HOME=str(home), PAGORA_IDENTITY_URL=database.url, PAGORA_CA_FILE=database.ca,
                   PAGORA_MONITOR_CYCLE_MS=str(CYCLE_MS))
        self.server = LineProcess([bin_dir / "pagora_api_harness", "--app-dir", app, "--port", str(port),
                                   "--kernel-addresses"], wrap=net.host.cmd([]), env=env)
        self.server.ready(timeout=30)

    def command(self, cmd, timeout=20):
        answer = self.server.ask(cmd, timeout)
        assert answer.startswith("OK"), answer
        return answer[3:]

    def logs(self, prefix=""):
        return [l for l in self.server.logs() if l.startswith(prefix)]

    def wait_log(self, prefix, count=1, timeout=15.0):
        try:
            return wait_for(lambda: (lambda got: got if len(got) >= count else None)(self.logs(prefix)), timeout,
                            f"{count} log line(s) beginning {prefix!r}")
        except AssertionError:
            raise AssertionError(f"no {count} log line(s) beginning {prefix!r}; router lines: "
                                 f"{[l for l in self.logs() if l.startswith(('[IPv4]', '[IPv6]', '[接続情報]'))]}") from None

    def config(self):
        return json.loads(self.config_path.read_text("utf-8"))

    def close(self):
        self.server.close(timeout=10)


def base_config(**extra):
    config = {"port": PORT, "firebase": {"api_key": API_KEY, "database_url": None}, "room_id": ROOM,
              "stun_servers": [], "report_ipv6": False}
    config.update(extra)
    return config


@pytest.fixture()
def program(net, bin_dir, tmp_path, database):
    database.call("reset")
    made = []

    def start(**config):
        cfg = base_config(**config)
        if cfg.get("firebase") and cfg["firebase"].get("database_url", "") is None:
            cfg["firebase"] = dict(cfg["firebase"], database_url=database.url)
        p = Program(net, bin_dir, tmp_path / f"prog{len(made)}", cfg, database, port=cfg["port"])
        made.append(p)
        return p

    yield start
    for p in made:
        p.close()
    # No id token and no API key in any line the program logged.
    tokens = list(database.call("state")["tokens"])
    for p in made:
        for line in p.logs():
            assert API_KEY not in line, line
            assert not any(t in line for t in tokens), line


def ports_of(requests, action):
    return [int(dict(r["args"])["NewExternalPort"]) for r in requests if r.get("action") == action]


def add_args(port, internal_ip, lease):
    return [["NewRemoteHost", ""], ["NewExternalPort", str(port)], ["NewProtocol", "TCP"],
            ["NewInternalPort", str(PORT)], ["NewInternalClient", internal_ip], ["NewEnabled", "1"],
            ["NewPortMappingDescription", "Quillon"], ["NewLeaseDuration", str(lease)]]


def opened_line(chosen, ext=EXT):
    if chosen == PORT:
        return f"[IPv4] UPnP: TCPポート {PORT} を自動開放しました（外部 {ext}:{PORT}）"
    return f"[IPv4] UPnP: 外部ポート {chosen}→内部 {PORT} を自動開放しました（外部 {ext}:{chosen}）"


def update_line(ipv6, ipv4, port):
    return f"[接続情報] Firebase更新: IPv6={ipv6 or 'なし'} / IPv4={f'{ipv4}:{port}' if ipv4 else 'なし'}"


def wait_record(database, predicate, timeout=15.0):
    return wait_for(lambda: (lambda r: r if r and predicate(r) else None)(database.host_record()), timeout,
                    "the host address record")


# --- tests -------------------------------------------------------------------------------

def test_kept_port_is_deleted_once_then_renewed_every_cycle(net, router, program, database):
    # The router still holds the kept port's mapping from an earlier run of the program.
    r = router({"held": {"50321": {"client": net.host.addr, "internal_port": PORT, "desc": "Quillon"}}})
    p = program(upnp_external_port=50321)
    p.wait_log(opened_line(50321))
    record = wait_record(database, lambda rec: rec.get("ipv4_port") == 50321)
    assert list(record) == ["ipv6", "ipv4", "ipv4_port", "ts"]
    assert record["ipv6"] == "" and record["ipv4"] == EXT and abs(record["ts"] - time.time()) < 30
    p.wait_log(update_line("", EXT, 50321))
    # Three more cycles: the kept port is asked for again each time, deleted only the first time.
    wait_for(lambda: ports_of(r.requests("soap"), "AddPortMapping").count(50321) >= 4, what="renewals")
    soap = r.requests("soap")
    assert ports_of(soap, "DeletePortMapping") == [50321]
    assert soap[0]["action"] == "GetExternalIPAddress"
    assert [x["action"] for x in soap if x["action"] in ("DeletePortMapping", "AddPortMapping")][:2] == \
        ["DeletePortMapping", "AddPortMapping"]
    adds = [x for x in soap if x["action"] == "AddPortMapping"]
    assert {tuple(map(tuple, x["args"])) for x in adds} == {tuple(map(tuple, add_args(50321, net.host.addr, 0)))}
    assert all(x["soapaction"] == f'"{WANIP2}#AddPortMapping"' and x["service"] == WANIP2 for x in adds)
    assert adds[0]["body"] == (
        '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        f'<u:AddPortMapping xmlns:u="{WANIP2}"><NewRemoteHost></NewRemoteHost><NewExternalPort>50321'
        '</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8765</NewInternalPort><NewInternalClient>'
        f'{net.host.addr}</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillon'
        '</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>')
    # Only what carries the request besides the two SOAP headers.
    assert {tuple(x["headers"]) for x in soap} == {("content-length", "content-type", "host", "soapaction")}
    assert {x["content_type"] for x in soap} == {'text/xml; charset="utf-8"'}
    assert set(ports_of(soap, "AddPortMapping")) == {50321}
    # Found once, then the cached control URL is used: the four searches of the first cycle only.
    searches = r.requests("ssdp")
    assert [x["st"] for x in searches][:2] == ["urn:schemas-upnp-org:service:WANPPPConnection:1",
                                               "urn:schemas-upnp-org:service:WANIPConnection:1"]
    assert len(searches) == 2 and all(x["ttl"] == 2 and x["to"] == "239.255.255.250" for x in searches)
    assert searches[0]["text"] == ('M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\n'
                                   'MX: 2\r\nST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n')
    # One write: nothing changed afterwards, and the success line is not repeated.
    assert len(database.puts()) == 1 and len(p.logs(opened_line(50321))) == 1
    assert p.command("external") == f"{EXT} 50321"
    assert not r.requests("pcp")


def test_conflict_moves_to_the_candidate_ports_and_keeps_the_port_chosen(net, router, program, database):
    r = router({"add": {str(PORT): "718"}})
    p = program()
    p.wait_log(opened_line(57917))
    record = wait_record(database, lambda rec: rec.get("ipv4_port") == 57917)
    assert record["ipv4"] == EXT
    wait_for(lambda: p.config().get("upnp_external_port") == 57917, what="the kept port saved")
    # Saved with it: the server port the mapping leads to, as one this installation serves, and
    # the external port it was added on (the refused one made nothing).
    assert p.config().get("upnp_internal_ports") == [PORT]
    assert p.config().get("upnp_external_ports") == [57917]
    soap = r.requests("soap")
    # Each port looked up before it is added. The server port first: free, but refused 718, so
    # left alone; then the first high-range candidate 49152 + 8765 mod 16000, checked after it
    # was added.
    assert [(x["action"], int(dict(x["args"]).get("NewExternalPort", 0))) for x in soap[:6]] == [
        ("GetExternalIPAddress", 0), ("GetSpecificPortMappingEntry", PORT), ("AddPortMapping", PORT),
        ("GetSpecificPortMappingEntry", 57917), ("AddPortMapping", 57917), ("GetSpecificPortMappingEntry", 57917)]
    assert [x["args"] for x in soap if x["action"] == "AddPortMapping"][:2] == \
        [add_args(PORT, net.host.addr, 0), add_args(57917, net.host.addr, 0)]
    assert not r.requests("soap", "DeletePortMapping")
    # From the next cycle on the chosen port is the kept one.
    wait_for(lambda: ports_of(r.requests("soap"), "AddPortMapping").count(57917) >= 2, what="the kept port renewed")
    assert not r.requests("pcp")


def test_foreign_mapping_is_left_alone(net, router, program, database):
    other = f"198.18.{net.lan.subnet}.77"
    # Another LAN client holds the kept port and the server port.
    r = router({"foreign": {"50321": other, str(PORT): other}})
    p = program(upnp_external_port=50321)
    line = p.wait_log("[IPv4] UPnP: 外部ポート ")[0]
    record = wait_record(database, lambda rec: rec.get("ipv4_port", 0) != 0)
    assert record["ipv4_port"] not in (50321, PORT) and line == opened_line(record["ipv4_port"])
    soap = r.requests("soap")
    assert not set(ports_of(soap, "DeletePortMapping")) & {50321, PORT}, ports_of(soap, "DeletePortMapping")
    # The ports were asked about, and the other client's entries were read.
    assert {50321, PORT} <= set(ports_of(soap, "GetSpecificPortMappingEntry"))


def test_two_instances_on_one_host_keep_their_own_mappings(net, router, program, database):
    # One instance moved from 8765 to 8766 and keeps external 8765, whose mapping still leads
    # to 8765; then a second one, with a folder of its own, serves 8765 on the same host. The
    # router updates this host's entries in place, so an add alone would move the other's.
    moved = PORT + 1
    r = router({"held": {str(PORT): {"client": net.host.addr, "internal_port": PORT, "desc": "Quillon"}}})
    first = program(port=moved, upnp_external_port=PORT, upnp_internal_ports=[PORT])
    first.wait_log(f"[IPv4] UPnP: 外部ポート {PORT}→内部 {moved} を自動開放しました（外部 {EXT}:{PORT}）")
    r.clear()
    second = program(room_id=ROOM + "-second")
    second.wait_log(opened_line(57917))
    # Passes of both, each renewing its own mapping.
    wait_for(lambda: len(r.requests("soap", "GetExternalIPAddress")) >= 10, what="passes of both")
    adds = [dict(x["args"]) for x in r.requests("soap", "AddPortMapping")]
    assert {(a["NewExternalPort"], a["NewInternalPort"]) for a in adds} == {(str(PORT), str(moved)), ("57917", str(PORT))}
    # Deleted: only the second's own port, once, for its fresh add in this process.
    assert ports_of(r.requests("soap"), "DeletePortMapping") == [57917]
    assert first.command("external") == f"{EXT} {PORT}" and second.command("external") == f"{EXT} 57917"
    assert len(first.logs("[IPv4] UPnP: ")) == 1 and len(second.logs("[IPv4] UPnP: ")) == 1


@pytest.mark.parametrize("lookup", ["606", "500-empty"], ids=["lookup-refused", "lookup-without-body"])
def test_mapping_not_shown_to_be_ours_is_never_deleted(net, router, program, database, lookup):
    other = f"198.18.{net.lan.subnet}.77"
    # Another LAN client holds the kept port and the server port, and the router will not say.
    r = router({"foreign": {"50321": other, str(PORT): other},
                "specific": {"50321": lookup, str(PORT): lookup}})
    p = program(upnp_external_port=50321)
    # Neither port is taken: the next candidate is, and the cycles go on.
    line = p.wait_log("[IPv4] UPnP: 外部ポート ")[0]
    record = wait_record(database, lambda rec: rec.get("ipv4_port", 0) != 0)
    assert record["ipv4_port"] not in (50321, PORT) and line == opened_line(record["ipv4_port"])
    wait_for(lambda: len(r.requests("soap", "GetExternalIPAddress")) >= 3, what="more cycles")
    soap = r.requests("soap")
    assert not ports_of(soap, "DeletePortMapping"), ports_of(soap, "DeletePortMapping")
    assert {50321, PORT} <= set(ports_of(soap, "GetSpecificPortMappingEntry"))


def test_pcp_when_every_port_is_refused_with_718(net, router, program, database):
    r = router({"add_default": "718", "pcp_port": 50432})
    p = program()
    gw = net.router.addr
    p.wait_log(f"[IPv4] PCP: ルーター {gw}:5351 へ MAP リクエスト送信中...")
    p.wait_log(f"[IPv4] PCP: MAP-E許可帯から外部ポート 50432 を自動取得しました（外部 {EXT}:50432）。"
               "次回は UPnP でこのポートを維持します")
    record = wait_record(database, lambda rec: rec.get("ipv4_port") == 50432)
    assert record["ipv4"] == EXT
    (req,) = r.requests("pcp")[:1]
    host_mapped = "00000000000000000000ffff" + bytes(map(int, net.host.addr.split("."))).hex()
    assert (req["length"], req["version"], req["opcode"], req["lifetime"], req["client_ip"], req["protocol"],
            req["internal_port"], req["suggested_port"], req["suggested_ip"], req["reserved"], req["reserved2"]) == \
        (60, 2, 1, 7200, host_mapped, 6, PORT, 0, "00" * 16, "0000", "000000")
    # The candidates came first, each refused, none found as ours and none deleted.
    assert ports_of(r.requests("soap"), "AddPortMapping")[:3] == [PORT, 57917, 58194]
    assert not r.requests("soap", "DeletePortMapping")
    # From the next cycle on the PCP port is the kept one: refused 718 by UPnP, but the
    # router's entry shows it leads to this host, so it stays.
    wait_for(lambda: ports_of(r.requests("soap"), "AddPortMapping").count(50432) >= 2, what="the PCP port renewed")
    assert len(r.requests("pcp")) == 1
    assert p.logs("[IPv4] MAP-E") == []


def test_port_band_scan_finds_the_open_residue(net, router, program, database):
    r = router({"add_default": "718", "pcp": "8", "add": {"50800": "ok"}})
    p = program()
    p.wait_log("[IPv4] PCP: 失敗（ルーターが非対応またはタイムアウト）。ポート帯スキャンを試みます")
    p.wait_log("[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...")
    p.wait_log(f"[IPv4] MAP-E: ポート帯スキャンで残余 624 を発見、外部ポート 50800 を開放しました（外部 {EXT}:50800）")
    p.wait_log(opened_line(50800))
    wait_record(database, lambda rec: rec.get("ipv4_port") == 50800)
    scanned = [port for port in dict.fromkeys(ports_of(r.requests("soap"), "AddPortMapping"))
               if 50176 <= port <= 51184]
    assert scanned[:40] == [50176 + 16 * k for k in range(40)]


def test_ipv6_pinhole_with_the_standard_argument_names(net, router, program, database):
    r = router({"pinhole_ipv6_only": False, "add_default": "606"})
    p = program(report_ipv6=True)
    p.wait_log(f"[IPv6] UPnP: TCPポート {PORT} を自動開放しました")
    record = wait_record(database, lambda rec: rec.get("ipv6") == net.host6)
    assert record["ipv4"] == "" and record["ipv4_port"] == 0
    p.wait_log(update_line(net.host6, "", 0))
    (pin,) = r.requests("soap", "AddPinhole")[:1]
    assert pin["path"] == "/ctl/IP6FCtl" and pin["service"] == FWCTL
    assert pin["soapaction"] == f'"{FWCTL}#AddPinhole"' and pin["content_type"] == 'text/xml; charset="utf-8"'
    assert pin["args"] == [["RemoteHost", ""], ["RemotePort", "0"], ["InternalClient", net.host6],
                           ["InternalPort", str(PORT)], ["Protocol", "6"], ["LeaseTime", "3600"]]
    assert pin["outcome"] == "ok"
    assert r.requests("ssdp")[0]["st"] == FWCTL
    # The same address at the next cycles: no new pinhole (its lease is far from its end).
    time.sleep(CYCLE_MS * 4 / 1000)
    assert len(r.requests("soap", "AddPinhole")) == 1


@pytest.mark.parametrize("script, line, asked", [
    # The recorded router takes pinhole requests only over IPv6, and the search found it over IPv4.
    ({}, "[IPv6] UPnP: 失敗 (HTTP Error 500: UPnP 606 Action not authorized)", True),
    ({"pinhole": "500-empty"}, "[IPv6] UPnP: 失敗 (HTTP Error 500)", True),
    ({"drop_services": ["WANIPv6FirewallControl"]}, "[IPv6] UPnP: ルーターがIPv6ピンホールに非対応です", False),
    ({"ssdp_targets": ["urn:schemas-upnp-org:service:WANIPConnection:1"]},
     "[IPv6] UPnP: IPv6ファイアウォール制御対応ルーターが見つかりません", False),
], ids=["refused-over-ipv4", "error-without-body", "no-firewall-service", "no-answer"])
def test_pinhole_failure_is_logged_and_tried_again_next_cycle(net, router, program, database, script, line, asked):
    r = router(dict(script, add_default="606"))
    p = program(report_ipv6=True)
    p.wait_log(line, count=2)  # the next cycle tries again
    assert not p.logs(f"[IPv6] UPnP: TCPポート {PORT} を自動開放しました")
    pins = r.requests("soap", "AddPinhole")
    assert len(pins) >= (2 if asked else 0) and all(x["args"][2] == ["InternalClient", net.host6] for x in pins)
    # The address is advertised all the same, once.
    record = wait_record(database, lambda rec: rec["ipv6"] == net.host6)
    assert record["ipv4"] == "" and len(database.puts()) == 1


@pytest.mark.parametrize("status, statuses, signups", [
    (500, [500, 200], 1),  # not taken: written again at the next cycle
    (401, [401, 200], 2),  # a refused token: a new sign-in and the write repeated at once
], ids=["write-failed", "token-refused"])
def test_failed_publication_is_not_logged_as_done_and_is_retried(net, router, program, database, status, statuses,
                                                                  signups):
    router()
    database.call("fail", method="PUT", path=f"rooms/{ROOM}/host", status=status, times=1)
    p = program()
    wait_record(database, lambda rec: rec.get("ipv4_port") == PORT)
    puts = database.puts()
    assert [x["status"] for x in puts] == statuses
    assert json.loads(puts[0]["body"])["ipv4_port"] == json.loads(puts[1]["body"])["ipv4_port"] == PORT
    assert puts[1]["raw_path"] == f"/rooms/{ROOM}/host.json" and puts[1]["auth"] in database.call("state")["tokens"]
    # Remote access signs in too, for its own run: its token is the one that writes the
    # presence record; the monitor's sign-ins are the others.
    p.wait_log("[WebRTC] Firebase接続完了")
    state = database.call("state")
    signaling = {x["auth"] for x in state["requests"] if x["path"] == f"rooms/{ROOM}/presence"}
    assert len([t for t in state["tokens"] if t not in signaling]) == signups
    # Logged as done once, for the write that was done.
    p.wait_log(update_line("", EXT, PORT))
    time.sleep(CYCLE_MS * 3 / 1000)
    assert len(p.logs("[接続情報] Firebase更新: ")) == 1 and len(database.puts()) == 2


REFUSED = ("[IPv4] UPnP: ポート開放を拒否されました (code={})。MAP-E(v6プラス系)で利用可能ポート帯を特定できないか、"
           "UPnP追加不可のルーターの可能性（IPv6/WebRTCで接続してください）")


@pytest.mark.parametrize("script, lines, adds", [
    # An error answer without a fault in its body is a refusal, never an accepted mapping.
    ({"add_default": "500-empty"},
     ["[IPv4] UPnP: ポート開放の試行結果 [8765=NG(HTTP500), 57917=NG(HTTP500), 58194=NG(HTTP500)]",
      REFUSED.format("HTTP500 ")], [PORT, PORT, 57917, 57917, 58194, 58194]),
    ({"add_default": "500-html"},
     ["[IPv4] UPnP: ポート開放の試行結果 [8765=NG(HTTP500), 57917=NG(HTTP500), 58194=NG(HTTP500)]",
      REFUSED.format("HTTP500 ")], [PORT, PORT, 57917, 57917, 58194, 58194]),
    # Accepted, but the router then has no such entry.
    ({"specific": {str(p): "714" for p in (PORT, 57917, 58194)}},
     ["[IPv4] UPnP: ポート開放の試行結果 [8765=黙殺, 57917=黙殺, 58194=黙殺]",
      "[IPv4] UPnP: ルーターがポート開放を受理しませんでした（マッピング未登録）。ルーターのUPnP設定をご確認ください"],
     [PORT, 57917, 58194]),
    ({"getext": "606"}, ["[IPv4] UPnP: 外部IP取得を拒否されました (code=606 Action not authorized)"], []),
    ({"external_ip": "100.64.1.2"},
     ["[IPv4] グローバルでないIPv4（100.64.1.2）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）"],
     []),
], ids=["error-without-body", "error-without-fault", "accepted-not-found", "external-address-refused",
        "shared-address-space"])
def test_router_refusals_are_logged_every_cycle_and_nothing_is_published(net, router, program, database,
                                                                          script, lines, adds):
    r = router(script)
    p = program()
    for line in lines:
        p.wait_log(line, count=2)  # logged again at the next cycle
    first_cycle = [x for x in r.requests("soap", "AddPortMapping")][:len(adds)]
    assert ports_of(first_cycle, "AddPortMapping") == adds
    assert not r.requests("pcp") and not p.logs("[IPv4] UPnP: TCPポート") and not p.logs("[IPv4] UPnP: 外部ポート")
    assert database.host_record() is None and not p.logs("[接続情報]")


def test_router_options_off_no_router_request(net, router, program, database):
    r = router()
    p = program(upnp_ipv4_open=False, report_ipv6=False)
    wait_for(lambda: any(x["kind"] == "SIGNUP" for x in database.call("state")["requests"]), what="the sign-in")
    time.sleep(CYCLE_MS * 4 / 1000)
    assert r.requests() == [] and database.host_record() is None
    assert not p.logs("[IPv4]") and not p.logs("[IPv6]")


def test_router_that_stops_answering_is_searched_for_again(net, router, program, database):
    r = router({"getext": "hang"})
    p = program()
    line = p.wait_log("[IPv4] UPnP: 失敗 (", timeout=20)[0]
    assert line.endswith(")") and "\n" not in line
    r.set_script({})
    p.wait_log(opened_line(PORT), timeout=20)
    wait_record(database, lambda rec: rec.get("ipv4_port") == PORT)
    # The cached control URL was dropped with the failure: the WAN service search ran again.
    wanip = [x for x in r.requests("ssdp") if x["st"] == "urn:schemas-upnp-org:service:WANIPConnection:1"]
    assert len(wanip) == 2


def test_no_router_found_leaves_the_pair_unset(net, router, program, database):
    r = router({"ssdp_targets": []})
    p = program()
    p.wait_log("[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません", timeout=20)
    # The four searches of the WAN service search, in order; nothing else reached the router.
    assert [x["st"] for x in r.requests("ssdp")][:4] == [
        "urn:schemas-upnp-org:service:WANPPPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"]
    assert not r.requests("soap") and not r.requests("http") and not r.requests("pcp")
    assert database.host_record() is None


@pytest.mark.parametrize("config, line", [
    ({"firebase": {}}, None),
    ({"firebase": {"api_key": API_KEY}}, None),
    ({"firebase": {"api_key": "AIzaWrongKey_abcdefghijklmnopqrstuvwxyz", "database_url": None}},
     "[IPv6] Firebase認証失敗: IPv6監視を無効化"),
], ids=["no-database-settings", "no-database-url", "sign-in-refused"])
def test_nothing_configured_no_router_contacted(net, router, program, database, config, line):
    # (A configuration without a room id is given a new one when it is loaded.)
    r = router()
    p = program(report_ipv6=True, **config)
    if line:
        p.wait_log(line)
    time.sleep(CYCLE_MS * 4 / 1000)
    assert r.requests() == []
    assert not p.logs("[IPv4]") and not [l for l in p.logs("[IPv6]") if l != line]
    assert database.host_record() is None


def test_new_ipv6_address_gets_a_pinhole_and_is_published(net, router, program, database):
    r = router({"pinhole_ipv6_only": False, "add_default": "606"})
    p = program(report_ipv6=True)
    wait_record(database, lambda rec: rec.get("ipv6") == net.host6)
    moved = net.host6.replace("::2", "::5")
    net.host.ip("-6", "addr", "add", f"{moved}/64", "dev", "lan0", "nodad")
    net.host.ip("-6", "addr", "del", f"{net.host6}/64", "dev", "lan0")
    try:
        record = wait_record(database, lambda rec: rec.get("ipv6") == moved)
        assert record["ipv4"] == "" and record["ipv4_port"] == 0
        pins = [dict(x["args"])["InternalClient"] for x in r.requests("soap", "AddPinhole")]
        assert pins == [net.host6, moved]
        p.wait_log(update_line(moved, "", 0))
    finally:
        net.host.ip("-6", "addr", "add", f"{net.host6}/64", "dev", "lan0", "nodad", check=False)
        net.host.ip("-6", "addr", "del", f"{moved}/64", "dev", "lan0", check=False)
        net.host.ip("-6", "route", "replace", "default", "via", net.router6, "dev", "lan0", check=False)


def test_server_stop_ends_the_monitor(net, router, program, database):
    r = router()
    p = program()
    p.wait_log(opened_line(PORT))
    assert p.command("monitor") == "1"
    assert p.command("stop") == "stopped"
    assert p.command("monitor") == "0"
    time.sleep(CYCLE_MS * 2 / 1000 + 1.2)  # a cycle under way finishes; a waiting one ends within a second
    seen = len(r.requests())
    time.sleep(CYCLE_MS * 4 / 1000)
    assert len(r.requests()) == seen
    # The record and the router's mapping stay as they were.
    assert database.host_record()["ipv4_port"] == PORT


def test_stop_and_start_during_router_work_leave_one_run(net, router, program, database):
    r = router({"soap_delay": 1.5})
    p = program()
    wait_for(lambda: r.requests("soap", "GetExternalIPAddress"), what="the first cycle's router work")
    assert p.command("stop") == "stopped"
    assert int(p.command("start")) == PORT
    r.set_script({})
    wait_record(database, lambda rec: rec["ipv4_port"] == PORT)
    time.sleep(CYCLE_MS * 3 / 1000 + 1.6)  # the stopped run's work is over
    # A change now is published by the one run left, once.
    r.set_script({"external_ip": "11.77.0.9"})
    wait_record(database, lambda rec: rec["ipv4"] == "11.77.0.9")
    time.sleep(CYCLE_MS * 3 / 1000)
    assert [json.loads(x["body"])["ipv4"] for x in database.puts()].count("11.77.0.9") == 1
    assert p.command("monitor") == "1"


def test_lost_ipv4_route_ends_the_run(net, router, program, database):
    r = router()
    p = program()
    p.wait_log(opened_line(PORT))
    net.host.ip("route", "del", "default")
    try:
        time.sleep(CYCLE_MS * 2 / 1000 + 0.5)
        seen = len(r.requests())
        net.host.ip("route", "add", "default", "via", net.router.addr)
        time.sleep(CYCLE_MS * 4 / 1000)
        # Nothing more until the next server start; the server itself goes on, and the
        # external pair keeps its last value.
        assert len(r.requests()) == seen
        assert p.command("alive").startswith("1") and p.command("monitor") == "0"
        assert p.command("external") == f"{EXT} {PORT}"
    finally:
        net.host.ip("route", "replace", "default", "via", net.router.addr, check=False)


def test_description_redirect_is_not_followed(net, router, program, database):
    r = router({"redirect": True})
    p = program()
    p.wait_log("[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません")
    paths = {x["path"] for x in r.requests("http")}
    assert paths == {"/rootDesc.xml"} and not r.requests("soap")


@pytest.mark.parametrize("script, line", [
    ({"getext": "fault:606:Not\x1b[31m\u2028authorized\x07"},
     "[IPv4] UPnP: 外部IP取得を拒否されました (code=606 Not\\x1b[31m\\u2028authorized\\x07)"),
    ({"external_ip": "100.64.1.2\x1b[2J"},
     "[IPv4] グローバルでないIPv4（100.64.1.2\\x1b[2J）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）"),
], ids=["fault-description", "external-address"])
def test_router_texts_are_escaped_in_log_lines(net, router, program, database, script, line):
    router(script)
    p = program()
    p.wait_log(line)
    assert not [l for l in p.logs() if any(c in l for c in "\x1b\x07\u2028")]


def test_changes_of_the_mapping_are_published_once_each(net, router, program, database):
    r = router()
    p = program()
    wait_record(database, lambda rec: rec["ipv4"] == EXT and rec["ipv4_port"] == PORT)
    # The router's outside address changes: logged and published again.
    r.set_script({"external_ip": "11.77.0.9"})
    p.wait_log(opened_line(PORT, "11.77.0.9"))
    wait_record(database, lambda rec: rec["ipv4"] == "11.77.0.9" and rec["ipv4_port"] == PORT)
    # The mapping is lost (every port refused): one write without IPv4, then nothing more.
    r.set_script({"external_ip": "11.77.0.9", "add_default": "606"})
    record = wait_record(database, lambda rec: rec["ipv4"] == "")
    assert record["ipv4_port"] == 0 and record["ipv6"] == ""
    # The kept port 8765 first, then its MAP-E block ports and the two high-range ports.
    p.wait_log("[IPv4] UPnP: ポート開放の試行結果 [8765=NG(606), 50749=NG(606), 51773=NG(606), 52797=NG(606), "
               "49725=NG(606), 57917=NG(606), 58194=NG(606)]", count=3)
    assert [json.loads(x["body"])["ipv4"] for x in database.puts()] == [EXT, "11.77.0.9", ""]
    assert p.logs("[接続情報]") == [update_line("", EXT, PORT), update_line("", "11.77.0.9", PORT), update_line("", "", 0)]


@pytest.mark.parametrize("pcp", ["short", "port0", "nonce", "reflect", "8"],
                         ids=["59-bytes", "port-0", "other-nonce", "request-reflected", "result-8"])
def test_pcp_answer_that_fails_validation_leads_to_the_scan(net, router, program, database, pcp):
    r = router({"add_default": "718", "pcp": pcp, "add": {"50176": "ok"}})
    p = program()
    p.wait_log("[IPv4] PCP: 失敗（ルーターが非対応またはタイムアウト）。ポート帯スキャンを試みます")
    p.wait_log(f"[IPv4] MAP-E: ポート帯スキャンで残余 0 を発見、外部ポート 50176 を開放しました（外部 {EXT}:50176）")
    wait_record(database, lambda rec: rec["ipv4_port"] == 50176)
    assert len(r.requests("pcp")) == 1


def test_pcp_port_with_a_non_global_address_keeps_the_routers_address(net, router, program, database):
    router({"add_default": "718", "pcp_port": 50500, "pcp_external_ip": "100.64.0.9"})
    p = program()
    p.wait_log(f"[IPv4] PCP: MAP-E許可帯から外部ポート 50500 を自動取得しました（外部 {EXT}:50500）。"
               "次回は UPnP でこのポートを維持します")
    record = wait_record(database, lambda rec: rec["ipv4_port"] == 50500)
    assert record["ipv4"] == EXT


@pytest.mark.parametrize("script, line", [
    # Answers without a location are passed over, a few of them...
    ({"ssdp_noise": 3}, opened_line(PORT)),
    # ...but a flood of them ends the search.
    ({"ssdp_noise": 150}, "[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません"),
    # A description beyond the size read is no description.
    ({"pad": 300 * 1024}, "[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません"),
    # A SOAP answer beyond the size read is a failure of the action.
    ({"pad": 100 * 1024}, "[IPv4] UPnP: 失敗 ("),
], ids=["few-answers-without-location", "flood-without-location", "oversized-description", "oversized-soap-answer"])
def test_router_answers_are_bounded(net, router, program, database, script, line):
    router(script)
    p = program()
    p.wait_log(line, timeout=30)
