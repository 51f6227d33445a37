"use strict";
// Pagora viewer: the shelf (folders, books, search, reading history) and the reader.
// Every text that comes from the server or from browser storage (titles, folder names, paths,
// identifiers) reaches the page only as text nodes or attribute values; the DOM is built with
// createElement/textContent and listeners are attached with addEventListener.
(function () {

// ------------------------------------------------------------------ storage

const HKEY = "pg_progress";
const MKEY = "pg_magsize";

function loadProgress() {
  try {
    const t = localStorage.getItem(HKEY);
    if (!t) return {};
    const o = JSON.parse(t);
    return (o && typeof o === "object" && !Array.isArray(o)) ? o : {};
  } catch (e) {
    return {};
  }
}

function saveProgress(map) {
  try { localStorage.setItem(HKEY, JSON.stringify(map)); } catch (e) { /* storage full or off */ }
}

function clearProgress() {
  try { localStorage.removeItem(HKEY); } catch (e) { /* storage off */ }
}

function readMagSize() {
  try {
    const t = localStorage.getItem(MKEY);
    if (t === null || !/^\s*\d+\s*$/.test(t)) return 0;
    const v = Number(t);
    return (v >= 0 && v <= 3) ? v : 0;
  } catch (e) {
    return 0;
  }
}

function writeMagSize(v) {
  try { localStorage.setItem(MKEY, String(v)); } catch (e) { /* storage off */ }
}

// ------------------------------------------------------------------ helpers

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function str(v) {
  return (v === undefined || v === null) ? "" : String(v);
}

function errText(e) {
  return (e && e.message) ? e.message : String(e);
}

// The page's own requests. Made absolute on the page's origin, which never carries a user name
// and password: fetch refuses a URL with credentials in it, and an address typed with them
// (user:token@host) would make every relative path such a URL.
function getJson(path) {
  return fetch(location.origin + path, { credentials: "same-origin" });
}

function coverUrl(id) {
  return "/api/books/" + encodeURIComponent(id) + "/cover";
}

function pageUrl(id, n) {
  return "/api/books/" + encodeURIComponent(id) + "/pages/" + n;
}

function coverImg(id) {
  const img = el("img");
  img.loading = "lazy";
  img.alt = "";
  img.draggable = false;
  img.src = coverUrl(str(id));
  return img;
}

// ------------------------------------------------------------------ shelf

let allBooks = [];
let curPath = "";
let searching = false;
let _folderBooks = [];
let _skipPush = false;
let viewSeq = 0;   // the newest shelf view; answers of older folder requests are dropped

const shelf = $("shelf");
const crumbs = $("crumbs");
const countEl = $("count");
const msgArea = $("msgArea");
const msgEl = $("msg");
const statusEl = $("status");
const qEl = $("q");

function setStatus(t) { statusEl.textContent = t; }

function showMsg(t) {
  msgEl.textContent = t;
  msgArea.hidden = false;
}

function hideMsg() { msgArea.hidden = true; }

function crumbButton(label, onPress, cls) {
  const b = el("button", cls, label);
  b.type = "button";
  b.addEventListener("click", onPress);
  return b;
}

function renderCrumbs(path) {
  crumbs.replaceChildren();
  if (!path) return;
  crumbs.appendChild(crumbButton("⌂ 本棚", () => go("")));
  const parts = path.split("/");
  parts.forEach((piece, i) => {
    crumbs.appendChild(el("span", "sep", " / "));
    if (i < parts.length - 1) {
      const upTo = parts.slice(0, i + 1).join("/");
      crumbs.appendChild(crumbButton(piece, () => go(upTo)));
    } else {
      crumbs.appendChild(el("span", "cur", piece));
    }
  });
}

function folderCard(f) {
  const card = el("div", "card folder");
  const ids = Array.isArray(f.ids) ? f.ids.slice(0, 4) : [];
  const prev = el("div", ids.length === 1 ? "preview one" : "preview");
  for (const id of ids) prev.appendChild(coverImg(id));
  card.appendChild(prev);
  const name = el("div", "name", str(f.name));
  name.title = str(f.name);
  card.appendChild(name);
  card.appendChild(el("div", "sub", str(f.count) + " 冊"));
  const path = str(f.path);
  card.addEventListener("click", () => go(path));
  return card;
}

function bookCard(b, onPress) {
  const card = el("div", "card book");
  const title = str(b.title);
  card.title = title;
  const cover = el("div", "cover");
  cover.appendChild(coverImg(b.id));
  card.appendChild(cover);
  card.appendChild(el("div", "name", title));
  if (onPress) card.addEventListener("click", onPress);
  return card;
}

function renderShelf(folders, books) {
  hideMsg();
  const cards = [];
  for (const f of folders) cards.push(folderCard(f || {}));
  for (const b of books) {
    const id = str(b && b.id), title = str(b && b.title);
    cards.push(bookCard(b || {}, () => rOpen(id, title)));
  }
  shelf.replaceChildren(...cards);
  _folderBooks = books.filter((b) => b && typeof b === "object");
  const parts = [];
  if (folders.length) parts.push(folders.length + " フォルダ");
  if (books.length) parts.push(books.length + " 冊");
  countEl.textContent = parts.join(" / ");
}

// The folder view of `path`.
async function go(path) {
  path = str(path);
  if (!_skipPush) history.pushState({ v: "f", path: path }, "");
  if (searching) {
    qEl.value = "";
    searching = false;
  }
  curPath = path;
  const seq = ++viewSeq;
  countEl.textContent = "読み込み中...";
  renderCrumbs(path);
  setStatus("fetch開始...");
  try {
    const r = await getJson("/api/folders?path=" + encodeURIComponent(path));
    if (seq !== viewSeq) return;
    setStatus("HTTP " + r.status);
    if (!r.ok) {
      showMsg("APIエラー: HTTP " + r.status);
      return;
    }
    const j = await r.json();
    if (seq !== viewSeq) return;
    const folders = j ? j.folders : undefined;
    setStatus("JSON受信 folders=" + (Array.isArray(folders) ? folders.length : 0));
    if (!Array.isArray(folders)) {
      showMsg("レスポンス異常: " + str(JSON.stringify(j)).slice(0, 200));
      return;
    }
    renderShelf(folders, Array.isArray(j.books) ? j.books : []);
  } catch (e) {
    if (seq !== viewSeq) return;
    showMsg("接続エラー: " + errText(e));
    setStatus("catch: " + errText(e));
  }
}

function doSearch() {
  const q = qEl.value.trim().toLowerCase();
  if (!q) {
    searching = false;
    go(curPath);
    return;
  }
  searching = true;
  viewSeq++;
  crumbs.replaceChildren(el("span", "dim", "検索結果"));
  const hits = allBooks.filter((b) => b && str(b.title).toLowerCase().includes(q));
  countEl.textContent = hits.length + " 冊";
  hideMsg();
  shelf.replaceChildren(...hits.map((b) => {
    const id = str(b.id), title = str(b.title);
    return bookCard(b, () => rOpen(id, title));
  }));
}

function showHistory() {
  if (searching || qEl.value) {
    qEl.value = "";
    searching = false;
  }
  if (rIsOpen) rCloseUI();
  viewSeq++;
  const map = loadProgress();
  const items = [];
  for (const id of Object.keys(map)) {
    const e = map[id];
    if (!e || typeof e !== "object") continue;
    items.push({ id: id, page: e.page, total: e.total, title: str(e.title), ts: Number(e.ts) || 0 });
  }
  items.sort((a, b) => b.ts - a.ts);

  crumbs.replaceChildren(crumbButton("⌂ 本棚", () => go("")), el("span", "sep", " / "),
                         el("span", "cur", "続き/履歴"));
  if (items.length) {
    crumbs.appendChild(crumbButton("消去", () => {
      if (confirm("読書履歴をすべて消去しますか？")) {
        clearProgress();
        showHistory();
      }
    }, "danger"));
  }
  countEl.textContent = items.length + " 冊";
  hideMsg();
  if (!items.length) {
    shelf.replaceChildren(el("div", "empty", "まだ読書履歴がありません"));
    return;
  }
  shelf.replaceChildren(...items.map((it) => {
    const card = bookCard(it, () => rOpen(it.id, it.title));
    const badge = el("button", "badge", "×");
    badge.type = "button";
    badge.title = "履歴から削除";
    badge.addEventListener("click", (ev) => {
      ev.stopPropagation();
      const m = loadProgress();
      delete m[it.id];
      saveProgress(m);
      showHistory();
    });
    card.insertBefore(badge, card.firstChild);
    const page = Number(it.page) || 0;
    const total = Number(it.total) || 0;
    const pct = total ? Math.round((page + 1) / total * 100) : 0;
    card.appendChild(el("div", "prog", (page + 1) + "/" + (total ? total : "?") + "・" + pct + "%"));
    return card;
  }));
}

// ------------------------------------------------------------------ reader

const RMAG_SCALE = 2;
const RMAG_PRESETS = [[640, 480], [880, 660], [1120, 840], [2400, 1800]];
const RMAG_LABELS = ["🔍 小", "🔍 中", "🔍 大", "🔍 特大"];
const RMAG_BORDER = 2;

let rId = "";
let rTitle = "";
let rPage = 0;
let rTotal = 0;
let rRtl = true;
let rSpread = false;
let rUiOn = false;
let rIsOpen = false;
let _filmParity = 0;
let rSiblings = [];
let rSiblingIdx = -1;
let rMagSizeIdx = readMagSize();
let openSeq = 0;

const reader = $("reader");
const rTrack = $("rTrack");
const slots = Array.from(document.querySelectorAll(".rSlot")).map((s) => {
  const imgs = s.querySelectorAll("img");
  return { a: imgs[0], b: imgs[1] };
});
const rTitleEl = $("rTitle");
const rDirBtn = $("rDir");
const rModeBtn = $("rMode");
const rMagBtn = $("rMag");
const rFsBtn = $("rFs");
const rFilm = $("rFilm");
const rSlider = $("rSlider");
const rLabel = $("rLabel");
const rVolNav = $("rVolNav");
const rVolPrev = $("rVolPrev");
const rVolNext = $("rVolNext");
const rLens = $("rLens");
const rLensImg = $("rLensImg");

function step() { return rSpread ? 2 : 1; }

function setSrc(img, url) {
  if (img.getAttribute("src") !== url) img.src = url;
}

function dropSrc(img) {
  img.removeAttribute("src");
}

function inBars(target) {
  return !!(target && target.closest && target.closest(".rBar"));
}

// --- page track

function trackRest() {
  rTrack.style.transition = "none";
  rTrack.style.transform = "translateX(-33.333333%)";
}

function trackShift(dx, animate) {
  rTrack.style.transition = animate ? "transform .25s ease-out" : "none";
  rTrack.style.transform = "translateX(calc(-33.333333% + " + dx + "px))";
}

function rSetSlot(slot, n) {
  const A = slot.a, B = slot.b;
  if (n < 0 || n >= rTotal || !rId) {
    dropSrc(A);
    dropSrc(B);
    A.hidden = true;
    return;
  }
  setSrc(B, pageUrl(rId, n));
  if (rSpread && n + 1 < rTotal) {
    setSrc(A, pageUrl(rId, n + 1));
    A.hidden = false;
    A.className = "rImg spread";
    B.className = "rImg spread";
  } else {
    dropSrc(A);
    A.hidden = true;
    B.className = "rImg single";
  }
}

function rUpdateSlots() {
  const s = step();
  rSetSlot(slots[0], rRtl ? rPage + s : rPage - s);
  rSetSlot(slots[1], rPage);
  rSetSlot(slots[2], rRtl ? rPage - s : rPage + s);
}

function rClearSlots() {
  for (const s of slots) {
    dropSrc(s.a);
    dropSrc(s.b);
    s.a.hidden = true;
  }
}

// --- opening and closing

function rOpen(id, title) {
  id = str(id);
  title = str(title);
  if (!_skipPush) history.pushState({ v: "r", id: id, title: title }, "");
  rId = id;
  rPage = 0;
  rTotal = 0;
  rTitle = title;
  const idx = _folderBooks.findIndex((b) => str(b.id) === id);
  if (idx >= 0) {
    rSiblings = _folderBooks;
    rSiblingIdx = idx;
  } else {
    rSiblings = [];
    rSiblingIdx = -1;
  }
  rUpdateVolNav();
  // Keys go to the reader, not to the search field behind it.
  if (document.activeElement && document.activeElement !== document.body &&
      document.activeElement.blur) document.activeElement.blur();
  rTitleEl.textContent = title;
  rTitleEl.title = title;
  rIsOpen = true;
  reader.hidden = false;
  document.body.classList.add("noscroll");
  rMagStop();
  rClearSlots();
  trackRest();
  rSetUi(false);
  rLabel.textContent = "";
  rFilm.replaceChildren();
  filmTiles = [];
  rSlider.max = 0;
  rSlider.value = 0;

  const seq = ++openSeq;
  getJson("/api/books/" + encodeURIComponent(id) + "/info")
    .then((r) => (r.ok ? r.json() : null))
    .catch(() => null)
    .then((j) => {
      if (seq !== openSeq || !rIsOpen) return;
      const c = j ? j.count : undefined;
      // A failed or count-less answer leaves the reader without pages.
      rTotal = (Number.isInteger(c) && c >= 0) ? c : 0;
      rSlider.min = 0;
      rSlider.max = Math.max(0, rTotal - 1);
      rBuildFilm();
      const saved = loadProgress()[id];
      const p = (saved && typeof saved === "object") ? saved.page : undefined;
      rLoad((Number.isInteger(p) && p > 0 && p < rTotal) ? p : 0);
    });
}

function rClose() {
  history.back();
}

function rCloseUI() {
  rIsOpen = false;
  openSeq++;
  reader.hidden = true;
  document.body.classList.remove("noscroll");
  rMagStop();
  rClearSlots();
  trackRest();
  rSetUi(false);
}

// --- showing a page

function pageLabel(n) {
  let t = String(n + 1);
  if (rSpread && n + 1 < rTotal) t += "-" + (n + 2);
  return t + " / " + rTotal;
}

function askVolume(i) {
  const b = rSiblings[i];
  if (!b) return;
  const title = str(b.title);
  if (confirm("「" + title + "」へ移動しますか？")) rOpen(str(b.id), title);
}

function rLoad(n) {
  if (!rTotal) return;
  if (n < 0) {
    if (rSiblingIdx > 0) askVolume(rSiblingIdx - 1);
    return;
  }
  if (n >= rTotal) {
    if (rSiblingIdx >= 0 && rSiblingIdx < rSiblings.length - 1) askVolume(rSiblingIdx + 1);
    return;
  }
  rPage = n;
  rUpdateSlots();
  if (rSpread && (rPage % 2) !== _filmParity) rBuildFilm();
  rLabel.textContent = pageLabel(n);
  rSlider.value = n;
  rFilmHL(n, false);
  if (rId && rTotal) {
    const m = loadProgress();
    m[rId] = { page: rPage, total: rTotal, title: rTitle, ts: Date.now() };
    saveProgress(m);
  }
}

function forward() { rLoad(rPage + step()); }
function back() { rLoad(rPage - step()); }

// --- film strip

let filmTiles = [];
let filmObserver = null;

function loadTile(tile) {
  for (const img of tile.querySelectorAll("img")) {
    if (!img.getAttribute("src") && img.dataset.src) img.src = img.dataset.src;
  }
}

function rBuildFilm() {
  if (filmObserver) filmObserver.disconnect();
  filmTiles = [];
  _filmParity = rSpread ? rPage % 2 : 0;
  const tiles = [];
  const add = (pages) => {
    const t = el("div", pages.length === 2 ? "tile pair" : "tile single");
    for (const p of pages) {
      const img = el("img");
      img.alt = "";
      img.draggable = false;
      img.dataset.src = pageUrl(rId, p);
      t.appendChild(img);
    }
    t.addEventListener("click", () => rLoad(pages[0]));
    tiles.push(t);
    filmTiles.push({ el: t, pages: pages });
  };
  if (!rSpread) {
    for (let i = 0; i < rTotal; i++) add([i]);
  } else {
    if (_filmParity === 1 && rTotal > 0) add([0]);
    for (let i = _filmParity; i < rTotal; i += 2) add(i + 1 < rTotal ? [i, i + 1] : [i]);
  }
  rFilm.replaceChildren(...tiles);
  rSetDirections();
  if (typeof IntersectionObserver === "function") {
    filmObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting) {
          loadTile(e.target);
          filmObserver.unobserve(e.target);
        }
      }
    }, { root: rFilm, rootMargin: "0px 400px 0px 400px" });
    for (const t of tiles) filmObserver.observe(t);
  } else {
    for (const t of tiles) loadTile(t);
  }
}

