"""A stand-in for the web API that the viewer page talks to, over HTTPS on loopback.

It serves the built viewer page at `/` and answers the library routes with JSON of the same
shape as the real server (folder listing, book list, book details, covers, pages as JPEG), and
checks the token the same way: the Authorization header (Bearer or Basic), the `token` query
parameter or the `pg_token` cookie. It lets the browser tests set up situations the real server
cannot easily give (for example a library that changes under the page).
"""
import base64
import hashlib
import io
import json
import re
import ssl
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from PIL import Image, ImageDraw, ImageFont

FONT_PATH = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"
_TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{1,256}$")


def natural_key(text):
    parts = re.split(r"(\d+)", text.lower())
    return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in parts if p != ""]


def book_id(path):
    return hashlib.md5(path.encode("utf-8")).hexdigest()[:12]


def _font(size):
    try:
        return ImageFont.truetype(FONT_PATH, size)
    except OSError:
        return ImageFont.load_default()


_COLOURS = [(180, 70, 70), (70, 150, 80), (70, 90, 170), (170, 140, 60), (130, 70, 150),
            (60, 140, 150)]


def page_jpeg(tag, n, size=(600, 850)):
    """A page image that shows its number large, so screenshots tell pages apart."""
    shift = sum(tag.encode("utf-8")) % len(_COLOURS)
    img = Image.new("RGB", size, _COLOURS[(n + shift) % len(_COLOURS)])
    d = ImageDraw.Draw(img)
    d.rectangle([10, 10, size[0] - 11, size[1] - 11], outline=(240, 240, 240), width=6)
    d.text((size[0] // 2, size[1] // 2), str(n + 1), fill=(255, 255, 255), font=_font(220),
           anchor="mm")
    d.text((size[0] // 2, 60), tag[:24], fill=(255, 255, 255), font=_font(36), anchor="mm")
    # A fine grid, so the magnifier's enlargement shows.
    for y in range(120, size[1] - 120, 40):
        d.line([(40, y), (size[0] - 40, y)], fill=(255, 255, 255), width=1)
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=80)
    return buf.getvalue()


def cover_jpeg(title):
    img = Image.new("RGB", (200, 280), (49, 50, 68))
    d = ImageDraw.Draw(img)
    h = int(hashlib.md5(title.encode("utf-8")).hexdigest()[:6], 16)
    d.rectangle([12, 12, 187, 267], fill=((h >> 16) & 0xFF, (h >> 8) & 0x7F + 60, h & 0xFF))
    d.text((100, 140), "".join(ch for ch in title if ord(ch) < 128)[:8] or "#", fill=(255, 255, 255),
           font=_font(32), anchor="mm")
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=80)
    return buf.getvalue()


class MockLibrary:
    """Books as (rel, title, page count[, kind]); identifiers made from a fake full path."""

    def __init__(self, books):
        self.books = []  # dicts: id, title, rel, count
        for rel, title, count, *_ in books:
            path = "/lib/" + ("" if rel == "." else rel + "/") + title
            self.books.append({"id": book_id(path), "title": title, "rel": rel, "count": count})
        self._pages = {}
        self._lock = threading.Lock()

    def by_title(self, title):
        for b in self.books:
            if b["title"] == title:
                return b
        raise KeyError(title)

    def find(self, bid):
        for b in self.books:
            if b["id"] == bid:
                return b
        return None

    def folders(self, path):
        subs = {}
        direct = []
        for b in self.books:
            rel = b["rel"] or "."
            if path == "":
                if rel == ".":
                    direct.append({"id": b["id"], "title": b["title"]})
                    continue
                top = rel.split("/", 1)[0]
                full = top
            else:
                if rel == path:
                    direct.append({"id": b["id"], "title": b["title"]})
                    continue
                if not rel.startswith(path + "/"):
                    continue
                top = rel[len(path) + 1:].split("/", 1)[0]
                full = path + "/" + top
            e = subs.setdefault(top, {"name": top, "path": full, "count": 0, "ids": []})
            e["count"] += 1
            if len(e["ids"]) < 4:
                e["ids"].append(b["id"])
        return {"path": path,
                "folders": sorted(subs.values(), key=lambda e: natural_key(e["name"])),
                "books": sorted(direct, key=lambda e: natural_key(e["title"]))}

    def page(self, b, n):
        key = (b["id"], n)
        with self._lock:
            if key not in self._pages:
                self._pages[key] = page_jpeg(b["title"], n)
            return self._pages[key]


def _extract_token(headers, query):
    auth = headers.get("Authorization", "")
    if auth and " " in auth:
        scheme, value = auth.split(" ", 1)
        if scheme.lower() == "bearer" and value.strip():
            return value.strip()
        if scheme.lower() == "basic":
            try:
                dec = base64.b64decode(value.strip()).decode("utf-8", "replace")
                if ":" in dec and dec.split(":", 1)[1]:
                    return dec.split(":", 1)[1]
            except Exception:
                pass
    t = query.get("token", [""])[0]
    if t:
        return t
    cookie = headers.get("Cookie", "")
    for part in cookie.split(";"):
        k, _, v = part.strip().partition("=")
        if k == "pg_token" and v:
            return v
    return ""


class MockServer:
    """HTTPS on 127.0.0.1, port from the OS; `requests` records (method, path) of every call."""

    def __init__(self, page_html, library, token, certfile, keyfile):
        self.page_html = page_html
        self.library = library
        self.token = token
        self.requests = []
        self.set_cookies = []
        # Faults of the folder route for the error texts: None, "status", "shape" or "garbage".
        self.folder_fault = None
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, ctype, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def _json(self, status, obj, extra=()):
                body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
                self._send(status, body, "application/json", extra)

            def do_GET(self):
                u = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(u.query, keep_blank_values=True)
                path = urllib.parse.unquote(u.path)
                server.requests.append(("GET", self.path))
                tok = _extract_token(self.headers, query)
                if tok != server.token:
                    self._json(401, {"detail": "Unauthorized"}, [("WWW-Authenticate", "Basic")])
                    return
                lib = server.library
                if path == "/":
                    extra = [("Cache-Control", "no-store")]
                    qt = query.get("token", [""])[0]
                    if qt and _TOKEN_RE.match(qt):
                        c = (f"pg_token={qt}; HttpOnly; Max-Age=31536000; Path=/; SameSite=lax;"
                             " Secure")
                        extra.append(("Set-Cookie", c))
                        server.set_cookies.append(c)
                    self._send(200, server.page_html, "text/html; charset=utf-8", extra)
                    return
                if path == "/api/books":
                    self._json(200, [{"id": b["id"], "title": b["title"], "rel": b["rel"] or "."}
                                     for b in lib.books])
                    return
                if path == "/api/folders":
                    fault = server.folder_fault
                    if fault == "status":
                        self._json(503, {"detail": "busy"})
                    elif fault == "shape":
                        self._json(200, {"path": "", "folders": {"名前": "<b>x</b>"}})
                    elif fault == "garbage":
                        self._send(200, b"<html>not json", "application/json")
                    else:
                        self._json(200, lib.folders(query.get("path", [""])[0]))
                    return
                m = re.fullmatch(r"/api/books/([^/]+)/(info|cover|pages/(-?\w+))", path)
                if m:
                    b = lib.find(m.group(1))
                    kind = m.group(2)
                    if kind == "cover":
                        body = cover_jpeg(b["title"]) if b else cover_jpeg("")
                        self._send(200, body, "image/jpeg")
                        return
                    if not b:
                        self._json(404, {"detail": "Book not found"})
                        return
                    if kind == "info":
                        self._json(200, {"id": b["id"], "title": b["title"], "count": b["count"]})
                        return
                    try:
                        n = int(m.group(3))
                    except ValueError:
                        self._json(422, {"detail": [{"loc": ["path", "n"]}]})
                        return
                    if n < 0 or n >= b["count"]:
                        self._json(404, {"detail": f"Page {n} out of range (0-{b['count'] - 1})"})
                        return
                    self._send(200, lib.page(b, n), "image/jpeg")
                    return
                self._json(404, {"detail": "Not Found"})

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                # The TLS handshake runs on the connection's own thread.
                request.settimeout(15)
                tls = ctx.wrap_socket(request, server_side=True)
                try:
                    Handler(tls, client_address, self)
                finally:
                    try:
                        tls.close()
                    except OSError:
                        pass

            def handle_error(self, request, client_address):
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
