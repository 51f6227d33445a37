"""A fake home router for tests: UPnP IGD (SSDP responder, device description, SOAP control
of WANIPConnection and WANIPv6FirewallControl) and a PCP server (MAP, RFC 6887).

It answers with the replies recorded from a real IGD2/PCP router daemon (tests/data/router/,
index.json says what each is), its addresses put in place of the recorded ones, and behaves as
that router did: a mapping table per external port (718 for a port held by another LAN
client; an add by the client that holds the port updates its entry in place, internal port and
description included, without a fault; GetSpecificPortMappingEntry from the table, 714 for a
missing entry), AddPinhole with the standard argument names only (402 for others, "TCP" for the
protocol included) and, by default, only over IPv6 from the internal client's own address (606
otherwise).

Run it inside the router's network namespace, never in the machine's own one:

    fake_router.py --lan 198.18.7.3 --script S.json --log R.jsonl [--lan6 2001:db8:7::1]

It prints "READY" once every socket is bound and serves until its standard input closes.
Every request it gets is appended to the log file as one JSON object per line (kind "ssdp",
"http", "soap" or "pcp"), so tests can assert on what the program sent.

The script (a JSON object; the file is read again whenever it changes) scripts the answers:
  ssdp_targets   search targets answered (default: every one the recorded router answered)
  redirect       true: the description answers 302 to another path of the router
  drop_services  service types (or parts of them) removed from the description
  ssdp_noise     answers without a LOCATION line sent before each real answer (at most 200)
  pad            bytes of padding (an XML comment) added to the description and SOAP answers
  external_ip    the NewExternalIPAddress answered (default "11.77.0.2"); a fault code
                 under getext makes GetExternalIPAddress fail instead
  add            {port: outcome or [outcomes]}: AddPortMapping answers for that external port,
                 taken in order, the last one kept; the outcome "auto" (the default, also
                 add_default) is the router's own rule (718 when another client holds the port)
  specific       {port: outcome}: GetSpecificPortMappingEntry answers overriding the table
  foreign        {port: client}: mappings held by another LAN client (added at each load)
  held           {port: {"client", "internal_port", "desc"}}: other mappings in place (added at
                 each load), e.g. one left by an earlier run of the program
  pinhole        outcome forcing the AddPinhole answer ("auto": the router's rule)
  pinhole_ipv6_only   false to accept AddPinhole over IPv4 as well (default true)
  soap_delay     seconds every SOAP answer waits (at most 4, within the program's time-out)
  pcp            "ok", "none" (no answer), "short" (59 bytes), "port0", "nonce" (another
                 nonce), "reflect" (the request sent back) or a result code number
  pcp_port       the external port that PCP assigns (default: 50432)
Outcomes: "ok", "auto", a UPnP error code ("718", "606", ...: HTTP 500 with the fault),
"500-empty" (HTTP 500, empty body), "500-html" (HTTP 500, a body without a fault) and
"hang" (no answer for 8 seconds) and "fault:CODE:DESCRIPTION" (a fault with that text).
"""
from __future__ import annotations

import argparse
import http.server
import json
import os
import re
import socket
import socketserver
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "router")

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
PCP_PORT = 5351
HTTP_PORT = 5000
RECORDED_LAN = "192.168.77.1"
RECORDED_EXT = "11.77.0.2"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:2"
FWCTL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
MAX_BODY = 64 * 1024
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux value; Python 3.11 lacks the name
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

SSDP_FILES = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1": "ssdp-igd1.txt",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2": "ssdp-igd2.txt",
    "urn:schemas-upnp-org:service:WANIPConnection:1": "ssdp-wanip1.txt",
    "urn:schemas-upnp-org:service:WANPPPConnection:1": "ssdp-wanppp1.txt",
    "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1": "ssdp-wanipv6fc1.txt",
}
PINHOLE_ARGS = ["RemoteHost", "RemotePort", "InternalClient", "InternalPort", "Protocol", "LeaseTime"]
ADD_ARGS = ["NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
            "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"]