function rFilmHL(n, instant) {
  const hit = filmTiles.find((t) => t.pages[0] === n) || filmTiles.find((t) => t.pages[1] === n);
  for (const t of filmTiles) t.el.classList.toggle("cur", t === hit);
  if (!hit || !rUiOn) return;
  const fr = rFilm.getBoundingClientRect();
  const tr = hit.el.getBoundingClientRect();
  const delta = (tr.left + tr.width / 2) - (fr.left + fr.width / 2);
  rFilm.scrollBy({ left: delta, behavior: instant ? "auto" : "smooth" });
}

function rSetDirections() {
  const d = rRtl ? "rtl" : "ltr";
  rFilm.dir = d;
  rSlider.dir = d;
}

// --- slider

rSlider.addEventListener("input", () => {
  const n = Number(rSlider.value);
  rLabel.textContent = (n + 1) + " / " + rTotal;
  rFilmHL(n, false);
});
rSlider.addEventListener("change", () => {
  rLoad(Number(rSlider.value));
  rSlider.blur();
});

// --- buttons

function rToggleDir() {
  rRtl = !rRtl;
  rDirBtn.textContent = rRtl ? "右綴じ" : "左綴じ";
  rDirBtn.classList.toggle("on", rRtl);
  reader.classList.toggle("rtl", rRtl);
  reader.classList.toggle("ltr", !rRtl);
  rUpdateSlots();
  rSetDirections();
  rUpdateVolNav();
  rBuildFilm();
  rFilmHL(rPage, false);
}

