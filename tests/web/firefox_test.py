#!/usr/bin/python3
"""The game starts in Firefox ESR: the page served on 127.0.0.1 and opened in
headless Firefox, driven through Firefox's own remote protocol (Marionette,
with a free port that Firefox picks), since Debian has no geckodriver. Opened
in a background tab, the game holds until the tab is shown. The first
setup screen is the headless runner's, pixel for pixel, the key 1
(a real key press) starts a match, another tab over the game's stops its
clock until the game's is shown again, and a golden recording plays to the
headless runner's end.

Firefox looks up names of its own services at its start whatever its
preferences say, so the test runs in a network namespace of its own (a user
namespace with only the loopback, by unshare), where no look-up can leave
the machine; without one the test is skipped (status 77).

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


# Firefox's own traffic off: no update, telemetry, safe-browsing, captive
# portal, settings or search look-ups; nothing leaves the machine.
QUIET_PREFS = {
    "marionette.port": 0,  # a free port, written to MarionetteActivePort
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.search.update": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.newtabpage.enabled": False,
    "browser.aboutHomeSnippets.updateUrl": "",
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.server": "",
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "network.trr.mode": 5,
}


def start_firefox(profile):
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in QUIET_PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    process = subprocess.Popen([FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", profile,
                                "--window-size=1024,800"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "MarionetteActivePort")
    port = web.wait_for("Firefox's remote port", lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                        timeout=60, step=0.1)
    return process, int(port)


def hidden_tab(firefox):
    """In a match, another tab over the game's stops its clock (no ticks);
    shown again, the match goes on at its pace."""
    ticks = "return zindrel.traceData().filter(function (row) { return row[0] == 23; }).length"
    firefox.script("zindrel.trace(true)")
    web.wait_for("the match to tick in Firefox", lambda: firefox.script(ticks) > 0, timeout=10, step=0.1)
    firefox.script("window.shown = []; document.addEventListener('visibilitychange', function () {"
                   "  shown.push([document.hidden, zindrel.traceData().length]); });")
    game = firefox.command("WebDriver:GetWindowHandle", {})["value"]
    other = firefox.command("WebDriver:NewWindow", {"type": "tab"})["handle"]
    firefox.command("WebDriver:SwitchToWindow", {"handle": other})
    time.sleep(2.0)
    firefox.command("WebDriver:CloseWindow", {})
    firefox.command("WebDriver:SwitchToWindow", {"handle": game})
    shown = web.wait_for("the tab hidden and shown in Firefox", lambda: (lambda s: s if len(s) >= 2 else None)(
        firefox.script("return shown")), timeout=5, step=0.1)
    assert shown[0][0] and not shown[1][0] and shown[1][1] - shown[0][1] <= 1, \
        "Firefox: ticks went on in a hidden tab: %s" % shown
    before = firefox.script(ticks)
    time.sleep(1.0)
    assert firefox.script(ticks) - before >= 20, "Firefox: the match did not go on once the tab was shown"


REPLAYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "replays")


def golden_replay(firefox):
    """A golden recording plays in Firefox to the headless runner's end, and
    the page says that the playback has ended."""
    runs = firefox.script("return zindrel.status().runs")
    with open(os.path.join(REPLAYS, "four_players.zrp"), "rb") as f:
        firefox.script("zindrel.play(Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); }),"
                       " true)", base64.b64encode(f.read()).decode())
    web.wait_for("the playback's end in Firefox", lambda: firefox.script(
        "return zindrel.status().runs == arguments[0] && !zindrel.status().running", runs + 1), timeout=60, step=0.1)
    with open(os.path.join(REPLAYS, "four_players.golden")) as f:
        end = [line.split() for line in f if line.startswith("end ")][0]
    assert firefox.script("return zindrel.stateHash()") == end[2], "Firefox: the playback ends elsewhere than headless"
    assert firefox.script("return document.title") == "Zindrel: playback ended", firefox.script("return document.title")


NAMESPACE_MARK = "ZINDREL_FIREFOX_NETNS"
SKIPPED = 77


def in_own_network():
    """Re-runs this script in a new user and network namespace (once);
    inside, brings the loopback up. False if no namespace can be had."""
    if os.environ.get(NAMESPACE_MARK) != "1":
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        try:
            done = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--", sys.executable,
                                   os.path.abspath(__file__)] + sys.argv[1:], env=env)
        except OSError:
            return False
        sys.exit(done.returncode)
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(probe, siocgifflags, request))[1]
    fcntl.ioctl(probe, siocsifflags, struct.pack("16sH14s", b"lo", flags | iff_up, b""))
    probe.close()
    return True


def main():
    if os.environ.get(NAMESPACE_MARK) != "1" and subprocess.run(
            ["unshare", "--user", "--map-root-user", "--net", "true"], capture_output=True).returncode != 0:
        print("skipped firefox: no network namespace of its own can be had here (unshare)")
        return SKIPPED
    in_own_network()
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
            # opened in a background tab, the game holds in its first wait
            # until the tab is shown
            game = firefox.command("WebDriver:NewWindow", {"type": "tab", "focus": False})["handle"]
            firefox.command("WebDriver:SwitchToWindow", {"handle": game, "focus": False})
            firefox.command("WebDriver:Navigate", {"url": address})
            web.wait_for("the game to start in Firefox", lambda: firefox.script(
                "return !!window.zindrel && zindrel.status().runs > 0 && zindrel.status().firstPictureMs !== null"),
                timeout=60, step=0.1)
            waits = "return [document.hidden, zindrel.player().wait]"
            held = firefox.script(waits)
            time.sleep(1.0)
            assert held[0] and firefox.script(waits) == held, \
                "Firefox: the game went on in a background tab: %s, then %s" % (held, firefox.script(waits))
            firefox.command("WebDriver:SwitchToWindow", {"handle": game, "focus": True})
            web.wait_for("the game's tab shown in Firefox", lambda: not firefox.script("return document.hidden"),
                         timeout=5, step=0.1)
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
            # no Keyboard Lock here: the help says what Esc does in fullscreen
            note = firefox.script("return document.getElementById('zindrel-lock-note').textContent")
            assert "takes the first Esc to leave fullscreen" in note, note

            firefox.command("WebDriver:PerformActions", {"actions": [{
                "type": "key", "id": "keyboard",
                "actions": [{"type": "keyDown", "value": "1"}, {"type": "pause", "duration": 50},
                            {"type": "keyUp", "value": "1"}]}]})
            web.wait_for("the arena after 1 in Firefox", lambda: firefox.script(
                "return zindrel.picture().length > 0 && document.title === 'Zindrel: match'"), timeout=10, step=0.1)
            hidden_tab(firefox)
            golden_replay(firefox)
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
