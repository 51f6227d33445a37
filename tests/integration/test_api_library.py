"""Library, cover and page routes over real HTTPS, on a library made by the test."""
import io
import json
import zipfile
from urllib.parse import quote

import pytest
from PIL import Image

from api_harness import Harness, get, get_json
from support.books import image_bytes, make_zip


def jpeg_bytes(w, h, color):
    return image_bytes("JPEG", (w, h), color, quality=90)


@pytest.fixture(scope="module")
def lib(bin_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("lib")
    shelf = root / "shelf"
    (shelf / "ジャンル1" / "作品A").mkdir(parents=True)
    (shelf / "ジャンル1" / "作品B").mkdir(parents=True)
    stored = zipfile.ZIP_STORED
    make_zip(shelf / "Root Book.zip", [(f"p{i}.jpg", jpeg_bytes(2400, 1600, (200, 20 * i, 0))) for i in range(10)],
             stored)
    make_zip(shelf / "ジャンル1" / "作品A" / "第2巻.zip", [("a.jpg", jpeg_bytes(300, 400, (0, 0, 255)))], stored)
    make_zip(shelf / "ジャンル1" / "作品A" / "第10巻.zip", [("a.jpg", jpeg_bytes(300, 400, (0, 255, 0)))], stored)
    make_zip(shelf / "ジャンル1" / "作品B" / "Broken.zip", [("1.jpg", b"not an image at all"), ("2.jpg", b"junk")],
             stored)
    make_zip(shelf / "Empty.zip", [("readme.txt", b"no pages")], stored)
    h = Harness(bin_dir, root / "app", config={"scan_dirs": [str(shelf)]})
    h.token = h.browser_token()
    h.books = {b["title"]: b["id"] for b in json.loads(h.command("books"))}
    yield h
    h.close()


def test_status_books_and_connection_line(lib):
    status, _, body = get_json(lib, "/api/status", lib.token)
    assert status == 200 and list(body) == ["books", "unrar", "version"]
    assert body["books"] == 5 and body["version"] == "1.0" and isinstance(body["unrar"], bool)
    get_json(lib, "/api/status", lib.token)
    lines = [l for l in lib.log_lines() if l.startswith("[HTTP] 接続: ::ffff:127.0.0.1 ")]
    assert lines == ["[HTTP] 接続: ::ffff:127.0.0.1 (LAN)"]
    status, _, books = get_json(lib, "/api/books", lib.token)
    assert status == 200 and len(books) == 5
    assert all(list(b) == ["id", "title", "rel"] for b in books)
    rels = {b["title"]: b["rel"] for b in books}
    assert rels["Root Book"] == "." and rels["第2巻"] == "ジャンル1/作品A"


def test_folders(lib):
    _, _, top = get_json(lib, "/api/folders", lib.token)
    assert top["path"] == ""
    assert [(f["name"], f["count"], len(f["ids"])) for f in top["folders"]] == [("ジャンル1", 3, 3)]
    assert [b["title"] for b in top["books"]] == ["Empty", "Root Book"]
    _, _, g = get_json(lib, "/api/folders?path=%E3%82%B8%E3%83%A3%E3%83%B3%E3%83%AB1", lib.token)
    assert [(f["name"], f["path"]) for f in g["folders"]] == [("作品A", "ジャンル1/作品A"), ("作品B", "ジャンル1/作品B")]
    _, _, a = get_json(lib, "/api/folders?path=" + quote("ジャンル1/作品A"), lib.token)
    assert [b["title"] for b in a["books"]] == ["第2巻", "第10巻"]
    for hostile in ("..", "../..", "/etc", quote("ジャンル1/"), "%2e%2e%2f"):
        status, _, body = get_json(lib, f"/api/folders?path={hostile}", lib.token)
        assert status == 200 and body["folders"] == [] and body["books"] == []


def test_info_and_pages(lib):
    bid = lib.books["Root Book"]
    status, _, info = get_json(lib, f"/api/books/{bid}/info", lib.token)
    assert (status, info) == (200, {"id": bid, "title": "Root Book", "count": 10})
    status, headers, data = get(lib, f"/api/books/{bid}/pages/3", lib.token)
    assert status == 200 and headers["content-type"] == "image/jpeg"
    assert Image.open(io.BytesIO(data)).size == (1800, 1200)
    cache = lib.home / ".pagora" / "cache" / "pages" / f"{bid}_3_1800.jpg"
    assert cache.read_bytes() == data
    # A second request is answered from the cache file.
    cache.write_bytes(jpeg_bytes(10, 10, (1, 2, 3)))
    assert get(lib, f"/api/books/{bid}/pages/3", lib.token)[2] == cache.read_bytes()
    for n, text in ((10, "Page 10 out of range (0-9)"), (-1, "Page -1 out of range (0-9)")):
        assert get_json(lib, f"/api/books/{bid}/pages/{n}", lib.token)[::2] == (404, {"detail": text})
    empty = lib.books["Empty"]
    assert get_json(lib, f"/api/books/{empty}/pages/0", lib.token)[::2] == \
        (404, {"detail": "Page 0 out of range (0--1)"})
    assert get_json(lib, "/api/books/ffffffffffff/info", lib.token)[::2] == (404, {"detail": "Book not found"})
    assert get_json(lib, "/api/books/ffffffffffff/pages/0", lib.token)[::2] == (404, {"detail": "Book not found"})
    assert get(lib, f"/api/books/{bid}/pages/abc")[0] == 401
    status, _, body = get_json(lib, f"/api/books/{bid}/pages/abc", lib.token)
    assert status == 422 and body["detail"][0]["loc"] == ["path", "n"]
    # An undecodable page: 500 with the failure's text, nothing cached.
    broken = lib.books["Broken"]
    status, _, body = get_json(lib, f"/api/books/{broken}/pages/0", lib.token)
    assert status == 500 and isinstance(body["detail"], str) and body["detail"]
    assert not (lib.home / ".pagora" / "cache" / "pages" / f"{broken}_0_1800.jpg").exists()


def test_covers(lib):
    bid = lib.books["第2巻"]
    status, headers, data = get(lib, f"/api/books/{bid}/cover", lib.token)
    assert status == 200 and headers["content-type"] == "image/jpeg"
    assert Image.open(io.BytesIO(data)).size == (200, 267)
    assert (lib.home / ".pagora" / "cache" / f"{bid}.jpg").read_bytes() == data

    def is_placeholder(blob):
        img = Image.open(io.BytesIO(blob)).convert("RGB")
        r, g, b = img.getpixel((100, 140))
        return img.size == (200, 280) and abs(r - 49) < 4 and abs(g - 50) < 4 and abs(b - 68) < 4

    for target in ("ffffffffffff", lib.books["Empty"], "..", "%2e%2e", "ABCDEF123456"):
        status, _, blob = get(lib, f"/api/books/{target}/cover", lib.token)
        assert status == 200 and is_placeholder(blob), target
    broken = lib.books["Broken"]
    for _ in range(2):
        status, _, blob = get(lib, f"/api/books/{broken}/cover", lib.token)
        assert status == 200 and is_placeholder(blob)
    warns = [l for l in lib.log_lines() if l.startswith("[WARN] 表紙取得失敗 (Broken): ")]
    assert len(warns) == 1


def test_traversal_in_bid(lib):
    for target in ("/api/books/..%2F..%2Fetc%2Fpasswd/info", "/api/books/../../etc/info",
                   "/api/books/%2e%2e/pages/0", "/api/books//info"):
        status, _, body = get_json(lib, target, lib.token)
        assert status == 404, target


def test_scan_route(lib):
    status, _, body = get_json(lib, "/api/scan", lib.token, method="POST")
    assert (status, body) == (200, {"books": 5})
    assert get(lib, "/api/scan", lib.token)[0] == 405
    assert get(lib, "/api/scan", method="POST")[0] == 401
