"""A real library on disk for the viewer tests: CBZ archives, PDF documents and image folders.

`make_library(root, books)` takes (folder relative to the root, title, page count, kind) and
writes, below root, {folder}/{title}.cbz, {folder}/{title}.pdf, or the image folder
{folder}/{title}/ holding one JPEG per page. Every page shows its number, large.
"""
import io
import pathlib
import zipfile

from PIL import Image

from viewer_mock import page_jpeg


def _pages(title, count):
    return [page_jpeg(title, n) for n in range(count)]


def make_book(folder: pathlib.Path, title: str, count: int, kind: str = "cbz"):
    folder.mkdir(parents=True, exist_ok=True)
    pages = _pages(title, count)
    if kind == "cbz":
        with zipfile.ZipFile(folder / f"{title}.cbz", "w", zipfile.ZIP_STORED) as z:
            for n, data in enumerate(pages):
                z.writestr(f"p{n + 1:03d}.jpg", data)
    elif kind == "pdf":
        imgs = [Image.open(io.BytesIO(p)).convert("RGB") for p in pages]
        imgs[0].save(folder / f"{title}.pdf", "PDF", resolution=72.0, save_all=True,
                     append_images=imgs[1:])
    elif kind == "dir":
        d = folder / title
        d.mkdir(parents=True, exist_ok=True)
        for n, data in enumerate(pages):
            (d / f"{n + 1}.jpg").write_bytes(data)
    else:
        raise ValueError(kind)


def make_library(root: pathlib.Path, books):
    for entry in books:
        rel, title, count = entry[:3]
        kind = entry[3] if len(entry) > 3 else "cbz"
        folder = root if rel == "." else root.joinpath(*rel.split("/"))
        make_book(folder, title, count, kind)