function rToggleSpread() {
  rSpread = !rSpread;
  rModeBtn.textContent = rSpread ? "見開き" : "単ページ";
  rModeBtn.classList.toggle("on", rSpread);
  rBuildFilm();
  rLoad(rPage);
}

function rUpdateVolNav() {
  const hasPrev = rSiblingIdx > 0;
  const hasNext = rSiblingIdx >= 0 && rSiblingIdx < rSiblings.length - 1;
  rVolNav.hidden = !(hasPrev || hasNext);
  rVolNav.classList.toggle("rev", rRtl);
  rVolPrev.textContent = rRtl ? "前の巻 ▶" : "◀ 前の巻";
  rVolNext.textContent = rRtl ? "◀ 次の巻" : "次の巻 ▶";
  rVolPrev.style.visibility = hasPrev ? "" : "hidden";
  rVolNext.style.visibility = hasNext ? "" : "hidden";
}

function rNavVol(delta) {
  if (rSiblingIdx < 0) return;
  const b = rSiblings[rSiblingIdx + delta];
  if (b) rOpen(str(b.id), str(b.title));
}

function rSetUi(on) {
  rUiOn = on;
  reader.classList.toggle("ui", on);
  if (on) requestAnimationFrame(() => rFilmHL(rPage, true));
}

