"""Makers of test books: images of every format, ZIP/CBZ, RAR4/RAR5 (stored), PDF, EPUB and
image folders, and the heavier pages and libraries of the end-to-end suites and the benchmarks.
Importable by any suite and by bench/; also a command line for the C++ tests:

    /usr/bin/python3 tests/integration/support/books.py <kind> <output> [json-arguments]

Kinds: see COMMANDS at the end of this file.
"""
import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import time
import zipfile
import zlib

from PIL import Image

# ---- images -----------------------------------------------------------------------------


def image_bytes(fmt="JPEG", size=(64, 96), color=(200, 30, 40), mode="RGB", exif_orientation=None,
                **save_args):
    """An image of one colour in `fmt` (JPEG, PNG, WEBP, GIF, BMP)."""
    img = Image.new(mode, size, color)
    buf = io.BytesIO()
    if exif_orientation is not None:
        exif = Image.Exif()
        exif[0x0112] = exif_orientation
        save_args["exif"] = exif.tobytes()
    if fmt == "JPEG" and img.mode not in ("RGB", "L", "CMYK"):
        img = img.convert("RGB")
    img.save(buf, fmt, **save_args)
    return buf.getvalue()


def split_jpeg(size=(60, 40)):
    """A JPEG whose left half is red and right half blue (to see orientation)."""
    img = Image.new("RGB", size, (255, 0, 0))
    img.paste((0, 0, 255), (size[0] // 2, 0, size[0], size[1]))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=95)
    return buf.getvalue()


def transparent_png(size=(40, 30), stored=(255, 0, 0)):
    """RGBA PNG: every pixel fully transparent with the stored colour `stored`."""
    img = Image.new("RGBA", size, stored + (0,))
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue()


def transparent_gif(size=(40, 30), stored=(0, 200, 0)):
    """Palette GIF whose only colour, index 0 = `stored`, is the transparent index."""
    img = Image.new("P", size, 0)
    img.putpalette(list(stored) + [0, 0, 0] * 255)
    buf = io.BytesIO()
    img.save(buf, "GIF", transparency=0)
    return buf.getvalue()


def animated_gif(size=(30, 20), colors=((255, 0, 0), (0, 0, 255))):
    frames = [Image.new("RGB", size, c) for c in colors]
    buf = io.BytesIO()
    frames[0].save(buf, "GIF", save_all=True, append_images=frames[1:], duration=100)
    return buf.getvalue()


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def bomb_png(width=20000, height=10000):
    """A valid 1-bit PNG of width x height pixels (more than 178,956,970), small on disk."""
    row = b"\x00" + b"\x00" * ((width + 7) // 8)
    comp = zlib.compressobj(9)
    body = b"".join(comp.compress(row) for _ in range(height)) + comp.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) + _png_chunk(b"IDAT", body)
            + _png_chunk(b"IEND", b""))


# ---- ZIP --------------------------------------------------------------------------------


class _RawNameInfo(zipfile.ZipInfo):
    """A ZipInfo whose stored name bytes and flag are given as they are."""

    def __init__(self, raw_name, utf8_flag=False):
        super().__init__(raw_name.decode("latin-1"))
        self._raw_name = raw_name
        self._utf8_flag = utf8_flag

    def _encodeFilenameFlags(self):
        flags = self.flag_bits | 0x800 if self._utf8_flag else self.flag_bits & ~0x800
        return self._raw_name, flags


def unicode_path_extra(stored_name_bytes, unicode_name, crc=None):
    """Info-ZIP Unicode Path extra field (0x7075), version 1."""
    if crc is None:
        crc = zlib.crc32(stored_name_bytes)
    data = b"\x01" + struct.pack("<I", crc) + unicode_name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(data)) + data


