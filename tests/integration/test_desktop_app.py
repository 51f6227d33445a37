"""The real program under Xvfb: server start, discovery, single instance, tray and close
behaviours, with the tray host started before the program or after it. Every wait is for a
condition, bounded by the harness's WAIT."""
import hashlib
import json
import socket
import ssl

import pytest

from api_harness import Client
from desktop_harness import TRAY_AFTER_STARTUP, TRAY_LATER, WAIT, DesktopRun, free_port
from support.books import image_bytes, make_zip
from support.waiting import wait_for

DISCOVERY_PORT = 8770


@pytest.fixture()
def run_factory(bin_dir, clean_env, tmp_path):
    runs = []

    def make(config, **kw):
        r = DesktopRun(bin_dir, clean_env, tmp_path / f"run{len(runs)}", config, **kw)
        runs.append(r)
        return r

    yield make
    for r in runs:
        r.stop()


def test_close_to_tray_and_second_start_shows_the_window(run_factory):
    run = run_factory({"port": free_port(), "on_close": "tray"})
    wait_for(run.visible, timeout=WAIT, what="the window")
    run.request_close()
    wait_for(run.in_tray, timeout=WAIT, what="the window to go to the tray")
    second = run.start_second()
    assert second.returncode == 0
    wait_for(run.visible, timeout=WAIT, what="the window to come back")
    wait_for(lambda: not run.tray_icon(), timeout=WAIT, what="the tray icon to go")
    assert run.proc.poll() is None


def test_tray_started_after_the_program_takes_the_window_on_close(run_factory):
    # Whether a tray runs is asked when the window is to go there, not at start-up (a
    # desktop's panel often comes up after the programs started at login).
    run = run_factory({"port": free_port(), "on_close": "tray"}, tray=TRAY_LATER)
    wait_for(run.visible, timeout=WAIT, what="the window")
    run.start_tray()
    run.request_close()
    wait_for(run.in_tray, timeout=WAIT, what="the window to go to the tray")
    assert run.tray_note() is None
    assert run.proc.poll() is None


def test_close_to_tray_without_a_tray_says_so_and_keeps_running(run_factory):
    run = run_factory({"port": free_port(), "on_close": "tray"}, tray=TRAY_LATER)
    wait_for(run.visible, timeout=WAIT, what="the window")
    run.request_close()
    wait_for(run.tray_note, timeout=WAIT, what="the note that no tray runs")
    assert not run.tray_icon()
    assert run.proc.poll() is None


def test_autostart_hides_to_a_tray_started_after_the_program(run_factory, tmp_path):
    # The tray host comes up once the program is past its start-up and before the
    # autostart's hide (1.5 s after the window is made).
    lib = tmp_path / "library"
    lib.mkdir()
    run = run_factory({"scan_dirs": [str(lib)], "port": free_port()}, autostart=True,
                      tray=TRAY_AFTER_STARTUP)
    wait_for(run.in_tray, timeout=WAIT, what="the window to go to the tray")
    assert run.tray_note() is None
    assert run.proc.poll() is None


def test_close_with_default_behaviour_quits_and_frees_the_channel(run_factory, tmp_path):
    run = run_factory({"port": free_port()})
    # A second instance hands over ("show") and ends with status 0; its own application
    # folder, however deep, has been created, but it reads and writes no configuration.
    deep = tmp_path / "second" / "a" / "b"
    assert run.start_second(QUILLON_APP_DIR=str(deep)).returncode == 0
    assert deep.is_dir()
    assert list(deep.iterdir()) == []
    run.request_close()
    assert run.wait_exit() == 0
    # Right after the quit a new start on the same port is a first instance with a window.
    again = run_factory({"port": free_port()}, ipc_port=run.ipc_port)
    wait_for(again.visible, timeout=WAIT, what="the new window")


def test_autostart_serves_answers_discovery_shows_on_second_start_and_quits(run_factory, tmp_path):
    lib = tmp_path / "library"
    lib.mkdir()
    make_zip(lib / "第1巻.cbz", [(f"{i:03d}.jpg", image_bytes()) for i in range(3)])
    port = free_port()
    run = run_factory({"scan_dirs": [str(lib)], "port": port}, autostart=True)

    # The server answers over HTTPS with the built-in browser device's token.
    cfg = json.loads((run.app_dir / "pagora_config.json").read_text("utf-8"))
    token = cfg["devices"]["browser-local"]["token"]
    cert = wait_for(lambda: (run.app_dir / "server.crt").exists() and (run.app_dir / "server.crt"),
                    timeout=WAIT, what="the certificate")
    fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(cert.read_text())).hexdigest()

    def books():
        try:
            c = Client("127.0.0.1", port, fingerprint, timeout=5)
        except OSError:
            return None
        try:
            status, _, body = c.request("GET", "/api/books", {"Authorization": f"Bearer {token}"})
            return json.loads(body) if status == 200 else None
        finally:
            c.close()

    listing = wait_for(books, timeout=WAIT, interval=0.3, what="the HTTPS API")
    assert [b["title"] for b in listing] == ["第1巻"]
    c = Client("127.0.0.1", port, fingerprint)
    try:
        assert c.request("GET", "/api/books")[0] == 401
    finally:
        c.close()

    # The window went to the tray 1.5 s after it opened.
    wait_for(run.in_tray, timeout=WAIT, what="the window to go to the tray")

    # LAN discovery answers a probe with this server's connection info.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)

        def probe():
            s.sendto(b"FOLIVO_DISCOVER", ("127.0.0.1", DISCOVERY_PORT))
            try:
                return json.loads(s.recvfrom(2048)[0])
            except socket.timeout:
                return None

        info = wait_for(probe, timeout=WAIT, interval=0.2, what="a discovery answer")
    assert info["service"] == "folivo"
    assert info["port"] == port
    assert info["cert_fingerprint"] == fingerprint

    # A second start on the same single-instance port brings the window back and ends.
    second = run.start_second()
    assert second.returncode == 0
    wait_for(run.visible, timeout=WAIT, what="the window to come back")

    # The close button with the default behaviour runs the quit sequence: the process ends
    # and the server lets go of its port.
    run.request_close()
    assert run.wait_exit() == 0
    with pytest.raises(OSError):
        Client("127.0.0.1", port, fingerprint, timeout=3)
