"""A small HTTP proxy that only tunnels (CONNECT), for tests of programs behind an HTTPS proxy.

It answers "CONNECT host:port" with "HTTP/1.1 200 Connection established" and then copies
bytes both ways; it tunnels to loopback addresses only (anything else is refused 403), so a
test never reaches past the machine or its namespace. Every CONNECT target is recorded.

In the test's process:
    with ConnectProxy() as proxy:
        env["https_proxy"] = proxy.url
        ...
        proxy.connects        # ["127.0.0.1:4433", ...]

As a process of its own (e.g. inside a network namespace), through ConnectProxyProcess:
prints "READY port=N", then "CONNECT target" for each tunnel, until its standard input closes.
"""
import select
import socket
import subprocess
import sys
import threading

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1", "[::1]"}


class ConnectProxy:
    def __init__(self, host="127.0.0.1", on_connect=None):
        self.connects = []
        self._on_connect = on_connect
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind((host, 0))
        self._server.listen(64)
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, client):
        upstream = None
        try:
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split()
            if len(parts) != 3 or parts[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            target = parts[1]
            host, _, port = target.rpartition(":")
            with self._lock:
                self.connects.append(target)
            if self._on_connect:
                self._on_connect(target)
            if host not in LOOPBACK_HOSTS or not port.isdigit():
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            client.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            self._pipe(client, upstream)
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def _pipe(self, a, b):
        a.setblocking(True)
        b.setblocking(True)
        peers = {a: b, b: a}
        while not self._stop.is_set():
            ready, _, _ = select.select([a, b], [], [], 0.5)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)

    def close(self):
        self._stop.set()
        try:
            self._server.close()
        except OSError:
            pass
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ConnectProxyProcess:
    """The proxy as a process of its own, started through `wrap` (a namespace's command prefix)."""

    def __init__(self, wrap=()):
        self.proc = subprocess.Popen([*wrap, "/usr/bin/python3", __file__], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "READY":
            self.close()
            raise RuntimeError(f"the proxy did not start: {line}")
        self.port = int(line[1].split("=")[1])
        self.url = f"http://127.0.0.1:{self.port}"
        self.connects = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("CONNECT "):
                self.connects.append(line.split(" ", 1)[1].strip())

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)


def main():
    lock = threading.Lock()

    def said(target):
        with lock:
            print(f"CONNECT {target}", flush=True)

    proxy = ConnectProxy(on_connect=said)
    print(f"READY port={proxy.port}", flush=True)
    sys.stdin.read()  # until the test closes our input
    proxy.close()


if __name__ == "__main__":
    main()