def make_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    """members: list of (name, data) or dicts {name | raw_name | raw_latin1, data, utf8_flag,
    unicode_path, unicode_crc, dir}. A str name is written the standard way (UTF-8 flag when
    not ASCII); raw_name is stored as UTF-8, raw_latin1 byte for byte (any bytes, in JSON)."""
    path = pathlib.Path(path)
    with zipfile.ZipFile(path, "w", compression) as zf:
        for m in members:
            if isinstance(m, (tuple, list)):
                m = {"name": m[0], "data": m[1]}
            data = m.get("data", b"")
            if isinstance(data, str):
                data = data.encode()
            if "raw_name" in m or "raw_latin1" in m:
                raw = m["raw_latin1"].encode("latin-1") if "raw_latin1" in m else m["raw_name"]
                if isinstance(raw, str):
                    raw = raw.encode("utf-8")
                info = _RawNameInfo(raw, m.get("utf8_flag", False))
            else:
                info = zipfile.ZipInfo(m["name"])
                raw = m["name"].encode("utf-8")
            info.date_time = (2024, 1, 1, 0, 0, 0)
            info.compress_type = compression
            if m.get("unicode_path") is not None:
                info.extra = unicode_path_extra(raw, m["unicode_path"], m.get("unicode_crc"))
            if m.get("dir"):
                info.external_attr = 0o40755 << 16 | 0x10
                zf.writestr(info, b"")
            else:
                zf.writestr(info, data)
    return path


# ---- RAR (stored members only) ------------------------------------------------------------


def _dos_time(t=(2024, 1, 1, 0, 0, 0)):
    y, mo, d, h, mi, s = t
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


def make_rar4(path, members):
    """A RAR 4 archive with stored members. members: list of (name, data); names ASCII,
    "/" becomes the Windows separator "\\" inside the archive."""
    out = bytearray(b"Rar!\x1a\x07\x00")
    main = struct.pack("<BHHHI", 0x73, 0, 13, 0, 0)
    out += struct.pack("<H", zlib.crc32(main) & 0xFFFF) + main
    for name, data in members:
        if isinstance(data, str):
            data = data.encode()
        nb = name.replace("/", "\\").encode("ascii")
        flags = 0x8000
        head_size = 32 + len(nb)
        body = struct.pack("<BHHIIBIIBBHI", 0x74, flags, head_size, len(data), len(data), 2,
                           zlib.crc32(data), _dos_time(), 20, 0x30, len(nb), 0x20) + nb
        out += struct.pack("<H", zlib.crc32(body) & 0xFFFF) + body + data
    end = struct.pack("<BHH", 0x7B, 0x4000, 7)
    out += struct.pack("<H", zlib.crc32(end) & 0xFFFF) + end
    pathlib.Path(path).write_bytes(bytes(out))
    return pathlib.Path(path)


def _vint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _rar5_block(fields):
    size = _vint(len(fields))
    return struct.pack("<I", zlib.crc32(size + fields)) + size + fields


def make_rar5(path, members):
    """A RAR 5 archive with stored members; names in UTF-8 with "/" as separator."""
    out = bytearray(b"Rar!\x1a\x07\x01\x00")
    out += _rar5_block(_vint(1) + _vint(0) + _vint(0))  # main header
    for name, data in members:
        if isinstance(data, str):
            data = data.encode()
        nb = name.encode("utf-8")
        fields = (_vint(2) + _vint(0x02) + _vint(len(data))   # type, flags, data size
                  + _vint(0x04) + _vint(len(data)) + _vint(0o644)  # file flags, size, attributes
                  + struct.pack("<I", zlib.crc32(data))
                  + _vint(0) + _vint(1) + _vint(len(nb)) + nb)  # store, Unix host, name
        out += _rar5_block(fields) + data
    out += _rar5_block(_vint(5) + _vint(0) + _vint(0))  # end of archive
    pathlib.Path(path).write_bytes(bytes(out))
    return pathlib.Path(path)


# ---- documents --------------------------------------------------------------------------


def make_pdf(path, page_sizes=((300, 400),), colors=None):
    """A PDF with one page per (w, h) size in points, each a plain colour."""
    colors = colors or [(40, 120, 200)] * len(page_sizes)
    images = [Image.new("RGB", size, colors[i % len(colors)]) for i, size in enumerate(page_sizes)]
    images[0].save(path, "PDF", resolution=72.0, save_all=True, append_images=images[1:])
    return pathlib.Path(path)