ENTRY_ARGS = ["NewRemoteHost", "NewExternalPort", "NewProtocol"]
FAULT_TEXTS = {"401": "Invalid Action", "402": "Invalid Args", "606": "Action not authorized",
               "714": "NoSuchEntryInArray", "716": "WildCardNotPermittedInExtPort",
               "718": "ConflictInMappingEntry", "724": "SamePortValuesRequired",
               "725": "OnlyPermanentLeasesSupported"}


def recorded(name: str) -> bytes:
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def fault_body(code: str) -> bytes:
    """The router's fault answer: its recorded one for the codes recorded, else the same form."""
    for name in ("soap-AddPortMapping-718.xml", "soap-AddPortMapping-606.xml",
                 "soap-AddPinhole-new-prefixed-names-402.xml", "soap-GetSpecificPortMappingEntry-714.xml"):
        body = recorded(name)
        if f"<errorCode>{code}</errorCode>".encode() in body:
            return body
    template = recorded("soap-AddPortMapping-718.xml").decode()
    return (template.replace("<errorCode>718</errorCode>", f"<errorCode>{code}</errorCode>")
            .replace("ConflictInMappingEntry", FAULT_TEXTS.get(code, "Action Failed"))).encode()


def ok_body(action: str, stype: str, values: list[tuple[str, str]] | None = None) -> bytes:
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in (values or []))
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{stype}">{inner}</u:{action}Response></s:Body></s:Envelope>\r\n').encode()


