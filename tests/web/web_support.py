"""The page served on 127.0.0.1 and opened in headless Chromium, for the
web tests and the web benchmark (Debian's python3-selenium, chromium and
chromium-driver)."""

import base64
import contextlib
import io
import os
import shutil
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import web_serve  # noqa: E402


@contextlib.contextmanager
def served(folder):
    """Serves folder on 127.0.0.1 at a free port as make web-serve does
    (tools/web_serve.py: gzipped where the browser accepts it); yields the
    page's address."""
    server = web_serve.serve(folder, 0, quiet=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/index.html" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@contextlib.contextmanager
def browser(flags=()):
    """Headless Chromium with a fresh profile (and any further flags);
    yields the selenium driver."""
    profile = tempfile.mkdtemp(prefix="zindrel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1024,800", "--user-data-dir=" + profile) + tuple(flags):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(120)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(what, test, timeout=30.0, step=0.02):
    """Polls test() until it returns something true; fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def open_page(driver, address):
    driver.get(address)
    wait_for("the page to start", lambda: driver.execute_script(
        "return window.zindrel && zindrel.status().runs > 0 && zindrel.status().firstPictureMs !== null"))


def picture_bytes(driver):
    """The page's picture() as PNG bytes."""
    url = driver.execute_script("return zindrel.picture()")
    assert url.startswith("data:image/png;base64,"), url[:40]
    return base64.b64decode(url.split(",", 1)[1])


def pixels(png):
    """(size, RGB bytes) of a PNG."""
    from PIL import Image
    image = Image.open(io.BytesIO(png)).convert("RGB")
    return image.size, image.tobytes()