function rToggleUI() { rSetUi(!rUiOn); }

function rCycleMagSize() {
  rMagSizeIdx = (rMagSizeIdx + 1) % RMAG_PRESETS.length;
  writeMagSize(rMagSizeIdx);
  rMagBtn.textContent = RMAG_LABELS[rMagSizeIdx];
}

function fsElement() {
  return document.fullscreenElement || document.webkitFullscreenElement || null;
}

function rToggleFS() {
  const de = document.documentElement;
  try {
    if (!fsElement()) {
      const req = de.requestFullscreen || de.webkitRequestFullscreen;
      if (req) {
        const p = req.call(de);
        if (p && p.catch) p.catch(() => {});
      }
    } else {
      const exit = document.exitFullscreen || document.webkitExitFullscreen;
      if (exit) {
        const p = exit.call(document);
        if (p && p.catch) p.catch(() => {});
      }
    }
  } catch (e) { /* full screen refused */ }
}

function rFsUpdate() {
  rFsBtn.textContent = fsElement() ? "⛶ 縮小" : "⛶ 全画面";
}

// --- magnifier

let magOn = false;
let magTimer = 0;
let magSwallow = false;

function rMagAt(x, y) {
  rLens.hidden = true;
  let img = null;
  for (const e of document.elementsFromPoint(x, y)) {
    if (e.classList && e.classList.contains("rImg") && e.getAttribute("src")) {
      img = e;
      break;
    }
  }
  if (!img) return;
  const [w, h] = RMAG_PRESETS[rMagSizeIdx] || RMAG_PRESETS[0];
  const W = window.innerWidth, H = window.innerHeight;
  const fit = Math.min(1, (W - 4) / w, (H - 4) / h);
  const lw = Math.round(w * fit), lh = Math.round(h * fit);
  const left = Math.max(0, Math.min(x - lw / 2, W - 4 - lw));
  const top = Math.max(0, Math.min(y - lh / 2, H - 4 - lh));
  const r = img.getBoundingClientRect();
  setSrc(rLensImg, img.getAttribute("src"));
  rLensImg.style.width = (r.width * RMAG_SCALE) + "px";
  rLensImg.style.height = (r.height * RMAG_SCALE) + "px";
  // The image point under the pointer lies under the pointer inside the lens.
  rLensImg.style.left = ((x - left - RMAG_BORDER) - (x - r.left) * RMAG_SCALE) + "px";
  rLensImg.style.top = ((y - top - RMAG_BORDER) - (y - r.top) * RMAG_SCALE) + "px";
  rLens.style.width = lw + "px";
  rLens.style.height = lh + "px";
  rLens.style.left = left + "px";
  rLens.style.top = top + "px";
  rLens.hidden = false;
}

