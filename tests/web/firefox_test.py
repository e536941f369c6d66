#!/usr/bin/python3
"""The game starts in Firefox ESR: the page served on 127.0.0.1 and opened in
headless Firefox, driven through Firefox's own remote protocol (Marionette,
with a free port that Firefox picks), since Debian has no geckodriver. The
first setup screen is the headless runner's, pixel for pixel, and the key 1
(a real key press) starts a match.

usage: firefox_test.py --page DIR --headless PATH
"""

import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as web  # noqa: E402

FIREFOX = "/usr/bin/firefox-esr"


class Marionette:
    """A Marionette client: length-prefixed JSON commands over TCP."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.id = 0
        self.receive()  # the server's greeting

    def receive(self):
        while b":" not in self.buffer:
            self.buffer += self.read()
        size, rest = self.buffer.split(b":", 1)
        size = int(size)
        while len(rest) < size:
            rest += self.read()
        self.buffer = rest[size:]
        return json.loads(rest[:size])

    def read(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("Firefox closed its remote connection")
        return data

    def command(self, name, params):
        self.id += 1
        data = json.dumps([0, self.id, name, params]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        _, _, error, result = self.receive()
        if error:
            raise AssertionError("%s: %s" % (name, error.get("message", error)))
        return result

    def script(self, body, *args):
        return self.command("WebDriver:ExecuteScript", {"script": body, "args": list(args)}).get("value")


def start_firefox(profile):
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write('user_pref("marionette.port", 0);\n')  # a free port, written to MarionetteActivePort
    process = subprocess.Popen([FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", profile,
                                "--window-size=1024,800"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "MarionetteActivePort")
    port = web.wait_for("Firefox's remote port", lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                        timeout=60, step=0.1)
    return process, int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zindrel-firefox-test-")
    profile = os.path.join(work, "profile")
    os.mkdir(profile)
    process = None
    try:
        with web.served(args.page) as address:
            process, port = start_firefox(profile)
            firefox = Marionette(port)
            firefox.command("WebDriver:NewSession", {"capabilities": {}})
            firefox.command("WebDriver:Navigate", {"url": address})
            web.wait_for("the game to start in Firefox", lambda: firefox.script(
                "return !!window.zindrel && zindrel.status().runs > 0 && zindrel.status().firstPictureMs !== null"),
                timeout=60, step=0.1)
            time.sleep(0.3)
            url = firefox.script("return zindrel.picture()")
            page = web.pixels(base64.b64decode(url.split(",", 1)[1]))
            folder = os.path.join(work, "headless")
            os.mkdir(folder)
            with open(os.path.join(folder, "script"), "w") as f:
                f.write("300 dump after\n")
            subprocess.run([args.headless, "--seed", "1", "--script", "script", "--dump-dir", folder], cwd=folder,
                           capture_output=True, timeout=60)
            with open(os.path.join(folder, "after.png"), "rb") as f:
                expected = web.pixels(f.read())
            assert page == expected, "Firefox shows another first setup screen than the headless runner"

            firefox.command("WebDriver:PerformActions", {"actions": [{
                "type": "key", "id": "keyboard",
                "actions": [{"type": "keyDown", "value": "1"}, {"type": "pause", "duration": 50},
                            {"type": "keyUp", "value": "1"}]}]})
            web.wait_for("the arena after 1 in Firefox", lambda: firefox.script(
                "return zindrel.picture().length > 0 && document.title === 'Zindrel: match'"), timeout=10, step=0.1)
            firefox.command("WebDriver:DeleteSession", {})
    except AssertionError as failure:
        print("FAILED firefox: %s" % failure, file=sys.stderr)
        return 1
    finally:
        if process:
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("passed firefox")
    return 0


if __name__ == "__main__":
    sys.exit(main())
