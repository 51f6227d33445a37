"""The viewer page in a real headless Chromium: shelf, search, reading history, the reader.

The program's own HTTPS server (pagora_api_harness) serves the page and the library routes on
127.0.0.1 with its self-signed certificate, on a library of CBZ archives, PDF documents and image
folders made by the test. A stand-in server (viewer_mock) gives the failures the real one does
not produce on demand.
"""
import json
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from api_harness import Harness, get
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


# ------------------------------------------------------------------ login, cookie, 401

def test_login_by_cookie_and_wrong_token(site, browser):
    d = browser
    # Without a token, or with a wrong one, the page is not delivered.
    for url in ["/", "/?token=wrong", "/api/folders?path="]:
        status, headers, _ = get(site, url)
        assert status == 401, url
        assert headers["www-authenticate"] == "Basic"
    d.get(site.base + "/?token=wrong")
    assert not d.find_elements(By.ID, "shelf")

    open_viewer(d, site)
    cookie = d.get_cookie("pg_token")
    assert cookie["value"] == site.token
    assert cookie["httpOnly"] and cookie["secure"] and cookie["sameSite"] == "Lax"
    assert abs(cookie["expiry"] - (time.time() + 31536000)) < 300
    # The token does not stay in the address bar; the script cannot read the cookie.
    assert d.current_url == site.base + "/"
    assert js(d, "return document.cookie;") == ""

    # A later visit without the query works from the cookie alone, and sets no cookie again.
    d.get(site.base + "/")
    wait_for(lambda: "ジャンル1" in card_names(d), what="shelf from the cookie")
    status, headers, page = get(site, "/", headers={"Cookie": "pg_token=" + site.token})
    assert status == 200 and "set-cookie" not in headers
    assert headers["cache-control"] == "no-store"
    assert headers["content-type"].startswith("text/html")
    status, headers, _ = get(site, "/?token=" + site.token)
    assert headers["set-cookie"].startswith("pg_token=" + site.token + ";")
    assert text_of(d, "title") == "Pagora"
    assert js(d, "return document.documentElement.lang;") == "ja"
    # Every request of the page stayed on its own origin.
    names = js(d, "return performance.getEntriesByType('resource').map(e => e.name);")
    assert names and all(n.startswith(site.base + "/") for n in names), names


# ------------------------------------------------------------------ shelf

def test_shelf_of_a_nested_library_breadcrumbs_and_history(site, browser, tmp_path):
    d = browser
    open_viewer(d, site)
    assert card_names(d) == [XSS_FOLDER, "ジャンル1", "作品A", "形式", "Root Book"]
    assert text_of(d, "#count") == "4 フォルダ / 1 冊"
    assert text_of(d, "#crumbs") == ""
    subs = js(d, "return [...document.querySelectorAll('.card.folder .sub')].map(e => e.textContent)")
    assert subs == ["1 冊", "4 冊", "1 冊", "2 冊"]
    # Four covers in the preview of ジャンル1, one cover filling the box of 作品A.
    previews = js(d, "return [...document.querySelectorAll('.card.folder .preview')]"
                     ".map(p => [p.children.length, p.classList.contains('one')])")
    assert previews == [[1, True], [4, False], [1, True], [2, False]]
    d.save_screenshot("/tmp/pagora_viewer_shelf.png")

    go_folder(d, "ジャンル1")
    assert card_names(d) == ["作品A", "作品B"]
    assert text_of(d, "#count") == "2 フォルダ"
    go_folder(d, "作品A")
    assert card_names(d) == ["作品A 第1巻", "作品A 第2巻", "作品A 第10巻"]
    assert text_of(d, "#count") == "3 冊"
    crumbs = js(d, "return [...document.getElementById('crumbs').children]"
                   ".map(e => e.tagName + ':' + e.textContent)")
    assert crumbs == ["BUTTON:⌂ 本棚", "SPAN: / ", "BUTTON:ジャンル1", "SPAN: / ", "SPAN:作品A"]
    d.save_screenshot("/tmp/pagora_viewer_folder.png")

    # The breadcrumb goes up; the browser's back and forward walk the folders.
    d.find_element(By.XPATH, "//nav[@id='crumbs']/button[text()='ジャンル1']").click()
    wait_for(lambda: card_names(d) == ["作品A", "作品B"], what="ジャンル1 again")
    d.back()
    wait_for(lambda: text_of(d, "#crumbs .cur") == "作品A", what="back")
    d.back()
    wait_for(lambda: text_of(d, "#crumbs .cur") == "ジャンル1", what="back twice")
    d.forward()
    wait_for(lambda: text_of(d, "#crumbs .cur") == "作品A", what="forward")
    d.find_element(By.ID, "brand").click()
    wait_for(lambda: text_of(d, "#crumbs") == "" and "Root Book" in card_names(d), what="top")