function rMagStart(x, y) {
  magOn = true;
  rMagAt(x, y);
}

// Ends the magnifier; answers whether it was on.
function rMagStop() {
  if (magTimer) {
    clearTimeout(magTimer);
    magTimer = 0;
  }
  const was = magOn;
  magOn = false;
  rLens.hidden = true;
  return was;
}

// --- pointer input

reader.addEventListener("mousedown", (e) => {
  if (!rIsOpen) return;
  // A press that follows a release without a click (released outside the window) must not
  // be swallowed.
  magSwallow = false;
  if (e.button === 1) {
    e.preventDefault();
    rToggleSpread();
    return;
  }
  if (e.button !== 0 || inBars(e.target)) return;
  if (magTimer) clearTimeout(magTimer);
  const x = e.clientX, y = e.clientY;
  magTimer = setTimeout(() => {
    magTimer = 0;
    if (rIsOpen) rMagStart(x, y);
  }, 320);
});

document.addEventListener("mousemove", (e) => {
  if (magOn) {
    e.preventDefault();
    rMagAt(e.clientX, e.clientY);
  } else if (magTimer) {
    clearTimeout(magTimer);
    magTimer = 0;
  }
});

document.addEventListener("mouseup", () => {
  if (rMagStop()) magSwallow = true;
});

