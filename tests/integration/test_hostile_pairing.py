"""Another host on the LAN (127.0.0.2) floods pairing while the owner's new phone (127.0.0.1)
pairs: the phone's request is never pushed out by the other host's, and a phone's body a
little larger than usual is read at once whatever the other host posts."""
import json
import pathlib
import socket
import subprocess
import sys

import pytest

from api_harness import Harness, RegistrationFlood, get, get_json
from support.hostile import nested_members
from support.waiting import wait_for

LAN_HOST = "127.0.0.2"
PENDING_PER_ADDRESS = 5   # api/devices.h


@pytest.fixture(scope="module")
def harness(bin_dir, tmp_path_factory):
    h = Harness(bin_dir, tmp_path_factory.mktemp("pairing") / "app", config={"scan_dirs": []},
                args=["--discovery-port", "0", "--workers", "4"])
    yield h
    h.close()


def discovered_nonce(h, source="127.0.0.1"):
    """A registration nonce from the discovery responder, asked from `source`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(5)
        s.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", h.discovery_port))
        return json.loads(s.recvfrom(4096)[0])["reg_nonce"]


def register(h, device_id, name, source="127.0.0.1"):
    body = json.dumps({"reg_nonce": discovered_nonce(h, source), "device_id": device_id, "device_name": name})
    return get_json(h, "/api/devices/register", method="POST", body=body.encode(), source=source)


def poll(h, reg_token):
    return get_json(h, f"/api/devices/status?reg_token={reg_token}")[::2]


def test_phone_request_survives_registrations_from_another_host(harness):
    status, _, ans = register(harness, "owner-phone", "Pixel")
    assert status == 200

    flood = subprocess.run(
        [sys.executable, str(pathlib.Path(__file__).with_name("registration_flood.py")), str(harness.port),
         str(harness.discovery_port), harness.fingerprint, "500", "120", LAN_HOST],
        capture_output=True, text=True, timeout=180, cwd=pathlib.Path(__file__).parent)
    report = json.loads(flood.stdout.splitlines()[-1])
    # Each of the host's registrations is taken in place of its own oldest.
    assert report["statuses"] == {"200": 500}, report

    assert poll(harness, ans["reg_token"]) == (200, {"status": "pending"})
    devices = json.loads(harness.command("devices"))
    flooded = [i for i, d in devices.items() if i.startswith("flood-") and d["status"] == "pending"]
    assert flooded == [f"flood-{n:05d}" for n in range(500 - PENDING_PER_ADDRESS, 500)]
    # The host's requests past its own bound are told summed, not one line each.
    requests = [l for l in harness.logs() if "新端末が接続要求中: flood " in l]
    assert PENDING_PER_ADDRESS < len(requests) < 50, len(requests)
    token = harness.command("approve owner-phone")
    assert poll(harness, ans["reg_token"]) == (200, {"status": "approved", "token": token})
    assert get(harness, "/api/connection-info", token)[0] == 200


def test_phone_body_of_7_kib_is_read_at_once_during_a_flood_of_large_bodies(harness):
    # A long name of escaped non-ASCII characters, as a phone's JSON writer sends it.
    name = "写真の本棚" * 240
    body_size = len(json.dumps({"reg_nonce": "x" * 22, "device_id": "long-name-0", "device_name": name}))
    assert 7 * 1024 <= body_size < 8 * 1024

    large = nested_members(60 * 1024, depth=62, per_level=9, first={"reg_nonce": "not-given", "device_id": "nested",
                                                                    "device_name": "nested"}).encode()
    answers = []
    with RegistrationFlood(harness, large, source=LAN_HOST) as flood:
        wait_for(lambda: flood.counts().get("503", 0) > 0 and flood.counts().get("403", 0) > 0, timeout=120,
                 what="large bodies turned away and large bodies read")
        for n in range(5):
            status, _, ans = register(harness, f"long-name-{n}", name)
            answers.append((status, ans))
        during = flood.counts()
    assert [status for status, _ in answers] == [200] * 5, answers
    assert set(during) <= {"403", "503"}, during
    devices = json.loads(harness.command("devices"))
    assert devices["long-name-4"]["name"] == name[:50]
    assert poll(harness, answers[-1][1]["reg_token"]) == (200, {"status": "pending"})