def test_title_search_and_clearing_it(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1")
    q = d.find_element(By.ID, "q")
    q.send_keys("作品a")
    wait_for(lambda: text_of(d, "#crumbs") == "検索結果", what="search mode")
    wait_for(lambda: text_of(d, "#count") == "3 冊", what="search hits")
    assert card_names(d) == ["作品A 第1巻", "作品A 第2巻", "作品A 第10巻"]
    q.send_keys(" 第2")
    wait_for(lambda: card_names(d) == ["作品A 第2巻"], what="narrower search")
    q.clear()
    q.send_keys(" ")
    q.send_keys(Keys.BACKSPACE)
    wait_for(lambda: text_of(d, "#crumbs .cur") == "ジャンル1", what="back to the folder")
    wait_for(lambda: card_names(d) == ["作品A", "作品B"], what="folder cards")


def test_names_with_markup_stay_plain_text(site, browser):
    d = browser
    open_viewer(d, site)
    assert XSS_FOLDER in card_names(d)
    go_folder(d, XSS_FOLDER)
    assert card_names(d) == [XSS_TITLE]
    assert text_of(d, "#crumbs .cur") == XSS_FOLDER
    open_book(d, XSS_TITLE)
    assert text_of(d, "#rTitle") == XSS_TITLE
    d.back()
    wait_for(lambda: not state(d)["rIsOpen"], what="reader closed")
    d.find_element(By.ID, "histBtn").click()
    wait_for(lambda: card_names(d) == [XSS_TITLE], what="history card")
    d.find_element(By.ID, "q").send_keys("svg")
    wait_for(lambda: card_names(d) == [XSS_TITLE], what="search card")
    # Nothing from the names became markup, and nothing ran.
    assert js(d, "return [window.__x, window.__y, window.__z];") == [None, None, None]
    assert js(d, "return document.querySelectorAll('#shelf svg, #shelf img:not([src*=\"/api/\"]),"
                 " #crumbs img, #crumbs svg').length;") == 0
    assert js(d, "return document.querySelectorAll('script').length;") == 1


# ------------------------------------------------------------------ reading history view

def test_history_view_progress_removal_and_clearing(site, browser):
    d = browser
    open_viewer(d, site)
    d.find_element(By.ID, "histBtn").click()
    wait_for(lambda: text_of(d, "#shelf .empty") == "まだ読書履歴がありません", what="empty history")
    assert text_of(d, "#count") == "0 冊"
    assert js(d, "return [...document.querySelectorAll('#crumbs button')].map(b => b.textContent)") \
        == ["⌂ 本棚"]

    ids = site.ids
    seeded = {
        ids["作品A 第1巻"]: {"page": 9, "total": 20, "title": "作品A 第1巻", "ts": 3000},
        ids["単独"]: {"page": 1, "total": 0, "title": "単独", "ts": 1000},
        ids["Root Book"]: {"page": 0, "total": 3, "title": "Root Book"},
        ids["作品B 上"]: {"page": 2, "total": 5, "title": "作品B 上", "ts": 2000},
    }
    js(d, "localStorage.setItem('pg_progress', arguments[0]);", json.dumps(seeded))
    d.find_element(By.ID, "histBtn").click()
    wait_for(lambda: card_names(d) == ["作品A 第1巻", "作品B 上", "単独", "Root Book"],
             what="history, newest first")
    progs = js(d, "return [...document.querySelectorAll('#shelf .prog')].map(e => e.textContent)")
    assert progs == ["10/20・50%", "3/5・60%", "2/?・0%", "1/3・33%"]
    assert text_of(d, "#count") == "4 冊"
    assert text_of(d, "#crumbs") == "⌂ 本棚 / 続き/履歴消去"
    assert js(d, "return document.querySelector('#shelf .badge').title") == "履歴から削除"
    d.save_screenshot("/tmp/pagora_viewer_history.png")

    # The badge removes one entry without opening the book.
    d.find_elements(By.CSS_SELECTOR, "#shelf .badge")[1].click()
    wait_for(lambda: card_names(d) == ["作品A 第1巻", "単独", "Root Book"], what="one removed")
    assert not state(d)["rIsOpen"]
    assert ids["作品B 上"] not in progress(d)

    # "消去" asks first; no keeps everything, yes removes everything.
    d.find_element(By.XPATH, "//nav[@id='crumbs']/button[text()='消去']").click()
    assert alert_text_and(d, accept=False) == "読書履歴をすべて消去しますか？"
    assert len(card_names(d)) == 3
    d.find_element(By.XPATH, "//nav[@id='crumbs']/button[text()='消去']").click()
    assert alert_text_and(d, accept=True) == "読書履歴をすべて消去しますか？"
    wait_for(lambda: text_of(d, "#shelf .empty") == "まだ読書履歴がありません", what="cleared")
    assert js(d, "return localStorage.getItem('pg_progress')") is None

    # Unreadable stored text counts as no history; the page keeps working.
    js(d, "localStorage.setItem('pg_progress', '{broken');")
    d.refresh()
    wait_for(lambda: "ジャンル1" in card_names(d), what="shelf after reload")
    d.find_element(By.ID, "histBtn").click()
    wait_for(lambda: text_of(d, "#shelf .empty") == "まだ読書履歴がありません", what="empty again")


# ------------------------------------------------------------------ reader

def test_reader_turns_both_directions_and_spreads(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    assert label(d) == "1 / 10"
    assert text_of(d, "#rTitle") == "作品A 第1巻"
    assert js(d, "return history.state") == {"v": "r", "id": site.ids["作品A 第1巻"],
                                              "title": "作品A 第1巻"}
    # Right-to-left: the next page waits on the left, the previous one on the right.
    assert slot_pages(d) == [[1], [0], []]
    d.save_screenshot("/tmp/pagora_viewer_reader.png")

    press(d, Keys.ARROW_LEFT)
    wait_label(d, "2 / 10")
    zone_click(d, "rZoneL")
    wait_label(d, "3 / 10")
    press(d, Keys.ARROW_DOWN)
    wait_label(d, "4 / 10")
    press(d, Keys.ARROW_RIGHT)
    wait_label(d, "3 / 10")
    zone_click(d, "rZoneR")
    wait_label(d, "2 / 10")
    press(d, Keys.ARROW_UP)
    wait_label(d, "1 / 10")
    ActionChains(d).scroll_by_amount(0, 120).perform()
    wait_label(d, "2 / 10")
    ActionChains(d).scroll_by_amount(0, -120).perform()
    wait_label(d, "1 / 10")
    # At the first page a turn back asks nothing: there is no previous volume.
    press(d, Keys.ARROW_RIGHT)
    time.sleep(0.2)
    assert label(d) == "1 / 10"
    entry = progress(d)[site.ids["作品A 第1巻"]]
    assert entry["page"] == 0 and entry["total"] == 10 and entry["title"] == "作品A 第1巻"
    assert abs(entry["ts"] - time.time() * 1000) < 60000

    # Left-to-right.
    show_bars(d)
    d.find_element(By.ID, "rDir").click()
    assert d.find_element(By.ID, "rDir").text == "左綴じ"
    assert "on" not in d.find_element(By.ID, "rDir").get_attribute("class")
    press(d, Keys.ARROW_RIGHT)
    wait_label(d, "2 / 10")
    assert slot_pages(d) == [[0], [1], [2]]
    press(d, Keys.ARROW_LEFT)
    wait_label(d, "1 / 10")
    d.find_element(By.ID, "rDir").click()
    assert d.find_element(By.ID, "rDir").text == "右綴じ"
    assert "on" in d.find_element(By.ID, "rDir").get_attribute("class")

    # Spreads: position 4 of 10 shows page 5 on the right, page 6 on the left.
    d.find_element(By.ID, "rMode").click()
    assert d.find_element(By.ID, "rMode").text == "見開き"
    wait_label(d, "1-2 / 10")
    press(d, Keys.ARROW_LEFT)
    press(d, Keys.ARROW_LEFT)
    wait_label(d, "5-6 / 10")
    pages = slot_pages(d)
    assert pages[1] == [5, 4]           # left to right on the screen: page 6, then page 5
    assert pages[0] == [7, 6] and pages[2] == [3, 2]
    show_bars(d)
    d.save_screenshot("/tmp/pagora_viewer_spread.png")
    press(d, Keys.ARROW_LEFT)
    press(d, Keys.ARROW_LEFT)
    wait_label(d, "9-10 / 10")
    # Left-to-right spread: the lower page on the left.
    d.find_element(By.ID, "rDir").click()
    assert slot_pages(d)[1] == [8, 9]
    d.find_element(By.ID, "rDir").click()
    d.find_element(By.ID, "rMode").click()
    assert d.find_element(By.ID, "rMode").text == "単ページ"
    wait_label(d, "9 / 10")

    # The middle mouse button toggles spread mode.
    ActionChains(d).move_to_element(d.find_element(By.ID, "rZoneC")).perform()
    d.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mousePressed", "x": 640, "y": 300,
                                                   "button": "middle", "clickCount": 1})
    d.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": 640, "y": 300,
                                                   "button": "middle", "clickCount": 1})
    wait_for(lambda: state(d)["rSpread"], what="spread by the middle button")
    wait_label(d, "9-10 / 10")

    # Escape closes through the browser history; forward opens the reader again.
    press(d, Keys.ESCAPE)
    wait_for(lambda: not state(d)["rIsOpen"], what="closed by Escape")
    assert text_of(d, "#crumbs .cur") == "作品A"
    assert js(d, "return document.body.classList.contains('noscroll')") is False
    d.forward()
    wait_label(d, "9-10 / 10")
    d.find_element(By.ID, "rZoneC").click()
    d.find_element(By.ID, "rBack").click()
    wait_for(lambda: not state(d)["rIsOpen"], what="closed by ← 本棚")
    wait_for(lambda: card_names(d) == ["作品A 第1巻", "作品A 第2巻", "作品A 第10巻"],
             what="folder after closing")