class Router:
    def __init__(self, lan: str, lan6: str, script_path: str, log_path: str, http_port: int):
        self.lan = lan
        self.lan6 = lan6
        self.http_port = http_port
        self.script_path = script_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.script: dict = {}
        self.script_stamp = None
        self.add_taken: dict[str, int] = {}
        self.mappings: dict[int, dict] = {}  # external port -> {client, internal_port, desc, lease}
        self.pinholes: list[dict] = []
        self.start = time.monotonic()
        self.reload()

    # --- script and log -----------------------------------------------------------------

    def reload(self) -> dict:
        with self.lock:
            try:
                st = os.stat(self.script_path)
                stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
            except OSError:
                stamp = None
            if stamp != self.script_stamp:
                self.script_stamp = stamp
                try:
                    with open(self.script_path, encoding="utf-8") as f:
                        self.script = json.load(f) if stamp else {}
                except (OSError, ValueError):
                    self.script = {}
                self.add_taken = {}
                for port, client in self.script.get("foreign", {}).items():
                    self.mappings[int(port)] = {"client": client, "internal_port": 46000,
                                                "desc": "peer-app", "lease": 604800}
                for port, held in self.script.get("held", {}).items():
                    self.mappings[int(port)] = {"client": str(held["client"]),
                                                "internal_port": int(held["internal_port"]),
                                                "desc": str(held["desc"]), "lease": 0}
            return self.script

    def record(self, entry: dict) -> None:
        entry["t"] = round(time.monotonic() - self.start, 3)
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def localize(self, text: str) -> str:
        return (text.replace(f"http://{RECORDED_LAN}:5000/", f"http://{self.lan}:{self.http_port}/")
                .replace(RECORDED_LAN, self.lan))

    def add_outcome(self, port: int) -> str:
        script = self.reload()
        planned = script.get("add", {}).get(str(port))
        if planned is None:
            return str(script.get("add_default", "auto"))
        if isinstance(planned, list):
            with self.lock:
                i = self.add_taken.get(str(port), 0)
                self.add_taken[str(port)] = i + 1
            return str(planned[min(i, len(planned) - 1)]) if planned else "auto"
        return str(planned)

    # --- SSDP ---------------------------------------------------------------------------

    def ssdp_answer(self, st: str) -> bytes | None:
        targets = self.reload().get("ssdp_targets")
        if st not in SSDP_FILES or (targets is not None and st not in targets):
            return None
        text = self.localize(recorded(SSDP_FILES[st]).decode())
        return text.encode()

    def ssdp_socket(self) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", SSDP_PORT))
        mreq = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(self.lan)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        return s

    def serve_ssdp(self, s: socket.socket) -> None:
        while True:
            try:
                self.ssdp_once(s)
            except Exception as e:  # one bad datagram must not end the responder
                print(f"ssdp: {e!r}", file=sys.stderr, flush=True)

    def ssdp_once(self, s: socket.socket) -> None:
        data, anc, _flags, sender = s.recvmsg(65535, 256)
        ttl, dest = None, None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
            elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dest = socket.inet_ntoa(value[8:12])  # in_pktinfo: ifindex, spec_dst, addr
        text = data.decode("utf-8", "replace")
        lines = text.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().upper(), v.strip())
        st = headers.get("ST", "")
        answer = self.ssdp_answer(st) if lines[0] == "M-SEARCH * HTTP/1.1" else None
        self.record({"kind": "ssdp", "from": f"{sender[0]}:{sender[1]}", "to": dest, "ttl": ttl,
                     "text": text, "st": st, "answered": answer is not None})
        if answer is not None:
            noise = re.sub(rb"(?m)^LOCATION: .*\r\n", b"", answer)
            for _ in range(min(int(self.script.get("ssdp_noise", 0)), 200)):
                s.sendto(noise, sender)
            s.sendto(answer, sender)

    # --- PCP ----------------------------------------------------------------------------

    def pcp_answer(self, req: bytes, sender: str) -> bytes | None:
        script = self.reload()
        mode = str(script.get("pcp", "ok"))
        if mode == "none":
            return None
        if mode == "reflect":
            return req
        if len(req) < 24 or req[0] != 2:
            return bytes([2, 0x80 | (req[1] & 0x7F if len(req) > 1 else 0), 0, 1]) + bytes(20)  # UNSUPP_VERSION
        opcode = req[1] & 0x7F
        result = 0
        if opcode != 1:
            result = 4  # UNSUPP_OPCODE
        elif len(req) < 60:
            result = 3  # MALFORMED_REQUEST
        elif req[8:24] != b"\0" * 10 + b"\xff\xff" + socket.inet_aton(sender):
            result = 12  # ADDRESS_MISMATCH
        elif mode.isdigit():
            result = int(mode)
        lifetime = struct.unpack("!I", req[4:8])[0] if len(req) >= 8 else 0
        nonce = req[24:36] if len(req) >= 36 else bytes(12)
        protocol = req[36] if len(req) > 36 else 0
        internal = struct.unpack("!H", req[40:42])[0] if len(req) >= 42 else 0
        port = int(script.get("pcp_port", 50432)) if result == 0 else 0
        if mode == "port0":
            port = 0
        if mode == "nonce":
            nonce = bytes([nonce[0] ^ 1]) + nonce[1:]
        ext_ip = str(script.get("pcp_external_ip", script.get("external_ip", RECORDED_EXT)))
        if result == 0 and port:
            with self.lock:
                self.mappings[port] = {"client": sender, "internal_port": internal, "desc": "pcp",
                                       "lease": min(lifetime, 7200)}
        epoch = int(time.monotonic() - self.start) + 2344
        answer = (struct.pack("!BBBBII", 2, 0x80 | opcode, 0, result, min(lifetime, 7200) if result == 0 else 0,
                              epoch) + bytes(12) + nonce + struct.pack("!B3xHH", protocol, internal, port)
                  + b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ext_ip))
        return answer[:59] if mode == "short" else answer

    def pcp_socket(self) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.lan, PCP_PORT))
        return s

    def serve_pcp(self, s: socket.socket) -> None:
        while True:
            try:
                self.pcp_once(s)
            except Exception as e:
                print(f"pcp: {e!r}", file=sys.stderr, flush=True)

    def pcp_once(self, s: socket.socket) -> None:
        data, sender = s.recvfrom(2048)
        entry = {"kind": "pcp", "from": f"{sender[0]}:{sender[1]}", "hex": data.hex(), "length": len(data)}
        if len(data) >= 60:
            entry.update({
                "version": data[0], "opcode": data[1], "reserved": data[2:4].hex(),
                "lifetime": struct.unpack("!I", data[4:8])[0], "client_ip": data[8:24].hex(),
                "nonce": data[24:36].hex(), "protocol": data[36], "reserved2": data[37:40].hex(),
                "internal_port": struct.unpack("!H", data[40:42])[0],
                "suggested_port": struct.unpack("!H", data[42:44])[0], "suggested_ip": data[44:60].hex()})
        answer = self.pcp_answer(data, sender[0])
        entry["answer"] = answer.hex() if answer is not None else None
        self.record(entry)
        if answer is not None:
            s.sendto(answer, sender)

    # --- SOAP ---------------------------------------------------------------------------

    def soap(self, over: str, client: str, path: str, headers: dict, body: bytes) -> tuple[int, bytes]:
        entry = {"kind": "soap", "over": over, "from": client, "path": path,
                 "soapaction": headers.get("soapaction"), "content_type": headers.get("content-type"),
                 "headers": sorted(headers), "body": body.decode("utf-8", "replace")}
        try:
            root = ET.fromstring(body)
            action_el = root.find(f"{{{SOAP_ENV}}}Body")[0]
            ns, action = action_el.tag[1:].split("}", 1)
            args = [[child.tag, child.text or ""] for child in action_el]
        except (ET.ParseError, TypeError, IndexError, ValueError):
            ns, action, args = "", "", []
        entry.update({"action": action, "service": ns, "args": args})
        status, answer, outcome = self.soap_answer(over, client, path, headers, ns, action, dict(args), args)
        answer = self.padded(answer)
        delay = min(float(self.reload().get("soap_delay", 0)), 4.0)
        if delay > 0:
            time.sleep(delay)
        entry.update({"status": status, "outcome": outcome})
        self.record(entry)
        if outcome == "hang":
            time.sleep(8)
        return status, answer

    @staticmethod
    def scripted(outcome: str) -> tuple[int, bytes, str] | None:
        """The answer a scripted outcome forces, or nothing for "ok" and "auto"."""
        if outcome == "500-empty":
            return 500, b"", outcome
        if outcome == "500-html":
            return 500, b"<html><body><h1>500 Internal Server Error</h1></body></html>", outcome
        if outcome.isdigit():
            return 500, fault_body(outcome), outcome
        if outcome.startswith("fault:"):
            _, code, text = outcome.split(":", 2)
            body = fault_body(code).decode()
            body = re.sub(r"<errorDescription>.*?</errorDescription>",
                          lambda _m: f"<errorDescription>{text}</errorDescription>", body)
            return 500, body.encode(), outcome
        if outcome == "hang":
            return 500, b"", outcome
        return None

    def soap_answer(self, over, client, path, headers, ns, action, args, arg_list):
        script = self.reload()
        expected = f'"{ns}#{action}"'
        if not action or headers.get("soapaction") != expected:
            return 500, fault_body("401"), "401"
        if path == "/ctl/IPConn" and ns.startswith("urn:schemas-upnp-org:service:WANIPConnection:"):
            if action == "GetExternalIPAddress":
                forced = self.scripted(str(script.get("getext", "ok")))
                if forced:
                    return forced
                ext = str(script.get("external_ip", RECORDED_EXT))
                return 200, recorded("soap-GetExternalIPAddress.xml").replace(RECORDED_EXT.encode(), ext.encode()), "ok"
            if action == "AddPortMapping":
                if [a[0] for a in arg_list] != ADD_ARGS:
                    return 500, fault_body("402"), "402"
                try:
                    port = int(args["NewExternalPort"])
                    internal = int(args["NewInternalPort"])
                    lease = int(args["NewLeaseDuration"])
                except ValueError:
                    return 500, fault_body("402"), "402"
                outcome = self.add_outcome(port)
                forced = self.scripted(outcome)
                if forced:
                    return forced
                with self.lock:
                    held = self.mappings.get(port)
                    if outcome == "auto" and held and held["client"] != args["NewInternalClient"]:
                        return 500, fault_body("718"), "718"
                    self.mappings[port] = {"client": args["NewInternalClient"], "internal_port": internal,
                                           "desc": args["NewPortMappingDescription"], "lease": lease}
                return 200, recorded("soap-AddPortMapping-ok.xml"), "ok"
            if action in ("DeletePortMapping", "GetSpecificPortMappingEntry"):
                if [a[0] for a in arg_list] != ENTRY_ARGS:
                    return 500, fault_body("402"), "402"
                try:
                    port = int(args["NewExternalPort"])
                except ValueError:
                    return 500, fault_body("402"), "402"
                if action == "DeletePortMapping":
                    with self.lock:
                        held = self.mappings.get(port)
                        if held and held["client"] != client:
                            return 500, fault_body("606"), "606"  # another client's mapping
                        self.mappings.pop(port, None)
                    return 200, recorded("soap-DeletePortMapping-ok.xml"), "ok"
                forced = self.scripted(str(script.get("specific", {}).get(str(port), "auto")))
                if forced:
                    return forced
                with self.lock:
                    held = self.mappings.get(port)
                if not held:
                    return 500, fault_body("714"), "714"
                return 200, ok_body(action, ns, [
                    ("NewInternalPort", str(held["internal_port"])), ("NewInternalClient", held["client"]),
                    ("NewEnabled", "1"), ("NewPortMappingDescription", held["desc"]),
                    ("NewLeaseDuration", str(held["lease"]))]), "ok"
            return 500, fault_body("401"), "401"
        if path == "/ctl/IP6FCtl" and ns == FWCTL:
            if action == "GetFirewallStatus":
                return 200, recorded("soap-GetFirewallStatus.xml"), "ok"
            if action != "AddPinhole":
                return 500, fault_body("401"), "401"
            forced = self.scripted(str(script.get("pinhole", "auto")))
            if forced:
                return forced
            if [a[0] for a in arg_list] != PINHOLE_ARGS:
                return 500, recorded("soap-AddPinhole-new-prefixed-names-402.xml"), "402"
            try:
                lease = int(args["LeaseTime"])
                int(args["RemotePort"])
                int(args["InternalPort"])
                protocol = int(args["Protocol"])
            except ValueError:
                return 500, recorded("soap-AddPinhole-new-prefixed-names-402.xml"), "402"
            if not 1 <= lease <= 86400 or not 0 <= protocol <= 255:
                return 500, recorded("soap-AddPinhole-new-prefixed-names-402.xml"), "402"
            if script.get("pinhole_ipv6_only", True) and (over != "ipv6" or args["InternalClient"] != client):
                return 500, recorded("soap-AddPinhole-ipv4-606.xml"), "606"
            with self.lock:
                self.pinholes.append({"client": args["InternalClient"], "port": args["InternalPort"], "lease": lease})
                unique = len(self.pinholes) + 1
            return 200, recorded("soap-AddPinhole-ok.xml").replace(b"<UniqueID>2</UniqueID>",
                                                                   f"<UniqueID>{unique}</UniqueID>".encode()), "ok"
        return 500, fault_body("401"), "401"

    def padded(self, body: bytes) -> bytes:
        pad = int(self.reload().get("pad", 0))
        return body + b"<!--" + b"x" * pad + b"-->" if pad and body else body

    def description(self) -> bytes:
        text = self.localize(recorded("rootDesc.xml").decode())
        for drop in self.reload().get("drop_services", []):
            text = re.sub(r"<service><serviceType>[^<]*" + re.escape(drop) + r"[^<]*</serviceType>.*?</service>",
                          "", text)
        return self.padded(text.encode())


