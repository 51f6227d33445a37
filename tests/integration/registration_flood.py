"""A LAN client that registers devices as fast as it can: a nonce by discovery, then a
registration on one keep-alive HTTPS connection, again and again. Run in a process of its
own beside the clients it disturbs:

    /usr/bin/python3 registration_flood.py PORT DISCOVERY_PORT FINGERPRINT COUNT SECONDS [SOURCE]

SOURCE is the address it sends from (127.0.0.1 by default; 127.0.0.2 stands for another
host on the LAN).

Prints "started" once connected, stops after COUNT registrations or SECONDS, whichever
comes first, and prints one JSON line: {"sent": n, "seconds": s, "statuses": {"200": n,
...}, "last_id": "..."}.
"""
import json
import socket
import sys
import time

from api_harness import Client


def main():
    port, discovery_port, fingerprint = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    count, seconds = int(sys.argv[4]), float(sys.argv[5])
    source = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((source, 0))
    udp.settimeout(5)
    client = Client("127.0.0.1", port, fingerprint, source=source)
    statuses, last_id, sent = {}, "", 0
    print("started", flush=True)
    start = time.monotonic()
    deadline = start + seconds
    for i in range(count):
        if time.monotonic() > deadline:
            break
        udp.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", discovery_port))
        nonce = json.loads(udp.recvfrom(4096)[0])["reg_nonce"]
        last_id = f"flood-{i:05d}"
        body = json.dumps({"reg_nonce": nonce, "device_id": last_id, "device_name": f"flood {i}"}).encode()
        status = client.request("POST", "/api/devices/register", {"Content-Type": "application/json"}, body)[0]
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        sent += 1
    elapsed = time.monotonic() - start
    client.close()
    udp.close()
    print(json.dumps({"sent": sent, "seconds": elapsed, "statuses": statuses, "last_id": last_id}), flush=True)


if __name__ == "__main__":
    main()