def make_blank_pdf(path, width, height):
    """A one-page PDF of width x height points with no content, written by hand."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] >>" % (width, height)]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    pathlib.Path(path).write_bytes(bytes(out))
    return pathlib.Path(path)


def make_password_pdf(path, source=None):
    """A PDF that needs a password to open (made with Ghostscript)."""
    path = pathlib.Path(path)
    src = pathlib.Path(source) if source else path.with_suffix(".plain.pdf")
    if not source:
        make_pdf(src)
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                    "-sOwnerPassword=owner", "-sUserPassword=secret", "-o", str(path), str(src)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not source:
        src.unlink()
    return path


def make_epub(path, chapters=None, title="Test book"):
    """A minimal EPUB 2 book with the given chapter texts."""
    chapters = chapters or ["<p>" + ("Lorem ipsum dolor sit amet. " * 40) + "</p>"] * 3
    path = pathlib.Path(path)
    manifest = "".join(
        f'<item id="c{i}" href="c{i}.xhtml" media-type="application/xhtml+xml"/>'
        for i in range(len(chapters)))
    spine = "".join(f'<itemref idref="c{i}"/>' for i in range(len(chapters)))
    opf = f"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>{title}</dc:title>
<dc:identifier id="id">test-book</dc:identifier><dc:language>en</dc:language></metadata>
<manifest>{manifest}<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest>
<spine toc="ncx">{spine}</spine></package>"""
    ncx = """<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><head/><docTitle><text>t</text></docTitle><navMap/></ncx>"""
    container = """<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>"""
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        zf.writestr("META-INF/container.xml", container, zipfile.ZIP_DEFLATED)
        zf.writestr("OEBPS/content.opf", opf, zipfile.ZIP_DEFLATED)
        zf.writestr("OEBPS/toc.ncx", ncx, zipfile.ZIP_DEFLATED)
        for i, body in enumerate(chapters):
            xhtml = ('<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml">'
                     f"<head><title>c{i}</title></head><body>{body}</body></html>")
            zf.writestr(f"OEBPS/c{i}.xhtml", xhtml, zipfile.ZIP_DEFLATED)
    return path


# ---- image folders ----------------------------------------------------------------------


def make_image_folder(path, names, size=(64, 96)):
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(names):
        fmt = {".png": "PNG", ".gif": "GIF", ".webp": "WEBP", ".bmp": "BMP"}.get(
            pathlib.Path(name).suffix.lower(), "JPEG")
        (path / name).write_bytes(image_bytes(fmt, size, ((i * 37) % 256, 80, 120)))
    return path


def set_mtime(path, seconds_ago):
    t = time.time() - seconds_ago
    os.utime(path, (t, t))


# ---- heavy pages and whole libraries (end-to-end suites, benchmarks) --------------------


def noise_page(i, size=(900, 1300), busy=True):
    """A page; busy pages are noise (hundreds of KiB once served), the others one colour."""
    if busy:
        img = Image.merge("RGB", [Image.effect_noise(size, 40 + 10 * c) for c in range(3)])
    else:
        img = Image.new("RGB", size, (20 * i % 256, 120, 200))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=88)
    return buf.getvalue()


def make_mixed_library(root, pages=8):
    """A ZIP book of `pages` pages (every other one busy), a CBZ in a sub-folder and an image
    folder; gives the library folder."""
    lib = pathlib.Path(root)
    (lib / "Shelf").mkdir(parents=True)
    with zipfile.ZipFile(lib / "Remote Book.zip", "w", zipfile.ZIP_STORED) as z:
        for i in range(pages):
            z.writestr(f"p{i:03d}.jpg", noise_page(i, busy=i % 2 == 0))
    with zipfile.ZipFile(lib / "Shelf" / "Second Volume.cbz", "w") as z:
        for i in range(2):
            z.writestr(f"{i}.jpg", noise_page(i, size=(300, 420), busy=False))
    folder = lib / "Shelf" / "Loose Pages"
    folder.mkdir()
    for i in range(2):
        (folder / f"{i}.jpg").write_bytes(noise_page(i, size=(200, 300), busy=False))
    return lib