def make_handler(router: Router, over: str):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "Debian/6.18.44-fc-v2771 UPnP/1.1 MiniUPnPd/2.3.1"
        sys_version = ""
        timeout = 10

        def log_message(self, *args):
            pass

        def client(self) -> str:
            return self.client_address[0].removeprefix("::ffff:")

        def reply(self, status: int, body: bytes, ctype: str = 'text/xml; charset="utf-8"') -> None:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_GET(self):
            router.record({"kind": "http", "method": "GET", "over": over, "from": self.client(), "path": self.path,
                           "headers": sorted(k.lower() for k in self.headers)})
            if self.path == "/rootDesc.xml" and router.reload().get("redirect"):
                self.send_response(302)
                self.send_header("Location", f"http://{router.lan}:{router.http_port}/moved/rootDesc.xml")
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
            elif self.path in ("/rootDesc.xml", "/moved/rootDesc.xml"):
                self.reply(200, router.description())
            else:
                self.reply(404, b"<html><body><h1>Not Found</h1></body></html>", "text/html")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                self.reply(413, b"")
                return
            body = self.rfile.read(length)
            headers = {k.lower(): v for k, v in self.headers.items()}
            status, answer = router.soap(over, self.client(), self.path, headers, body)
            if status == 500 and not answer:
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
            self.reply(status, answer)

    return Handler


