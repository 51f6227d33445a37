"""Helpers for the web API suites: start pagora_api_harness on loopback and talk HTTPS
to it with the server certificate pinned by its SHA-256 fingerprint."""
import hashlib
import http.client
import json
import os
import pathlib
import socket
import ssl
import threading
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


class RegistrationFlood:
    """`clients` threads posting `body` to the registration route as fast as they can, each on
    one kept connection (a new one after a failure), from `source` when given, while the block
    runs. counts() gives the answers so far by status ("error ..." for a failed request);
    `retry_after` holds the Retry-After values of the 503 answers."""

    def __init__(self, h, body, clients=8, source=None):
        self.h, self.body, self.source = h, body, source
        self.statuses, self.retry_after = {}, set()
        self._lock, self._stop = threading.Lock(), threading.Event()
        self._threads = [threading.Thread(target=self._flood, daemon=True) for _ in range(clients)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=120)

    def counts(self):
        with self._lock:
            return dict(self.statuses)

    def _flood(self):
        client = None
        for _ in range(100000):
            if self._stop.is_set():
                break
            try:
                client = client or Client("127.0.0.1", self.h.port, self.h.fingerprint, timeout=60, source=self.source)
                status, headers, _ = client.request("POST", "/api/devices/register",
                                                    {"Content-Type": "application/json"}, self.body)
                key = str(status)
                if status == 503:
                    with self._lock:
                        self.retry_after.add(headers.get("retry-after"))
            except (OSError, http.client.HTTPException) as e:
                key = f"error {e!r}"
                client = None
            with self._lock:
                self.statuses[key] = self.statuses.get(key, 0) + 1
        if client:
            client.close()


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
