"""The fake router on its own, inside namespaces the test makes: a small client in the host's
namespace speaks SSDP, HTTP, SOAP and PCP to it as a program on the LAN would, and the answers
must be the recorded router's (tests/data/router/) with this LAN's addresses."""
import http.client
import pathlib
import socket

import pytest

import netns
from fake_router import DATA, FakeRouter

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root to make network namespaces (CAP_NET_ADMIN, CAP_SYS_ADMIN)")

WANIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1"
IGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2"
FWCTL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"
ENV = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
       's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
       '<u:{a} xmlns:u="{t}">{args}</u:{a}></s:Body></s:Envelope>')


@pytest.fixture(scope="module")
def lan():
    with netns.Lan(["host", "router"]) as lan:
        yield lan


@pytest.fixture()
def router(lan, tmp_path):
    r = FakeRouter(lan["router"], tmp_path)
    yield r
    r.close()


def recorded(name):
    return (pathlib.Path(DATA) / name).read_bytes()


# --- the client, run in the host's namespace --------------------------------------------

def ssdp_search(src, st, wait=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
        s.bind((src, 0))
        s.settimeout(wait)
        s.sendto(f'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: 2\r\n'
                 f'ST: {st}\r\n\r\n'.encode(), ("239.255.255.250", 1900))
        try:
            return s.recvfrom(65507)[0]
        except socket.timeout:
            return None
    finally:
        s.close()


def http_call(host, method, path, body=None, headers=None):
    c = http.client.HTTPConnection(host, 5000, timeout=10)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def soap(host, path, stype, action, args):
    body = ENV.format(a=action, t=stype, args=args).encode()
    return http_call(host, "POST", path, body, {"Content-Type": 'text/xml; charset="utf-8"',
                                                "SOAPAction": f'"{stype}#{action}"'})


def entry_args(port):
    return f"<NewRemoteHost></NewRemoteHost><NewExternalPort>{port}</NewExternalPort><NewProtocol>TCP</NewProtocol>"


def add_args(port, client, lease=0, internal=8765):
    return (f"<NewRemoteHost></NewRemoteHost><NewExternalPort>{port}</NewExternalPort><NewProtocol>TCP</NewProtocol>"
            f"<NewInternalPort>{internal}</NewInternalPort><NewInternalClient>{client}</NewInternalClient>"
            f"<NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillon</NewPortMappingDescription>"
            f"<NewLeaseDuration>{lease}</NewLeaseDuration>")


def pcp_exchange(gw, request, wait=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(wait)
        s.sendto(request, (gw, 5351))
        try:
            return s.recvfrom(1100)[0]
        except socket.timeout:
            return None
    finally:
        s.close()


# --- tests -------------------------------------------------------------------------------

def test_ssdp_answers_the_recorded_targets_with_this_lans_location(lan, router):
    host, gw = lan["host"], lan["router"]
    for st, name in [(WANIP1, "ssdp-wanip1.txt"), (IGD1, "ssdp-igd1.txt"),
                     ("urn:schemas-upnp-org:service:WANPPPConnection:1", "ssdp-wanppp1.txt")]:
        answer = netns.call_inside(host, ssdp_search, host.addr, st)
        expected = recorded(name).replace(b"192.168.77.1:5000", f"{gw.addr}:5000".encode())
        assert answer == expected
    seen = router.requests("ssdp")
    assert [r["ttl"] for r in seen] == [2, 2, 2] and {r["to"] for r in seen} == {"239.255.255.250"}
    router.set_script({"ssdp_targets": [IGD1]})
    assert netns.call_inside(host, ssdp_search, host.addr, WANIP1, 0.5) is None
    assert netns.call_inside(host, ssdp_search, host.addr, IGD1) is not None


def test_description_and_the_mapping_table(lan, router):
    host, gw = lan["host"], lan["router"]
    router.set_script({"foreign": {"46000": "198.18.250.77"}, "add": {"47000": ["500-empty", "500-html", "606"]}})
    status, desc = netns.call_inside(host, http_call, gw.addr, "GET", "/rootDesc.xml")
    assert status == 200 and b"<controlURL>/ctl/IPConn</controlURL>" in desc and WANIP2.encode() in desc
    call = lambda action, args, stype=WANIP2: netns.call_inside(host, soap, gw.addr, "/ctl/IPConn", stype, action, args)
    assert call("GetExternalIPAddress", "") == (200, recorded("soap-GetExternalIPAddress.xml"))
    assert call("GetSpecificPortMappingEntry", entry_args(45000)) == (500, recorded("soap-GetSpecificPortMappingEntry-714.xml"))
    assert call("AddPortMapping", add_args(45000, host.addr)) == (200, recorded("soap-AddPortMapping-ok.xml"))
    status, body = call("GetSpecificPortMappingEntry", entry_args(45000))
    assert status == 200 and f"<NewInternalClient>{host.addr}</NewInternalClient>".encode() in body
    # The same client adding the port for another internal port: updated in place, no fault.
    assert call("AddPortMapping", add_args(45000, host.addr, internal=45002)) == (200, recorded("soap-AddPortMapping-ok.xml"))
    status, body = call("GetSpecificPortMappingEntry", entry_args(45000))
    assert status == 200 and b"<NewInternalPort>45002</NewInternalPort>" in body
    # Another client's port: 718 to an add, its entry on a query, and it cannot be deleted.
    assert call("AddPortMapping", add_args(46000, host.addr)) == (500, recorded("soap-AddPortMapping-718.xml"))
    status, body = call("GetSpecificPortMappingEntry", entry_args(46000))
    assert status == 200 and b"<NewInternalClient>198.18.250.77</NewInternalClient>" in body
    assert call("DeletePortMapping", entry_args(46000)) == (500, recorded("soap-AddPortMapping-606.xml"))
    assert call("DeletePortMapping", entry_args(45000)) == (200, recorded("soap-DeletePortMapping-ok.xml"))
    # Scripted answers, in turn, the last one kept.
    answers = [call("AddPortMapping", add_args(47000, host.addr)) for _ in range(4)]
    assert answers[0] == (500, b"") and answers[1][0] == 500 and b"errorCode" not in answers[1][1]
    assert answers[2] == answers[3] == (500, recorded("soap-AddPortMapping-606.xml"))
    adds = router.requests("soap", "AddPortMapping")
    assert adds[0]["soapaction"] == f'"{WANIP2}#AddPortMapping"' and adds[0]["args"][4] == ["NewInternalClient", host.addr]


def test_pinhole_takes_the_standard_argument_names_only_over_ipv6_by_default(lan, router):
    host, gw = lan["host"], lan["router"]
    std = ("<RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>2001:db8::2</InternalClient>"
           "<InternalPort>8765</InternalPort><Protocol>6</Protocol><LeaseTime>3600</LeaseTime>")
    prefixed = ("<NewRemoteHost></NewRemoteHost><NewRemotePort>0</NewRemotePort><NewInternalClient>2001:db8::2"
                "</NewInternalClient><NewInternalPort>8765</NewInternalPort><NewProtocol>TCP</NewProtocol>"
                "<NewLeaseTime>3600</NewLeaseTime>")
    call = lambda args: netns.call_inside(host, soap, gw.addr, "/ctl/IP6FCtl", FWCTL, "AddPinhole", args)
    assert call(prefixed) == (500, recorded("soap-AddPinhole-new-prefixed-names-402.xml"))
    assert call(std) == (500, recorded("soap-AddPinhole-ipv4-606.xml"))
    router.set_script({"pinhole_ipv6_only": False})
    status, body = call(std)
    assert status == 200 and b"<UniqueID>" in body


def test_pcp_answers_a_map_request_as_the_recorded_router(lan, router):
    host, gw = lan["host"], lan["router"]
    req = bytearray(recorded("pcp-map-request.bin"))
    req[20:24] = socket.inet_aton(host.addr)
    router.set_script({"pcp_port": 48000})
    answer = netns.call_inside(host, pcp_exchange, gw.addr, bytes(req))
    model = recorded("pcp-map-response.bin")
    # As the recorded answer, but for the epoch time.
    assert len(answer) == 60 and answer[:8] == model[:8] and answer[12:] == model[12:]
    router.set_script({"pcp": "none"})
    assert netns.call_inside(host, pcp_exchange, gw.addr, bytes(req), 0.5) is None
    router.set_script({"pcp": "8"})
    assert netns.call_inside(host, pcp_exchange, gw.addr, bytes(req))[3] == 8
    got = router.requests("pcp")
    assert [r["internal_port"] for r in got] == [48000] * 3 and got[0]["lifetime"] == 7200