def test_slider_and_film_strip(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    show_bars(d)
    tiles = lambda: js(d, "return [...document.querySelectorAll('#rFilm .tile')].map(t =>"
                          " [...t.querySelectorAll('img')].map(i => Number(i.dataset.src"
                          ".split('/').pop())))")
    current = lambda: js(d, "return [...document.querySelectorAll('#rFilm .tile')]"
                            ".findIndex(t => t.classList.contains('cur'))")
    assert tiles() == [[i] for i in range(10)]
    assert current() == 0
    # Right-to-left: the strip starts at the right edge.
    first = d.find_elements(By.CSS_SELECTOR, "#rFilm .tile")[0].rect
    second = d.find_elements(By.CSS_SELECTOR, "#rFilm .tile")[1].rect
    assert first["x"] > second["x"]
    assert first["width"] == 148 and first["height"] == 202

    d.find_element(By.ID, "rMode").click()
    wait_label(d, "1-2 / 10")
    assert tiles() == [[0, 1], [2, 3], [4, 5], [6, 7], [8, 9]]
    # Higher page on the left in a pair tile.
    imgs = d.find_elements(By.CSS_SELECTOR, "#rFilm .tile")[0].find_elements(By.TAG_NAME, "img")
    assert imgs[1].rect["x"] < imgs[0].rect["x"]
    assert (imgs[0].rect["width"], imgs[0].rect["height"]) == (107, 198)

    # Dragging the slider shows the single page in the label; releasing jumps there.
    def slide(n, release):
        js(d, "const s = document.getElementById('rSlider'); s.value = arguments[0];"
              "s.dispatchEvent(new Event('input', {bubbles: true}));"
              "if (arguments[1]) s.dispatchEvent(new Event('change', {bubbles: true}));", n, release)
    slide(5, False)
    assert label(d) == "6 / 10"
    slide(5, True)
    wait_label(d, "6-7 / 10")
    assert tiles() == [[0], [1, 2], [3, 4], [5, 6], [7, 8], [9]]
    assert current() == 3
    press(d, Keys.ARROW_LEFT)
    wait_label(d, "8-9 / 10")
    assert tiles() == [[0], [1, 2], [3, 4], [5, 6], [7, 8], [9]]
    assert current() == 4
    # A tile shows its first page.
    d.find_elements(By.CSS_SELECTOR, "#rFilm .tile")[1].click()
    wait_label(d, "2-3 / 10")
    assert current() == 1
    # The slider runs right to left with the book.
    assert js(d, "return getComputedStyle(document.getElementById('rSlider')).direction") == "rtl"
    assert js(d, "return getComputedStyle(document.getElementById('rFilm')).direction") == "rtl"


def test_progress_restored_after_reload(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    for want in range(2, 9):
        press(d, Keys.ARROW_LEFT)
        wait_label(d, f"{want} / 10")
    assert progress(d)[site.ids["作品A 第1巻"]]["page"] == 7
    d.get(site.base + "/")
    wait_for(lambda: "ジャンル1" in card_names(d), what="shelf after reload")
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻", want_label="8 / 10")
    assert slot_pages(d)[1] == [7]

    # A saved page of 0 or past the end opens at the first page.
    for saved in [0, 10, 25, -3, "7"]:
        js(d, "const m = JSON.parse(localStorage.getItem('pg_progress'));"
              "m[arguments[0]] = {page: arguments[1], total: 10, title: 'x', ts: 1};"
              "localStorage.setItem('pg_progress', JSON.stringify(m));",
           site.ids["作品A 第1巻"], saved)
        press(d, Keys.ESCAPE)
        wait_for(lambda: not state(d)["rIsOpen"], what="closed")
        open_book(d, "作品A 第1巻")
        assert label(d) == "1 / 10", saved


def test_volume_navigation(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    show_bars(d)
    prev_btn, next_btn = d.find_element(By.ID, "rVolPrev"), d.find_element(By.ID, "rVolNext")
    assert (prev_btn.text, next_btn.text) == ("", "◀ 次の巻")   # the first volume has no previous
    assert prev_btn.value_of_css_property("visibility") == "hidden"
    assert next_btn.rect["x"] < prev_btn.rect["x"]              # the next volume on the left
    d.find_element(By.ID, "rHide").click()
    wait_for(lambda: not state(d)["rUiOn"], what="bars hidden by ✕")

    js(d, "document.getElementById('rSlider').value = 9;"
          "document.getElementById('rSlider').dispatchEvent(new Event('change'));")
    wait_label(d, "10 / 10")
    zone_click(d, "rZoneL")
    assert alert_text_and(d, accept=False) == "「作品A 第2巻」へ移動しますか？"
    assert label(d) == "10 / 10"
    zone_click(d, "rZoneL")
    assert alert_text_and(d, accept=True) == "「作品A 第2巻」へ移動しますか？"
    wait_for(lambda: state(d)["rTitle"] == "作品A 第2巻" and label(d) == "1 / 8",
             what="the next volume")
    show_bars(d)
    assert (d.find_element(By.ID, "rVolPrev").text, d.find_element(By.ID, "rVolNext").text) == \
        ("前の巻 ▶", "◀ 次の巻")
    # Back returns to the previous volume, where it was left.
    d.back()
    wait_for(lambda: state(d)["rTitle"] == "作品A 第1巻" and label(d) == "10 / 10",
             what="back to volume 1")
    # Left-to-right: the buttons read the other way; they open without a question.
    show_bars(d)
    d.find_element(By.ID, "rDir").click()
    assert d.find_element(By.ID, "rVolNext").text == "次の巻 ▶"
    d.find_element(By.ID, "rVolNext").click()
    wait_for(lambda: state(d)["rTitle"] == "作品A 第2巻", what="volume 2 by its button")
    show_bars(d)
    assert d.find_element(By.ID, "rVolPrev").text == "◀ 前の巻"
    d.find_element(By.ID, "rVolPrev").click()
    wait_for(lambda: state(d)["rTitle"] == "作品A 第1巻", what="volume 1 by its button")
    # Going back after a volume move returns to the previous volume.
    press(d, Keys.ESCAPE)
    wait_for(lambda: state(d)["rTitle"] == "作品A 第2巻", what="back to volume 2")
    # A book opened outside its folder view (here from the history) has no volumes.
    d.get(site.base + "/")
    wait_for(lambda: "Root Book" in card_names(d), what="top")
    d.find_element(By.ID, "histBtn").click()
    wait_for(lambda: "作品A 第1巻" in card_names(d), what="history")
    click_card(d, "作品A 第1巻")
    wait_label(d, "10 / 10")
    assert js(d, "return document.getElementById('rVolNav').hidden") is True
    press(d, Keys.ARROW_LEFT)
    time.sleep(0.2)
    with pytest.raises(Exception):
        d.switch_to.alert.text
    assert label(d) == "10 / 10"


def test_magnifier_and_its_size(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    vw, vh = js(d, "return [innerWidth, innerHeight]")
    zone = d.find_element(By.ID, "rZoneC")
    ActionChains(d).move_to_element(zone).click_and_hold().pause(0.7).perform()
    wait_for(lambda: state(d)["magOn"], what="magnifier")
    lens = d.find_element(By.ID, "rLens")
    assert lens.is_displayed()
    fit = min(1, (vw - 4) / 640, (vh - 4) / 480)
    assert (lens.rect["width"], lens.rect["height"]) == (round(640 * fit) + 4, round(480 * fit) + 4)
    d.save_screenshot("/tmp/pagora_viewer_magnifier.png")
    ActionChains(d).move_by_offset(30, 20).perform()
    assert lens.is_displayed()
    ActionChains(d).release().perform()
    time.sleep(0.2)
    assert not lens.is_displayed()
    # The release turned no page and did not show the bars.
    assert label(d) == "1 / 10" and not state(d)["rUiOn"]
    # The next press works again.
    zone_click(d, "rZoneL")
    wait_label(d, "2 / 10")

    show_bars(d)
    btn = d.find_element(By.ID, "rMag")
    assert btn.text == "🔍 小"
    seen = []
    for _ in range(4):
        btn.click()
        seen.append(btn.text)
    assert seen == ["🔍 中", "🔍 大", "🔍 特大", "🔍 小"]
    btn.click()
    btn.click()
    assert js(d, "return localStorage.getItem('pg_magsize')") == "2"
    d.refresh()
    wait_for(lambda: "ジャンル1" in card_names(d), what="reload")
    assert text_of(d, "#rMag") == "🔍 大"
    # A large lens is shrunk to fit the window.
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻", want_label="2 / 10")
    ActionChains(d).move_to_element(d.find_element(By.ID, "rZoneC")).click_and_hold() \
        .pause(0.7).perform()
    wait_for(lambda: state(d)["magOn"], what="magnifier")
    fit = min(1, (vw - 4) / 1120, (vh - 4) / 840)
    lens = d.find_element(By.ID, "rLens")
    assert (lens.rect["width"], lens.rect["height"]) == (round(1120 * fit) + 4, round(840 * fit) + 4)
    assert lens.rect["x"] >= 0 and lens.rect["y"] >= 0
    ActionChains(d).release().perform()
    # An out-of-range stored size counts as the smallest.
    js(d, "localStorage.setItem('pg_magsize', '7')")
    d.refresh()
    wait_for(lambda: "ジャンル1" in card_names(d), what="reload")
    assert text_of(d, "#rMag") == "🔍 小"


def _touch(d, kind, x=None, y=None):
    pts = [] if x is None else [{"x": x, "y": y}]
    d.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": pts})


def _swipe(d, x0, x1, y=300, steps=8):
    _touch(d, "touchStart", x0, y)
    for i in range(1, steps + 1):
        _touch(d, "touchMove", x0 + (x1 - x0) * i / steps, y)
    _touch(d, "touchEnd")


def test_swipes(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    vw = js(d, "return innerWidth")
    # Right-to-left: the finger moving right goes forward.
    _swipe(d, 100, 100 + int(vw * 0.6))
    wait_label(d, "2 / 10")
    _swipe(d, 700, 700 - int(vw * 0.5))
    wait_label(d, "1 / 10")
    # A short swipe springs back.
    _swipe(d, 100, 100 + int(vw * 0.2))
    time.sleep(0.5)
    assert label(d) == "1 / 10"
    # Past the last page a swipe springs back without a question.
    js(d, "document.getElementById('rSlider').value = 9;"
          "document.getElementById('rSlider').dispatchEvent(new Event('change'));")
    wait_label(d, "10 / 10")
    _swipe(d, 100, 100 + int(vw * 0.6))
    time.sleep(0.5)
    assert label(d) == "10 / 10"
    with pytest.raises(Exception):
        d.switch_to.alert.text
    assert js(d, "return document.getElementById('rTrack').style.transform") == \
        "translateX(calc(-33.3333% + 0px))"


def test_touch_long_press_and_full_screen(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "ジャンル1", "作品A")
    open_book(d, "作品A 第1巻")
    _touch(d, "touchStart", 640, 300)
    wait_for(lambda: state(d)["magOn"], what="magnifier by a long touch")
    assert d.find_element(By.ID, "rLens").is_displayed()
    _touch(d, "touchMove", 600, 320)
    assert state(d)["magOn"]
    _touch(d, "touchEnd")
    wait_for(lambda: not d.find_element(By.ID, "rLens").is_displayed(), what="lens hidden")
    time.sleep(0.2)
    assert label(d) == "1 / 10" and not state(d)["rUiOn"]

    show_bars(d)
    fs = d.find_element(By.ID, "rFs")
    assert fs.text == "⛶ 全画面"
    fs.click()
    wait_for(lambda: fs.text == "⛶ 縮小", what="full screen")
    fs.click()
    wait_for(lambda: fs.text == "⛶ 全画面", what="full screen left")


def test_page_is_self_contained_and_builds_no_markup_from_text(bin_dir):
    page = built_page(bin_dir).decode("utf-8")
    # Everything inline: no outside script, style, font or image.
    for needle in ["http://", "https://", "<link", "@import", "url(", " src=\"/", "//cdn"]:
        assert needle not in page, needle
    assert page.count("<script>") == 1 and page.count("<style>") == 1
    # The DOM is built from text nodes and listeners only.
    for needle in ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                   "new Function", "javascript:", " onclick=", " onload=", " onerror="]:
        assert needle not in page, needle


def test_failed_folder_requests_show_their_texts(mock_site, browser):
    """Faults the real server does not produce on demand; the stand-in gives them."""
    d = browser
    site = mock_site
    open_viewer(d, site)
    go_folder(d, "ジャンル1")
    msg = lambda: (js(d, "return document.getElementById('msgArea').hidden"), text_of(d, "#msg"))
    try:
        site.folder_fault = "status"
        d.find_element(By.ID, "brand").click()
        wait_for(lambda: msg() == (False, "APIエラー: HTTP 503"), what="status text")
        assert text_of(d, "#status") == "HTTP 503"
        assert card_names(d) == ["作品A", "作品B"]       # the shelf keeps what it showed
        site.folder_fault = "shape"
        d.find_element(By.ID, "brand").click()
        wait_for(lambda: msg() == (False, 'レスポンス異常: {"path":"","folders":{"名前":"<b>x</b>"}}'),
                 what="shape text")
        site.folder_fault = "garbage"
        d.find_element(By.ID, "brand").click()
        wait_for(lambda: msg()[1].startswith("接続エラー: "), what="connection text")
        assert text_of(d, "#status").startswith("catch: ")
    finally:
        site.folder_fault = None
    d.find_element(By.ID, "brand").click()
    wait_for(lambda: js(d, "return document.getElementById('msgArea').hidden") and
             "Root Book" in card_names(d), what="a working listing again")
    assert text_of(d, "#status") == "JSON受信 folders=4"


def _middle_loaded(d):
    """Pages of the middle slot, left to right, once every one of its images has loaded."""
    return js(d, """
        const imgs = [...document.querySelectorAll('.rSlot')[1].querySelectorAll('img')]
          .filter(i => !i.hidden && i.getAttribute('src'));
        if (!imgs.every(i => i.complete && i.naturalWidth > 0)) return null;
        return imgs.sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left)
          .map(i => Number(i.getAttribute('src').split('/').pop()));""")


@pytest.mark.parametrize("folder,title,count", [
    (("ジャンル1", "作品B", "上"), "作品B 上", 5),
    (("形式",), "PDF本", 5),
    (("形式",), "画像フォルダ", 4),
])
def test_reading_whole_books_of_each_kind(site, browser, folder, title, count):
    d = browser
    open_viewer(d, site)
    go_folder(d, *folder)
    open_book(d, title)
    # Right-to-left, single pages, forward with the left zone to the end.
    for n in range(count):
        wait_label(d, f"{n + 1} / {count}")
        wait_for(lambda: _middle_loaded(d) == [n], what=f"page {n + 1} of {title}")
        if n + 1 < count:
            zone_click(d, "rZoneL")
    # Left-to-right spreads from the first page, forward with the right key.
    show_bars(d)
    d.find_element(By.ID, "rDir").click()
    d.find_element(By.ID, "rMode").click()
    d.find_element(By.ID, "rFilm").find_elements(By.CSS_SELECTOR, ".tile")[0].click()
    d.find_element(By.ID, "rHide").click()
    for n in range(0, count, 2):
        if n:
            press(d, Keys.ARROW_RIGHT)
        want = f"{n + 1}-{n + 2} / {count}" if n + 1 < count else f"{n + 1} / {count}"
        wait_label(d, want)
        wait_for(lambda: _middle_loaded(d) == ([n, n + 1] if n + 1 < count else [n]),
                 what=f"spread at {n + 1} of {title}")
    if title == "画像フォルダ":
        show_bars(d)
        d.save_screenshot("/tmp/pagora_viewer_image_folder.png")
