"""The book fixture maker gives archives and documents that real tools read back."""
import json
import subprocess
import zipfile

import support.books as bf


def lsar_names(path):
    out = subprocess.run(["lsar", "-j", "-nr", str(path)], check=True, capture_output=True).stdout
    return [e["XADFileName"] for e in json.loads(out)["lsarContents"]]


def unar_member(path, index):
    return subprocess.run(["unar", "-q", "-nr", "-o", "-", "-i", str(path), str(index)],
                          check=True, capture_output=True).stdout


def test_rar4_and_rar5_round_trip(tmp_path):
    jpg = bf.image_bytes("JPEG", (20, 30))
    four = bf.make_rar4(tmp_path / "four.rar", [("a/1.jpg", jpg), ("b.txt", b"text")])
    five = bf.make_rar5(tmp_path / "five.rar", [("第1巻/1.jpg", jpg), ("b.txt", b"text")])
    assert lsar_names(four) == ["a/1.jpg", "b.txt"]
    assert lsar_names(five) == ["第1巻/1.jpg", "b.txt"]
    assert unar_member(four, 0) == jpg
    assert unar_member(five, 1) == b"text"


def test_zip_name_encodings(tmp_path):
    z = bf.make_zip(tmp_path / "n.zip", [
        {"raw_name": "表紙.jpg", "data": b"a"},
        {"raw_name": "x.jpg", "unicode_path": "第1話.jpg", "data": b"b"},
        ("普通.jpg", b"c"),
    ])
    with zipfile.ZipFile(z) as zf:
        infos = zf.infolist()
        assert [i.flag_bits & 0x800 for i in infos] == [0, 0, 0x800]
        assert infos[0].filename == "表紙.jpg".encode().decode("cp437")
        assert infos[1].extra[:2] == b"\x75\x70"
        assert zf.read(infos[2]) == b"c"


def test_documents(tmp_path):
    pdf = bf.make_pdf(tmp_path / "d.pdf", [(100, 200), (300, 100)])
    assert pdf.read_bytes().startswith(b"%PDF")
    locked = bf.make_password_pdf(tmp_path / "locked.pdf")
    assert b"/Encrypt" in locked.read_bytes()
    epub = bf.make_epub(tmp_path / "b.epub")
    with zipfile.ZipFile(epub) as zf:
        assert zf.namelist()[0] == "mimetype"
        assert zf.read("mimetype") == b"application/epub+zip"
