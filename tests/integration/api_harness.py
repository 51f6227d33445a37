"""Helpers for the web API suites: start pagora_api_harness on loopback and talk HTTPS
to it with the server certificate pinned by its SHA-256 fingerprint."""
import hashlib
import http.client
import json
import os
import pathlib
import socket
import ssl
import time

from support.process import LineProcess


class Harness(LineProcess):
    """The API test server, started and READY (its port, certificate fingerprint and
    discovery port read from that line)."""

    def __init__(self, bin_dir, app_dir, config=None, args=(), env=None, wrap=(), extra_env=None):
        self.app_dir = pathlib.Path(app_dir)
        self.app_dir.mkdir(parents=True, exist_ok=True)
        if config is not None:
            (self.app_dir / "pagora_config.json").write_text(json.dumps(config, ensure_ascii=False), "utf-8")
        if env is None:
            # The page and cover caches live below HOME: keep them in the test's folder.
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
            self.home = self.app_dir.parent / "home"
            self.home.mkdir(parents=True, exist_ok=True)
            env["HOME"] = str(self.home)
        if extra_env:
            env = {**env, **extra_env}
        # `wrap` runs the server through another command (e.g. into a network namespace).
        super().__init__([pathlib.Path(bin_dir) / "pagora_api_harness", "--app-dir", self.app_dir, *args],
                         wrap=wrap, env=env)
        line = self.ready(timeout=20)
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.port = int(fields["port"])
        self.fingerprint = fields["fingerprint"]
        self.discovery_port = int(fields["discovery"])

    def command(self, cmd, timeout=15):
        """The answer's text after "OK"; an "ERR" answer raises RuntimeError."""
        answer = self.ask(cmd, timeout)
        if not answer.startswith("OK"):
            raise RuntimeError(answer)
        return answer[3:]

    def log_lines(self, settle=0.3):
        time.sleep(settle)
        return self.logs()

    def browser_token(self):
        return self.command("browser_token")

    def close(self):
        super().close(timeout=5)


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the self-signed certificate is pinned below instead
    return ctx


class Client:
    """One keep-alive HTTPS connection whose peer certificate must match `fingerprint`, from
    the address `source` when given (127.0.0.2 stands for another host on the LAN)."""

    def __init__(self, host, port, fingerprint, timeout=15, source=None):
        self.conn = http.client.HTTPSConnection(host, port, context=tls_context(), timeout=timeout,
                                                source_address=(source, 0) if source else None)
        self.conn.connect()
        der = self.conn.sock.getpeercert(binary_form=True)
        got = hashlib.sha256(der).hexdigest()
        if got != fingerprint:
            raise AssertionError(f"certificate fingerprint {got} != {fingerprint}")

    def request(self, method, path, headers=None, body=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        res = self.conn.getresponse()
        data = res.read()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

    def close(self):
        self.conn.close()


def get(h, path, token=None, host="127.0.0.1", headers=None, method="GET", body=None, source=None):
    """One request on a fresh connection; returns (status, headers, body bytes)."""
    hdrs = dict(headers or {})
    if token:
        hdrs["Authorization"] = f"Bearer {token}"
    c = Client(host, h.port, h.fingerprint, source=source)
    try:
        return c.request(method, path, hdrs, body)
    finally:
        c.close()


def get_json(h, path, token=None, **kw):
    status, headers, data = get(h, path, token, **kw)
    return status, headers, json.loads(data) if data else None


def raw_tls(h, host="127.0.0.1"):
    """A TLS socket to the server, handshake done."""
    s = socket.create_connection((host, h.port), timeout=10)
    return tls_context().wrap_socket(s)
