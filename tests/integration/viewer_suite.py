"""Shared set-up of the viewer suites: the library, the servers, the browser and helpers.

The program's own HTTPS server (pagora_api_harness) serves the page and the library routes on
127.0.0.1 with its self-signed certificate, on a library of CBZ archives, PDF documents and image
folders made by the test. A stand-in server (viewer_mock) gives the failures the real one does
not produce on demand. Chromium runs headless (viewer_browser).
"""
import json

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from api_harness import Harness
from viewer_browser import built_page, js, make_cert, start_chromium, wait_for
from viewer_library import make_library
from viewer_mock import MockLibrary, MockServer

XSS_FOLDER = "<img src=x onerror=window.__x=1>"
XSS_TITLE = "<svg onload=window.__y=1> a');window.__z=1;('"

# (folder relative to the library root, title, number of pages)
LIBRARY = [
    (".", "Root Book", 3),
    ("ジャンル1/作品A", "作品A 第1巻", 10),
    ("ジャンル1/作品A", "作品A 第2巻", 8),
    ("ジャンル1/作品A", "作品A 第10巻", 2),
    ("ジャンル1/作品B/上", "作品B 上", 5),
    ("作品A", "単独", 4),
    ("作品A", "長編", 40),
    (XSS_FOLDER, XSS_TITLE, 3),
    ("形式", "PDF本", 5, "pdf"),
    ("形式", "画像フォルダ", 4, "dir"),
]

@pytest.fixture(scope="module")
def site(bin_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("viewer_site")
    make_library(root / "shelf", LIBRARY)
    h = Harness(bin_dir, root / "app", config={"scan_dirs": [str(root / "shelf")]})
    try:
        h.base = f"https://127.0.0.1:{h.port}"
        h.token = h.browser_token()
        h.ids = {b["title"]: b["id"] for b in json.loads(h.command("books"))}
        assert len(h.ids) == len(LIBRARY)
        yield h
    finally:
        h.close()


@pytest.fixture(scope="module")
def mock_site(bin_dir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("viewer_mock")
    cert, key = make_cert(folder)
    srv = MockServer(built_page(bin_dir), MockLibrary(LIBRARY), "mock-token", cert, key).start()
    srv.token = "mock-token"
    yield srv
    srv.stop()


@pytest.fixture()
def browser(tmp_path):
    drv = start_chromium(tmp_path / "profile")
    yield drv
    drv.quit()


# ------------------------------------------------------------------ helpers

def open_viewer(d, site, query=None):
    d.get(site.base + "/" + (query if query is not None else "?token=" + site.token))
    wait_for(lambda: js(d, "return document.querySelectorAll('#shelf .card').length > 0"),
             what="the shelf")


def text_of(d, css):
    return js(d, "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
              css)


def card_names(d):
    return js(d, "return [...document.querySelectorAll('#shelf .card .name')]"
                 ".map(e => e.textContent);")


def click_card(d, name):
    """Clicks the card named `name`; tries again while the shelf is being redrawn."""
    def attempt():
        for c in d.find_elements(By.CSS_SELECTOR, "#shelf .card"):
            if c.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent") == name:
                c.click()
                return True
        return False
    wait_for(attempt, what=f"card {name!r}")


def go_folder(d, *names):
    for i, name in enumerate(names):
        click_card(d, name)
        wait_for(lambda: text_of(d, "#crumbs .cur") == name, what=f"folder {name}")
        wait_for(lambda: text_of(d, "#count") != "読み込み中...", what="listing")


def state(d):
    return js(d, "return pgViewerState();")


def label(d):
    return text_of(d, "#rLabel")


def wait_label(d, want):
    wait_for(lambda: label(d) == want, what=f"label {want!r}")


def open_book(d, title, want_label="1 / "):
    click_card(d, title)
    wait_for(lambda: (label(d) or "").startswith(want_label), what=f"reader on {title}")


def slot_pages(d):
    """Pages shown in the three slots, left to right: lists of (page, x of the image)."""
    return js(d, """
        return [...document.querySelectorAll('.rSlot')].map(s =>
          [...s.querySelectorAll('img')].filter(i => !i.hidden && i.getAttribute('src'))
            .map(i => [Number(i.getAttribute('src').split('/').pop()),
                       Math.round(i.getBoundingClientRect().left)])
            .sort((a, b) => a[1] - b[1]).map(p => p[0]));""")


def press(d, key):
    ActionChains(d).send_keys(key).perform()


def zone_click(d, zone):
    d.find_element(By.ID, zone).click()


def progress(d):
    return json.loads(js(d, "return localStorage.getItem('pg_progress') || '{}';"))


def show_bars(d):
    if not state(d)["rUiOn"]:
        zone_click(d, "rZoneC")
        wait_for(lambda: state(d)["rUiOn"], what="bars")


def alert_text_and(d, accept):
    a = wait_for(lambda: d.switch_to.alert, what="a dialog")
    t = a.text
    if accept:
        a.accept()
    else:
        a.dismiss()
    return t