// The release that ends a magnification produces a click; it neither turns a page nor toggles
// the bars.
reader.addEventListener("click", (e) => {
  if (magSwallow) {
    magSwallow = false;
    e.stopPropagation();
    e.preventDefault();
  }
}, true);

reader.addEventListener("contextmenu", (e) => {
  if (magOn || magTimer) e.preventDefault();
});

$("rZoneL").addEventListener("click", () => { if (rRtl) forward(); else back(); });
$("rZoneR").addEventListener("click", () => { if (rRtl) back(); else forward(); });
$("rZoneC").addEventListener("click", () => rToggleUI());

window.addEventListener("wheel", (e) => {
  if (!rIsOpen) return;
  e.preventDefault();
  if (e.deltaY > 0) forward(); else back();
}, { passive: false });

document.addEventListener("keydown", (e) => {
  if (!rIsOpen) return;
  switch (e.key) {
    case "ArrowLeft": e.preventDefault(); if (rRtl) forward(); else back(); break;
    case "ArrowRight": e.preventDefault(); if (rRtl) back(); else forward(); break;
    case "ArrowDown": e.preventDefault(); forward(); break;
    case "ArrowUp": e.preventDefault(); back(); break;
    case "Escape": e.preventDefault(); rClose(); break;
    default: break;
  }
});

// --- touch: swipe and long press

let tStart = null;
let tDrag = false;
let tDx = 0;

reader.addEventListener("touchstart", (e) => {
  if (!rIsOpen || inBars(e.target) || e.touches.length !== 1) return;
  const t = e.touches[0];
  tStart = { x: t.clientX, y: t.clientY };
  tDrag = false;
  tDx = 0;
  trackRest();
  if (magTimer) clearTimeout(magTimer);
  magTimer = setTimeout(() => {
    magTimer = 0;
    if (rIsOpen && tStart && !tDrag) rMagStart(tStart.x, tStart.y);
  }, 380);
}, { passive: true });

