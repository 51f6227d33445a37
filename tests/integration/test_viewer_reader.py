"""The viewer's reader in a real headless Chromium, against the program's HTTPS server.

Set-up and helpers: viewer_suite.py.
"""
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from viewer_browser import js, wait_for
from viewer_suite import (alert_text_and, card_names, click_card, go_folder, label, open_book,
                          open_viewer, press, progress, show_bars, slot_pages, state, text_of,
                          wait_label, zone_click)
from viewer_suite import browser, site  # noqa: F401  (fixtures)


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

    # Escape closes through the browser history; forward opens the reader again; neither adds
    # a history entry.
    entries = js(d, "return history.length")
    press(d, Keys.ESCAPE)
    wait_for(lambda: not state(d)["rIsOpen"], what="closed by Escape")
    assert text_of(d, "#crumbs .cur") == "作品A"
    assert js(d, "return document.body.classList.contains('noscroll')") is False
    d.forward()
    wait_label(d, "9-10 / 10")
    assert js(d, "return history.length") == entries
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


def test_film_strip_loads_its_images_near_the_visible_part(site, browser):
    d = browser
    open_viewer(d, site)
    go_folder(d, "作品A")
    open_book(d, "長編")
    show_bars(d)
    loaded = lambda: js(d, "return [...document.querySelectorAll('#rFilm .tile img')]"
                           ".map(i => !!i.getAttribute('src'));")
    wait_for(lambda: loaded()[0], what="first tiles loaded")
    first = loaded()
    # 152-pixel tiles in a 1280-pixel strip, plus 400 pixels: about a dozen of the forty.
    assert 8 <= sum(first) <= 16 and first[-1] is False
    js(d, "const s = document.getElementById('rSlider'); s.value = 39;"
          "s.dispatchEvent(new Event('change'));")
    wait_label(d, "40 / 40")
    wait_for(lambda: loaded()[-1], what="last tiles loaded")
    # Sources once set stay.
    assert all(loaded()[:sum(first)])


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


def touch(d, kind, x=None, y=None):
    pts = [] if x is None else [{"x": x, "y": y}]
    d.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": pts})


def _swipe(d, x0, x1, y=300, steps=8):
    touch(d, "touchStart", x0, y)
    for i in range(1, steps + 1):
        touch(d, "touchMove", x0 + (x1 - x0) * i / steps, y)
    touch(d, "touchEnd")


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
    touch(d, "touchStart", 640, 300)
    wait_for(lambda: state(d)["magOn"], what="magnifier by a long touch")
    assert d.find_element(By.ID, "rLens").is_displayed()
    touch(d, "touchMove", 600, 320)
    assert state(d)["magOn"]
    touch(d, "touchEnd")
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
