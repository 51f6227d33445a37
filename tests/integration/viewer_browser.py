"""Headless Chromium for the viewer tests, driven through chromedriver with selenium.

Chromium always runs headless, without sandbox and GPU, with its background traffic off, with a
fresh profile folder, and with every host name but the loopback address unresolvable, so the
browser talks to the test's server on 127.0.0.1 only.
"""
import functools
import pathlib
import subprocess

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from support import waiting

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def make_cert(folder: pathlib.Path):
    """A self-signed certificate for 127.0.0.1, made with openssl; answers (cert, key)."""
    cert, key = folder / "server.crt", folder / "server.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60)
    return cert, key


def built_page(bin_dir: pathlib.Path) -> bytes:
    """The viewer page exactly as the build embeds it into the program."""
    return (bin_dir.parent / "api" / "viewer" / "viewer_page_data.cpp.html").read_bytes()


def start_chromium(profile: pathlib.Path, width=1280, height=800):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                f"--user-data-dir={profile}", "--ignore-certificate-errors",
                "--no-default-browser-check", "--disable-extensions",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--disable-dev-shm-usage", f"--window-size={width},{height}",
                "--lang=ja"]:
        opts.add_argument(arg)
    # Dialogs (confirm) stay open until the test answers them.
    opts.set_capability("unhandledPromptBehavior", "ignore")
    service = Service(executable_path=CHROMEDRIVER, log_path=str(profile.parent / "chromedriver.log"))
    drv = webdriver.Chrome(service=service, options=opts)
    drv.set_page_load_timeout(30)
    drv.set_script_timeout(30)
    return drv


# The one bounded wait, where the DOM may be changing under a check: its errors count as "not yet".
wait_for = functools.partial(waiting.wait_for, ignore=Exception)


def texts(drv, css):
    return [e.text for e in drv.find_elements(By.CSS_SELECTOR, css)]


def js(drv, script, *args):
    return drv.execute_script(script, *args)