class Server4(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer's own looks its name up in the DNS, which has no answer in a namespace.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Server6(Server4):
    address_family = socket.AF_INET6


# --- the tests' side ---------------------------------------------------------------------

class FakeRouter:
    """fake_router.py started in a namespace (a netns.Namespace); script and request log in
    `folder`."""

    def __init__(self, ns, folder, script: dict | None = None, lan6: str = ""):
        import pathlib
        import subprocess

        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.script_path = self.folder / "router_script.json"
        self.log_path = self.folder / "router_requests.jsonl"
        self.log_path.write_text("")
        self.set_script(script or {})
        argv = ["/usr/bin/python3", os.path.abspath(__file__), "--lan", ns.addr, "--script",
                str(self.script_path), "--log", str(self.log_path)]
        if lan6:
            argv += ["--lan6", lan6]
        self.proc = ns.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready: list[str] = []
        reader = threading.Thread(target=lambda: ready.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(15)
        if not ready or ready[0].strip() != "READY":
            self.close()
            raise RuntimeError(f"fake router did not start: {ready}")

    def set_script(self, script: dict) -> None:
        tmp = self.script_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(script), "utf-8")
        os.replace(tmp, self.script_path)

    def requests(self, kind: str | None = None, action: str | None = None) -> list[dict]:
        out = []
        for line in self.log_path.read_text("utf-8").splitlines():
            if not line.strip():
                continue
            r = json.loads(line)
            if kind not in (None, r["kind"]) or action not in (None, r.get("action")):
                continue
            out.append(r)
        return out

    def clear(self) -> None:
        self.log_path.write_text("")

    def close(self) -> None:
        import subprocess

        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lan", required=True, help="the router's LAN IPv4 address")
    ap.add_argument("--lan6", default="", help="the router's LAN IPv6 address (AddPinhole over IPv6)")
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--http-port", type=int, default=HTTP_PORT)
    args = ap.parse_args()
    router = Router(args.lan, args.lan6, args.script, args.log, args.http_port)
    servers = [Server4((args.lan, args.http_port), make_handler(router, "ipv4"))]
    if args.lan6:
        servers.append(Server6((args.lan6, args.http_port), make_handler(router, "ipv6")))
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    threading.Thread(target=router.serve_ssdp, args=(router.ssdp_socket(),), daemon=True).start()
    threading.Thread(target=router.serve_pcp, args=(router.pcp_socket(),), daemon=True).start()
    print("READY", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