reader.addEventListener("touchmove", (e) => {
  if (!rIsOpen || !e.touches.length) return;
  const t = e.touches[0];
  if (magOn) {
    e.preventDefault();
    rMagAt(t.clientX, t.clientY);
    return;
  }
  if (!tStart) return;
  const dx = t.clientX - tStart.x, dy = t.clientY - tStart.y;
  if (!tDrag) {
    if (Math.abs(dx) < 8 && Math.abs(dy) < 8) return;
    if (magTimer) {
      clearTimeout(magTimer);
      magTimer = 0;
    }
    if (Math.abs(dy) >= Math.abs(dx)) {
      tStart = null;
      return;
    }
    tDrag = true;
  }
  e.preventDefault();
  tDx = dx;
  trackShift(dx, false);
}, { passive: false });

function touchEnd(e) {
  if (magTimer) {
    clearTimeout(magTimer);
    magTimer = 0;
  }
  if (magOn) {
    if (e.cancelable) e.preventDefault();
    rMagStop();
    tStart = null;
    tDrag = false;
    return;
  }
  if (!tDrag) return;
  tDrag = false;
  tStart = null;
  const dx = tDx;
  const W = reader.clientWidth || window.innerWidth;
  const advance = rRtl ? dx > 0 : dx < 0;
  const target = rPage + (advance ? step() : -step());
  if (Math.abs(dx) > W * 0.4 && target >= 0 && target < rTotal) {
    trackShift(dx > 0 ? W : -W, true);
    const seq = openSeq;
    setTimeout(() => {
      if (!rIsOpen || seq !== openSeq) return;
      rLoad(target);
      trackRest();
    }, 250);
  } else {
    trackShift(0, true);
  }
}

reader.addEventListener("touchend", touchEnd);
reader.addEventListener("touchcancel", touchEnd);

// --- bar buttons

$("rBack").addEventListener("click", () => rClose());
rDirBtn.addEventListener("click", () => rToggleDir());
rModeBtn.addEventListener("click", () => rToggleSpread());
rMagBtn.addEventListener("click", () => rCycleMagSize());
rFsBtn.addEventListener("click", () => rToggleFS());
$("rHide").addEventListener("click", () => rSetUi(false));
rVolPrev.addEventListener("click", () => rNavVol(-1));
rVolNext.addEventListener("click", () => rNavVol(1));
document.addEventListener("fullscreenchange", rFsUpdate);
document.addEventListener("webkitfullscreenchange", rFsUpdate);

// ------------------------------------------------------------------ page navigation

$("brand").addEventListener("click", () => go(""));
$("histBtn").addEventListener("click", () => showHistory());
qEl.addEventListener("input", () => doSearch());

window.addEventListener("popstate", (e) => {
  _skipPush = true;
  try {
    if (rIsOpen) rCloseUI();
    const s = e.state;
    if (s && s.v === "r") {
      rOpen(str(s.id), str(s.title));
    } else {
      go(s && typeof s.path === "string" ? s.path : "");
    }
  } finally {
    _skipPush = false;
  }
});

function init() {
  try {
    setStatus("JS起動");
    rMagBtn.textContent = RMAG_LABELS[rMagSizeIdx];
    rSetDirections();
    // The token given in the address has already been put into the cookie by this answer; it
    // is dropped from the address so that it stays out of the browser's history.
    history.replaceState({ v: "f", path: "" }, "", location.pathname);
    _skipPush = true;
    try {
      go("");
    } finally {
      _skipPush = false;
    }
    getJson("/api/books")
      .then((r) => (r.ok ? r.json() : []))
      .then((j) => { if (Array.isArray(j)) allBooks = j; })
      .catch(() => {});
  } catch (e) {
    showMsg("初期化エラー: " + errText(e));
  }
}

init();

// Test hook: read-only view of the reader state.
window.pgViewerState = () => ({
  rId: rId, rTitle: rTitle, rPage: rPage, rTotal: rTotal, rRtl: rRtl, rSpread: rSpread,
  rUiOn: rUiOn, rIsOpen: rIsOpen, filmParity: _filmParity, curPath: curPath, searching: searching,
  siblingIdx: rSiblingIdx, magOn: magOn,
});

})();