def make_random_folder(folder, count, size=(1200, 900), quality=95):
    """An image folder of `count` JPEGs of random pixels (about a megabyte each at 1200 x 900)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        noisy = Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3))
        noisy.save(folder / f"{i:02d}.jpg", quality=quality)
    return folder


def scanned_page(i, bases={}):
    """A page as heavy as a scanned one (about 500 KiB once served at 1800 x 1200): blurred
    noise, one of four patterns, with a band of its own so that no two pages are equal."""
    from PIL import ImageDraw, ImageFilter
    k = i % 4
    if k not in bases:
        n = Image.effect_noise((2400, 1600), 60).filter(ImageFilter.GaussianBlur(1.2))
        bases[k] = Image.merge("RGB", [n, n.point(lambda v: v * 0.9), n.point(lambda v: 255 - v)])
    img = bases[k].copy()
    ImageDraw.Draw(img).rectangle((0, 40 * i, 2400, 40 * i + 30), fill=(i * 6, 255 - i * 6, 128))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=90)
    return buf.getvalue()


def make_scanned_book(root, pages):
    """The folder `root` holding one stored ZIP book of `pages` scanned pages."""
    root = pathlib.Path(root)
    root.mkdir(parents=True)
    with zipfile.ZipFile(root / "Bench Book.zip", "w", zipfile.ZIP_STORED) as z:
        for i in range(pages):
            z.writestr(f"{i:03d}.jpg", scanned_page(i))
    return root


def dotted_page(i):
    """A 2400 x 1600 page of one colour with a grid of dots, for a realistic JPEG size."""
    img = Image.new("RGB", (2400, 1600), (30 + i * 7 % 200, 90, 160))
    for x in range(0, 2400, 40):
        for y in range(0, 1600, 40):
            img.putpixel((x, y), (255, (x * y) % 255, 0))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=90)
    return buf.getvalue()


def make_zip_and_pdf_shelf(root, pages):
    """root/shelf holding a ZIP book of `pages` dotted pages and a PDF book of 8 plain pages;
    gives the shelf."""
    shelf = pathlib.Path(root) / "shelf"
    shelf.mkdir(parents=True)
    with zipfile.ZipFile(shelf / "Bench Zip.zip", "w") as z:
        for i in range(pages):
            z.writestr(f"{i:03d}.jpg", dotted_page(i))
    imgs = [Image.new("RGB", (1240, 1754), (250, 250, 240 - i)) for i in range(8)]
    imgs[0].save(shelf / "Bench Pdf.pdf", save_all=True, append_images=imgs[1:])
    return shelf


# ---- command line -----------------------------------------------------------------------


def _members(listing):
    """JSON member list: [name, {"image": fmt, "size": [w, h]} | "text"] pairs, or dicts."""
    out = []
    for m in listing:
        if isinstance(m, dict):
            m = dict(m)
            if isinstance(m.get("data"), dict):
                m["data"] = _content(m["data"])
            out.append(m)
        else:
            out.append((m[0], _content(m[1])))
    return out


def _content(c):
    if isinstance(c, str):
        return c.encode()
    kind = c.get("image")
    if kind == "split":
        return split_jpeg(tuple(c.get("size", (60, 40))))
    if kind == "transparent_png":
        return transparent_png()
    if kind == "transparent_gif":
        return transparent_gif()
    if kind == "animated_gif":
        return animated_gif()
    if kind == "bomb":
        return bomb_png()
    color = c.get("color", (200, 30, 40))
    color = tuple(color) if isinstance(color, list) else color
    return image_bytes(kind, tuple(c.get("size", (64, 96))), color,
                       c.get("mode", "RGB"), c.get("exif_orientation"))


COMMANDS = {
    "zip": lambda out, a: make_zip(out, _members(a.get("members", []))),
    "rar4": lambda out, a: make_rar4(out, _members(a.get("members", []))),
    "rar5": lambda out, a: make_rar5(out, _members(a.get("members", []))),
    "pdf": lambda out, a: make_pdf(out, [tuple(s) for s in a.get("pages", [[300, 400]])]),
    "password_pdf": lambda out, a: make_password_pdf(out),
    "blank_pdf": lambda out, a: make_blank_pdf(out, a.get("width", 100), a.get("height", 100)),
    "epub": lambda out, a: make_epub(out, a.get("chapters")),
    "folder": lambda out, a: make_image_folder(out, a.get("names", []), tuple(a.get("size", (64, 96)))),
    "image": lambda out, a: pathlib.Path(out).write_bytes(_content(a)),
}


def main(argv):
    if len(argv) < 3 or argv[1] not in COMMANDS:
        sys.stderr.write(__doc__)
        return 2
    args = json.loads(argv[3]) if len(argv) > 3 else {}
    COMMANDS[argv[1]](argv[2], args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
