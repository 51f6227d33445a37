"""Headless Chromium as a data-channel peer (the phone, or the benchmark's sending side), in a
network namespace of the test.

It runs as a process of its own inside the namespace: chromedriver, Chromium and this driver
all live there. The page is dc_page.html; the process answers JSON lines on standard input

    {"call": NAME, "args": [...], "timeout": T}  -> {"ok": RESULT} | {"error": TEXT}

by calling the page's async function NAME. Chromium runs headless with the flags every test
uses and a fresh profile folder; with mdns=False its host candidates show their addresses
instead of mDNS names.

`BrowserPeer` is the test's side. Chromium offers no candidates in a namespace without a
default route: give its namespace one through its LAN link (`default_route`).
"""
import json
import os
import pathlib
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def default_route(ns):
    """A default route out of the namespace's LAN link; the LAN leads nowhere else. The
    machine's name servers are made unreachable there, so that name lookups fail at once
    instead of waiting for answers that cannot come."""
    ns.ip("route", "replace", "default", "dev", "lan0")
    try:
        lines = pathlib.Path("/etc/resolv.conf").read_text().splitlines()
    except OSError:
        lines = []
    for line in lines:
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "nameserver":
            addr = parts[1].split("%")[0]
            ns.ip(*(["-6"] if ":" in addr else []), "route", "replace", "unreachable", addr, check=False)


class BrowserPeer:
    def __init__(self, ns, mdns=True, start_timeout=60):
        argv = [PYTHON, str(HERE / "dc_browser.py")] + ([] if mdns else ["--no-mdns"])
        self.proc = ns.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
        self._answers = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        try:
            ready = self._answers.get(timeout=start_timeout)
        except queue.Empty:
            self.close()
            raise AssertionError("Chromium did not start:\n" + "\n".join(self.stderr[-20:])) from None
        if "error" in ready:
            self.close()
            raise AssertionError(f"Chromium did not start: {ready['error']}")

    def _read(self):
        for line in self.proc.stdout:
            self._answers.put(json.loads(line))
        self._answers.put({"error": "the browser driver ended"})

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip("\n"))

    def call(self, name, *args, timeout=30):
        self.proc.stdin.write(json.dumps({"call": name, "args": list(args), "timeout": timeout}) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self._answers.get(timeout=timeout + 10)
        except queue.Empty:
            raise AssertionError(f"the browser did not answer {name} in {timeout + 10} s") from None
        if "error" in answer:
            raise AssertionError(f"browser {name}: {answer['error']}")
        return answer["ok"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            # The driver's own session: chromedriver and Chromium go with it.
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)


# --- inside the namespace ----------------------------------------------------------------

def main():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    mdns = "--no-mdns" not in sys.argv
    profile = pathlib.Path(tempfile.mkdtemp(prefix="pagora-dc-chromium-"))
    drv = None
    out = sys.stdout

    def say(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    try:
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run",
                    f"--user-data-dir={profile / 'profile'}", "--no-default-browser-check",
                    "--disable-extensions", "--disable-dev-shm-usage"]:
            opts.add_argument(arg)
        if not mdns:
            opts.add_argument("--disable-features=WebRtcHideLocalIpsWithMdns")
        service = Service(executable_path=CHROMEDRIVER, log_path=str(profile / "chromedriver.log"))
        drv = webdriver.Chrome(service=service, options=opts)
        drv.set_page_load_timeout(30)
        drv.get((HERE / "dc_page.html").as_uri())
        say({"ok": True})
        for line in sys.stdin:
            msg = json.loads(line)
            drv.set_script_timeout(msg.get("timeout", 30) + 5)
            try:
                result = drv.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    f"Promise.resolve().then(() => {msg['call']}(...arguments[0]))"
                    ".then((r) => done({ok: r === undefined ? null : r}),"
                    " (e) => done({error: String(e && e.stack || e)}));", msg.get("args", []))
            except Exception as e:  # every failure goes back to the test as an answer
                result = {"error": f"{type(e).__name__}: {e}"}
            say(result)
    except Exception as e:
        say({"error": f"{type(e).__name__}: {e}"})
    finally:
        if drv is not None:
            try:
                drv.quit()
            except Exception:
                pass
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
