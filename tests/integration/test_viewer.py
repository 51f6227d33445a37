"""The viewer page in a real headless Chromium: login, shelf, search, reading history.

Set-up and helpers: viewer_suite.py.
"""
import json
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from api_harness import get
from viewer_browser import built_page, js, wait_for
from viewer_suite import (XSS_FOLDER, XSS_TITLE, alert_text_and, card_names, go_folder,
                          open_book, open_viewer, progress, state, text_of)
from viewer_suite import browser, mock_site, site  # noqa: F401  (fixtures)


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


def test_login_by_basic_credentials(site, browser):
    """A browser without the cookie logs in with any user name and the token as password."""
    d = browser
    d.get(f"https://reader:{site.token}@127.0.0.1:{site.port}/")
    wait_for(lambda: "ジャンル1" in card_names(d), what="shelf by Basic credentials")
    assert d.get_cookie("pg_token") is None
    go_folder(d, "作品A")
    open_book(d, "単独")
    wait_for(lambda: js(d, "const i = document.querySelectorAll('.rSlot')[1].querySelectorAll('img')[1];"
                           "return i.complete && i.naturalWidth > 0;"), what="a page by Basic credentials")


# ------------------------------------------------------------------ shelf

def test_shelf_of_a_nested_library_breadcrumbs_and_history(site, browser, tmp_path):
    d = browser
    open_viewer(d, site)
    assert card_names(d) == [XSS_FOLDER, "ジャンル1", "作品A", "形式", "Root Book"]
    assert text_of(d, "#count") == "4 フォルダ / 1 冊"
    assert text_of(d, "#crumbs") == ""
    subs = js(d, "return [...document.querySelectorAll('.card.folder .sub')].map(e => e.textContent)")
    assert subs == ["1 冊", "4 冊", "2 冊", "2 冊"]
    # Four covers in the preview of ジャンル1, one cover filling the box of 作品A.
    previews = js(d, "return [...document.querySelectorAll('.card.folder .preview')]"
                     ".map(p => [p.children.length, p.classList.contains('one')])")
    assert previews == [[1, True], [4, False], [2, False], [2, False]]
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
