"""Rooms in real Chromium pages: zindrel-server started here on 127.0.0.1
serving the built page, two pages and a zindrel-headless guest in one room
by its invite link. Every peer must agree with the room's own recording.

usage: room_test.py CASE --page DIR --server PROGRAM --headless PROGRAM
                    [--window PROGRAM --xkeys PROGRAM]
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import struct
import tempfile
import threading
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import web_support as web  # noqa: E402
from zrp_keys import recorded_presses  # noqa: E402
from web_test import DPAD_UP, FAKE_PAD, emulate_phone, tap_pad, touch  # noqa: E402

DPAD_DOWN = 13


class Server:
    """zindrel-server on 127.0.0.1 at a free port, recording into a folder."""

    def __init__(self, program, page, work, options=()):
        self.work = work
        self.records = os.path.join(work, "rec")
        os.mkdir(self.records)
        self.err = open(os.path.join(work, "server.err"), "w")
        self.process = subprocess.Popen(
            [program, "--port", "0", "--bind", "127.0.0.1", "--web-dir", page, "--record-dir", self.records]
            + list(options),
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.url = self.process.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url

    def log(self):
        with open(os.path.join(self.work, "server.err")) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()


def room_of(driver):
    return driver.execute_script("return zindrel.room()")


def type_keys(driver, keys, gap=0.15):
    for key in keys:
        ActionChains(driver).key_down(key).pause(0.05).key_up(key).perform()
        time.sleep(gap)


def hold(driver, key, seconds):
    ActionChains(driver).key_down(key).pause(seconds).key_up(key).perform()


def state_log(path):
    """The wait and the screen's hash of every line of a state log."""
    lines = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4:
                lines.append((fields[0] if fields[0] != "end" else "end " + fields[1], fields[2]))
    return lines


def pages_and_a_guest_play_one_room(args, work):
    server = Server(args.server, args.page, work)
    guest_dir = os.path.join(work, "guest")
    os.mkdir(guest_dir)
    guest = None
    try:
        with web.browser() as owner, web.browser() as second:
            web.open_page(owner, server.url)
            # The owner's room has a password.
            owner.find_element("id", "zindrel-room-password").send_keys("sesame")
            owner.execute_script("zindrel.newRoom()")
            room = web.wait_for("the owner's room", lambda: (lambda r: r if r and r["owner"] == 1 else None)(
                room_of(owner)), timeout=15)
            assert room["player"] == 1, room
            link = room["link"]
            assert re.match(r"http://127\.0\.0\.1:\d+/\?room=[0-9A-Z]{5}-[0-9A-Z]{5}$", link), link
            web.wait_for("the invite link on the page", lambda: owner.find_element(
                "id", "zindrel-room-link").get_attribute("value") == link, timeout=5)
            # Opened at 127.0.0.1, the page says that its link reaches only
            # this machine.
            assert "this machine's alone" in owner.find_element("id", "zindrel-rooms-in").text
            # Copy puts the link on the clipboard and says so.
            owner.execute_cdp_cmd("Browser.grantPermissions", {
                "origin": server.url.rstrip("/"), "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
            owner.find_element("id", "zindrel-copy").click()
            web.wait_for("Copied", lambda: owner.find_element("id", "zindrel-copy").text == "Copied", timeout=5)
            pasted = owner.execute_async_script(
                "var done = arguments[0]; navigator.clipboard.readText().then(done, function (e) { done('' + e); })")
            assert pasted == link, pasted
            # (and the owner's keys go on to the game: its 3 below)

            # The second page opens the invite link: without the password
            # it is refused and says so; with it, it is player 2.
            web.open_page(second, link)
            # The room bar shows its join fields again with the refusal:
            # the first look that finds the notice finds them shown.
            refused = "var n = document.getElementById('zindrel-notice-text').textContent;" \
                      "return /password is missing or wrong/.test(n) &&" \
                      " [n, document.getElementById('zindrel-room-password').offsetParent !== null]"
            try:
                _, fields_shown = web.wait_for("the refusal", lambda: second.execute_script(refused), timeout=15,
                                               step=0.01)
            except AssertionError:
                raise AssertionError("no refusal: %r %s %s" % (second.find_element("id", "zindrel-notice-text").text,
                                     second.execute_script("return zindrel.status()"), server.log()))
            assert fields_shown, "the join fields are hidden when the refusal is shown"
            password = second.find_element("id", "zindrel-room-password")
            password.send_keys("sesame")
            second.find_element("id", "zindrel-join").click()
            web.wait_for("player 2", lambda: (room_of(second) or {}).get("player") == 2, timeout=15)
            # Player 2 is told its keys: its own player 1's, not the W A S D
            # that the room's setup screen shows for player 2.
            web.wait_for("player 2's keys", lambda: "you steer with the arrows" in second.find_element(
                "id", "zindrel-room-who").text, timeout=5)
            # A headless guest joins by the same link as player 3; it turns
            # down once the match runs.
            with open(os.path.join(guest_dir, "script.txt"), "w") as f:
                f.write("9000 press Down\n9100 release Down\n")
            guest = subprocess.Popen(
                [args.headless, "--join", link, "--password", "sesame", "--script", "script.txt",
                 "--state-log", "state.log"],
                cwd=guest_dir, stdout=subprocess.DEVNULL, stderr=open(os.path.join(guest_dir, "err.txt"), "w"))
            guest_started = time.monotonic()
            web.wait_for("player 3", lambda: len((room_of(owner) or {}).get("peers", [])) == 3, timeout=15)
            who = owner.find_element("id", "zindrel-room-who")
            web.wait_for("who is there", lambda: "player 3" in who.text, timeout=5)
            assert "player 1 (red), the owner" in who.text and "player 2" in who.text, who.text

            # The owner's keys run the setup screen: a match of three.
            type_keys(owner, ["3"])
            time.sleep(5.0)  # the fade and the match's start delay
            # Player 2 turns up on its page.
            type_keys(second, [Keys.ARROW_UP])
            time.sleep(1.5)
            # The owner's page is in step with the room (its state-hash check
            # would have ended its run); it leaves, the room plays on, and
            # player 2 owns it.
            status = owner.execute_script("return zindrel.status()")
            assert status["running"] and status["kind"] == "room", status
            owner.get("about:blank")
            try:
                web.wait_for("player 2 to own the room", lambda: (room_of(second) or {}).get("owner") == 2, timeout=15)
            except AssertionError:
                raise AssertionError("player 2 does not own the room: %s\n%s" % (room_of(second), server.log()))
            web.wait_for("the new owner told", lambda: "the setup keys are yours" in second.find_element(
                "id", "zindrel-room-who").text, timeout=5)
            time.sleep(1.0)
            # The match goes on past the guest's turn, however late it began.
            time.sleep(max(0.0, guest_started + 11.0 - time.monotonic()))
            # Player 2 ends the match (Esc held); the guest leaves (a stop
            # signal); player 2's Esc on the setup screen, alone in the
            # room, ends the game.
            hold(second, Keys.ESCAPE, 0.5)
            time.sleep(1.0)
            guest.send_signal(signal.SIGTERM)
            assert guest.wait(timeout=30) == 0, open(os.path.join(guest_dir, "err.txt")).read()
            try:
                web.wait_for("the guest gone", lambda: len((room_of(second) or {}).get("peers", [])) == 1, timeout=10)
            except AssertionError:
                raise AssertionError("the guest stays: %s %s\n%s" % (room_of(second), second.execute_script(
                    "return zindrel.status()"), server.log()))
            type_keys(second, [Keys.ESCAPE])
            status = web.wait_for("the second page's run to end", lambda: (lambda s: s if not s["running"] else None)(
                second.execute_script("return zindrel.status()")), timeout=30)
            assert status["exitStatus"] == 0, status
            page_hash = second.execute_script("return zindrel.stateHash()")

        # The room's recording, played back, is what every peer saw.
        web.wait_for("the room's recording", lambda: os.listdir(server.records), timeout=15)
        time.sleep(0.5)
        recording = os.path.join(server.records, os.listdir(server.records)[0])
        replay_log = os.path.join(work, "replay.log")
        subprocess.run([args.headless, "--replay", recording, "--state-log", replay_log], check=True,
                       cwd=work, stdout=subprocess.DEVNULL)
        room_log = state_log(replay_log)
        guest_log = state_log(os.path.join(guest_dir, "state.log"))
        assert len(room_log) > 500, len(room_log)
        # The guest saw the same until it left (its last line: the end of
        # a run stopped there).
        assert len(guest_log) > 300 and guest_log[:-1] == room_log[:len(guest_log) - 1], \
            "the guest's state log differs from the room's recording"
        assert page_hash == room_log[-1][1], (page_hash, room_log[-1])
        # Player 2's Up went into the room as W, player 3's Down as K; the
        # owners' keys as themselves.
        presses = recorded_presses(recording)
        assert presses.get(17) == 1 and presses.get(37) == 1, presses
        assert presses.get(4) == 1 and presses.get(1) == 2, presses  # 3, and Esc twice
        log = server.log()
        assert "owns the room now" in log and "the room has a password" in log, log
        assert "sesame" not in log, "the password went into the log"
    finally:
        if guest and guest.poll() is None:
            guest.kill()
        server.stop()


def steer_in_a_room(args, work, before, ready, in_match, turn_up):
    """A page opens the invite link of a headless owner's room and steers
    player 2: before(page) readies it before it loads, ready(page) once it
    is player 2, in_match(page) once the match is on (for at least its
    start delay), then turn_up(page) turns up. The room's recording must
    hold that turn as player 2's up."""
    server = Server(args.server, args.page, work)
    owner_dir = os.path.join(work, "owner")
    os.mkdir(owner_dir)
    owner = None
    try:
        with open(os.path.join(owner_dir, "script.txt"), "w") as f:
            # The match starts once the page has had time to join, however
            # busy the machine, and lasts long enough for its turn.
            f.write("8000 press 2\n8100 release 2\n22000 press Esc\n22300 release Esc\n"
                    "23800 press Esc\n23900 release Esc\n")
        owner = subprocess.Popen([args.headless, "--new-room", server.url, "--script", "script.txt"],
                                 cwd=owner_dir, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(owner_dir, "err.txt"), "w"))
        link = web.wait_for("the owner's invite link", lambda: (lambda m: m.group(1) if m else None)(
            re.search(r"invite others with (\S+)", open(os.path.join(owner_dir, "err.txt")).read())), timeout=10)
        with web.browser() as page:
            before(page)
            web.open_page(page, link)
            web.wait_for("player 2", lambda: (room_of(page) or {}).get("player") == 2, timeout=15)
            ready(page)
            web.wait_for("the owner's match", lambda: web.pixels(web.picture_bytes(page))[0] == (320, 200),
                         timeout=20, step=0.1)
            in_match(page)  # and past the match's start delay
            turn_up(page)
            time.sleep(1.0)
            # The page leaves; the owner's Esc on the setup screen, alone,
            # ends the game.
            page.get("about:blank")
        assert owner.wait(timeout=30) == 0, open(os.path.join(owner_dir, "err.txt")).read()
        web.wait_for("the room's recording", lambda: os.listdir(server.records), timeout=15)
        time.sleep(0.5)
        presses = recorded_presses(os.path.join(server.records, os.listdir(server.records)[0]))
        assert presses.get(17) == 1, "the page did not turn player 2 up: %s" % presses
    finally:
        if owner and owner.poll() is None:
            owner.kill()
        server.stop()


def a_phone_steers_in_a_room(args, work):
    """A phone-sized page (mobile emulation, real touch events) steers with
    its touch d-pad, whose first touch steers, however short; hidden, the
    page keeps up with the room meanwhile."""
    def hidden_a_while(phone):
        # Hidden, the page keeps up with the room (its program runs on).
        phone.execute_script(
            "window.shown = []; document.addEventListener('visibilitychange', function () {"
            "  shown.push(zindrel.player().wait); });")
        here = phone.current_window_handle
        phone.switch_to.new_window("tab")
        time.sleep(2.5)
        phone.close()
        phone.switch_to.window(here)
        waits = web.wait_for("the page hidden and shown", lambda: (lambda w: w if len(w) >= 2 else None)(
            phone.execute_script("return shown")), timeout=5)
        # 2.5 s of 23 ms ticks is about 110 waits; a page that only
        # crawled (or stood still) would be far behind
        assert waits[1] - waits[0] >= 50, "the hidden page fell behind the room: waits %s" % waits

    # The d-pad's first touch steers: down and up at once, on its upper part.
    def told_the_dpad(phone):
        web.wait_for("the phone told its d-pad", lambda: "you steer with the d-pad" in phone.find_element(
            "id", "zindrel-room-who").text, timeout=5)

    steer_in_a_room(args, work, lambda page: emulate_phone(page, 390, 844), told_the_dpad, hidden_a_while,
                    lambda page: touch(page, "#zindrel-dpad", 0, dy=-40))


def a_pad_steers_in_a_room(args, work):
    """A page with a gamepad (the Gamepad API's pad made by the page's
    tests) steers with its d-pad: its first press (down, on the setup
    screen, where the room takes no direction) gives it its player."""
    def claim(page):
        page.execute_script(FAKE_PAD)
        tap_pad(page, DPAD_DOWN, 0.3)

    steer_in_a_room(args, work, lambda page: None, claim, lambda page: time.sleep(2.0),
                    lambda page: tap_pad(page, DPAD_UP, 0.3))


class Relay:
    """A TCP relay on 127.0.0.1 in front of the server, for a page loaded
    through it: cut() ends every connection it carries at once (the page's
    side with a reset, as a lost link), and new ones pass again."""

    def __init__(self, url):
        self.target = ("127.0.0.1", int(url.rstrip("/").rsplit(":", 1)[1]))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.pairs = []
        self.accepted = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                outside, _ = self.listener.accept()
            except OSError:
                return
            inside = socket.create_connection(self.target)
            with self.lock:
                self.pairs.append((outside, inside))
                self.accepted += 1
            for a, b in ((outside, inside), (inside, outside)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                data = a.recv(16384)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for end in (a, b):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for outside, inside in pairs:
            # (shutdown, not close alone, wakes the pumps blocked on them)
            outside.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            for end in (outside, inside):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                end.close()

    def close(self):
        self.listener.close()
        self.cut()


def a_page_comes_back_into_its_snake(args, work):
    """A page loaded through a relay is player 2 of a headless owner's room;
    the relay cuts its connection mid-match, and the page comes back by
    itself into its own snake: its later turn is player 2's."""
    server = Server(args.server, args.page, work)
    relay = Relay(server.url)
    owner_dir = os.path.join(work, "owner")
    os.mkdir(owner_dir)
    owner = None
    try:
        with open(os.path.join(owner_dir, "script.txt"), "w") as f:
            f.write("6000 press 2\n6100 release 2\n18000 press Esc\n18300 release Esc\n"
                    "19800 press Esc\n19900 release Esc\n")
        owner = subprocess.Popen([args.headless, "--new-room", server.url, "--script", "script.txt"],
                                 cwd=owner_dir, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(owner_dir, "err.txt"), "w"))
        code = web.wait_for("the owner's room", lambda: (lambda m: m.group(1) if m else None)(
            re.search(r"invite others with \S+\?room=(\S+)", open(os.path.join(owner_dir, "err.txt")).read())),
            timeout=10)
        with web.browser() as page:
            web.open_page(page, relay.url + "?room=" + code)
            web.wait_for("player 2", lambda: (room_of(page) or {}).get("player") == 2, timeout=15)
            web.wait_for("the owner's match", lambda: web.pixels(web.picture_bytes(page))[0] == (320, 200),
                         timeout=20, step=0.1)
            time.sleep(1.0)
            connections = relay.accepted
            relay.cut()
            try:
                web.wait_for("the page to come back", lambda: "came back as player 2" in server.log(), timeout=15)
            except AssertionError:
                raise AssertionError("%s %s %s\n%s" % (page.find_element("id", "zindrel-notice-text").text,
                                     page.execute_script("return zindrel.status()"), room_of(page), server.log()))
            assert relay.accepted > connections, "the page did not connect again"
            assert (room_of(page) or {}).get("player") == 2, room_of(page)
            type_keys(page, [Keys.ARROW_UP])
            time.sleep(1.0)
            page.get("about:blank")  # the page leaves; the owner, alone, ends the game
        assert owner.wait(timeout=30) == 0, open(os.path.join(owner_dir, "err.txt")).read()
        web.wait_for("the room's recording", lambda: os.listdir(server.records), timeout=15)
        time.sleep(0.5)
        presses = recorded_presses(os.path.join(server.records, os.listdir(server.records)[0]))
        assert presses.get(17) == 1, "the page's turn after coming back was not player 2's: %s" % presses
    finally:
        if owner and owner.poll() is None:
            owner.kill()
        relay.close()
        server.stop()


def watching_and_the_owners_esc(args, work):
    """A page makes a room and a headless guest joins it as player 2; a
    second page watches it by its code with the Watch button. The owner
    page's Esc on the setup screen takes only that page out of the room:
    player 2 owns it, and the guest and the watcher stay."""
    server = Server(args.server, args.page, work)
    guest = None
    err_path = os.path.join(work, "guest.err")
    try:
        with web.browser() as owner, web.browser() as watcher:
            web.open_page(owner, server.url)
            owner.execute_script("zindrel.newRoom()")
            room = web.wait_for("the owner's room", lambda: (lambda r: r if r and r["owner"] == 1 else None)(
                room_of(owner)), timeout=15)
            guest = subprocess.Popen([args.headless, "--join", room["link"]], cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))
            web.wait_for("player 2", lambda: len((room_of(owner) or {}).get("peers", [])) == 2, timeout=15)
            web.open_page(watcher, server.url)
            watcher.find_element("id", "zindrel-room-input").send_keys(room["code"].lower())
            watcher.find_element("id", "zindrel-watch").click()
            watching = web.wait_for("the watcher in the room", lambda: room_of(watcher), timeout=15)
            assert watching["code"] == room["code"] and watching["player"] == 0, watching
            web.wait_for("the owner's page to count the watcher",
                         lambda: (room_of(owner) or {}).get("spectators") == 1, timeout=10)
            web.wait_for("the watcher told", lambda: "You are watching" in watcher.find_element(
                "id", "zindrel-room-who").text, timeout=5)

            type_keys(owner, [Keys.ESCAPE])
            try:
                web.wait_for("player 2 to own the room", lambda: (room_of(watcher) or {}).get("owner") == 2,
                             timeout=15)
            except AssertionError:
                raise AssertionError("%s\n%s" % (room_of(watcher), server.log()))
            web.wait_for("the owner page out of the room",
                         lambda: not owner.execute_script("return zindrel.status()")["running"]
                         or not room_of(owner), timeout=10)
            assert [p["player"] for p in room_of(watcher)["peers"]] == [2], room_of(watcher)
            assert guest.poll() is None, open(err_path).read()
            # The watcher leaves by Leave (the page's address loses the
            # room) and comes back by Watch, the room's link in the field.
            watcher.find_element("id", "zindrel-leave").click()
            web.wait_for("the watcher out of the room", lambda: room_of(watcher) is None, timeout=10)
            assert "room=" not in watcher.current_url, watcher.current_url
            assert watcher.find_element("id", "zindrel-room-input").get_attribute("value") == room["link"]
            watcher.find_element("id", "zindrel-watch").click()
            web.wait_for("the watcher back", lambda: (room_of(watcher) or {}).get("code") == room["code"], timeout=15)
        assert "owns the room now" in server.log() and "game has ended" not in open(err_path).read()
    finally:
        if guest and guest.poll() is None:
            guest.kill()
        server.stop()


NETWORK_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "network.md")


def documented_proxy(port, cert, key, server_url):
    """The nginx configuration for a TLS proxy that docs/network.md gives,
    with this test's port, certificate and server in place of its own."""
    with open(NETWORK_DOC) as f:
        blocks = [b for b in re.findall(r"```nginx\n(.*?)```", f.read(), re.S) if "ssl_certificate " in b]
    assert len(blocks) == 1, "docs/network.md has %d TLS proxy configurations" % len(blocks)
    config = blocks[0]
    for documented, here in (("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port),
                             ("listen [::]:443 ssl;", "listen [::1]:%d ssl;" % port),
                             ("/etc/ssl/certs/zindrel.pem", cert), ("/etc/ssl/private/zindrel.key", key),
                             ("http://127.0.0.1:29180;", server_url.rstrip("/") + ";")):
        assert config.count(documented) == 1, "the documented configuration has no %r" % documented
        config = config.replace(documented, here)
    return config


class TlsProxy:
    """nginx as this test's own process (its own configuration, logs and
    temporary files in a folder of its own) on a free port of 127.0.0.1 and
    ::1, with a self-signed certificate made now, in front of url."""

    def __init__(self, work, url):
        self.dir = os.path.join(work, "nginx")
        os.mkdir(self.dir)
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", self.cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = None
        for _ in range(5):  # a port found free may be taken before nginx binds it
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self.main_config(documented_proxy(self.port, self.cert, key, url)))
            self.err = os.path.join(self.dir, "stderr.txt")
            self.process = subprocess.Popen(
                ["/usr/sbin/nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"), "-c", conf],
                stdout=subprocess.DEVNULL, stderr=open(self.err, "w"))
            if web.wait_for("nginx to listen", lambda: self.process.poll() is not None or self.listening(),
                            timeout=10) and self.process.poll() is None:
                break
        assert self.process.poll() is None, "nginx did not start: " + open(self.err).read()
        self.url = "https://127.0.0.1:%d/" % self.port

    def main_config(self, server):
        d = self.dir
        temporary = "".join("%s_temp_path %s/%s;\n" % (kind, d, kind)
                            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # As root its workers would be nobody's, who cannot reach this folder.
        user = "user root root;\n" if os.geteuid() == 0 else ""
        return ("daemon off;\nworker_processes 1;\n%spid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 64; }\nhttp {\naccess_log %s/access.log;\n%s%s}\n"
                % (user, d, d, d, temporary, server))

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return f.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Display:
    """Xvfb on a free display of its own (it picks the number), with X's
    key repeat off; keys go to a window through the tests' xkeys (XTest)."""

    def __init__(self, work, xkeys):
        self.xkeys = xkeys
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.txt"), "w"))
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start: " + open(os.path.join(work, "xvfb.txt")).read()
        self.env = dict(os.environ, DISPLAY=":" + number)
        subprocess.run(["xset", "r", "off"], env=self.env, check=True)

    def window(self, name, timeout=10):
        """The id of the visible window whose name matches name."""
        found = subprocess.run(["timeout", str(timeout), "xdotool", "search", "--sync", "--onlyvisible", "--name",
                                name], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return (found.stdout.split() or [None])[0]

    def title(self, window):
        return subprocess.run(["xdotool", "getwindowname", window], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()

    def keys(self, window, *steps):
        """xkeys' steps (down/up/tap KEYCODE, sleep MS) with window focused."""
        subprocess.run([self.xkeys, "focus", window] + [str(s) for s in steps], env=self.env, check=True)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


# X key codes (evdev) of the window's keys.
X_ESC, X_UP = 9, 111


def behind_a_tls_proxy(args, work):
    """The server behind nginx with the documented configuration: the page
    loads over https and makes a room over wss; a zindrel-headless guest
    joins by the https invite link over wss, trusting the test's own
    certificate through ZINDREL_CA_FILE, and without it is refused. Then
    the window (zindrel, under Xvfb) joins by the same link the same way,
    as player 2: it steers its snake in the page's match, leaves by its Esc
    on the setup screen, and its run is the room's until it left."""
    server = Server(args.server, args.page, work, ["--behind-proxy"])
    proxy = None
    guest = None
    display = None
    window = None
    window_dir = os.path.join(work, "window")
    try:
        proxy = TlsProxy(work, server.url)
        with web.browser(["--ignore-certificate-errors"]) as page:
            web.open_page(page, proxy.url)
            page.execute_script("zindrel.newRoom()")
            room = web.wait_for("the page's room", lambda: (lambda r: r if r and r["owner"] == 1 else None)(
                room_of(page)), timeout=15)
            link = room["link"]
            assert link == proxy.url + "?room=" + room["code"], link
            env = dict(os.environ)
            env.pop("ZINDREL_CA_FILE", None)
            untrusted = subprocess.run([args.headless, "--join", link], cwd=work, env=env, timeout=30,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            assert untrusted.returncode == 5 and "cannot connect to room" in untrusted.stderr, untrusted.stderr
            env["ZINDREL_CA_FILE"] = proxy.cert
            err_path = os.path.join(work, "guest.err")
            guest = subprocess.Popen([args.headless, "--join", link], cwd=work, env=env,
                                     stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))
            web.wait_for("player 2 on the page", lambda: len((room_of(page) or {}).get("peers", [])) == 2,
                         timeout=15)
            guest.send_signal(signal.SIGTERM)
            assert guest.wait(timeout=15) == 0, open(err_path).read()
            err = open(err_path).read()
            assert "joined room %s at 127.0.0.1:%d as player 2" % (room["code"], proxy.port) in err, err
            assert "invite others with " + link in err, err
            web.wait_for("the guest gone", lambda: len((room_of(page) or {}).get("peers", [])) == 1, timeout=10)
            if args.window:
                # The window joins as the headless guest did: player 2.
                display = Display(work, args.xkeys)
                os.mkdir(window_dir)
                window_env = dict(display.env, ZINDREL_CA_FILE=proxy.cert, SDL_VIDEODRIVER="x11",
                                  SDL_RENDER_DRIVER="software", ZINDREL_TRACE_WAITS="trace.txt")
                window = subprocess.Popen([args.window, "--join", link, "--record", "run.zrp"], cwd=window_dir,
                                          env=window_env, stdout=subprocess.DEVNULL,
                                          stderr=open(os.path.join(window_dir, "err.txt"), "w"))
                shown = display.window("^Zindrel - room ")
                window_err = lambda: open(os.path.join(window_dir, "err.txt")).read()  # noqa: E731
                assert shown, "no window in the room: " + window_err()
                web.wait_for("the window as player 2", lambda: "player 2 here" in display.title(shown), timeout=15)
                assert "joined room %s at 127.0.0.1:%d as player 2" % (room["code"], proxy.port) in window_err(), \
                    window_err()
                # The page's 2 starts a match of two; the window's Up (its
                # own keys are player 1's) turns player 2's snake up.
                type_keys(page, ["2"])
                web.wait_for("the page's match", lambda: web.pixels(web.picture_bytes(page))[0] == (320, 200),
                             timeout=20, step=0.1)
                time.sleep(2.0)  # past the match's start delay
                display.keys(shown, "sleep", 100, "down", X_UP, "sleep", 300, "up", X_UP)
                time.sleep(1.0)
                hold(page, Keys.ESCAPE, 0.5)  # the owner ends the match
                time.sleep(1.5)
                display.keys(shown, "tap", X_ESC)  # the window leaves the room
                assert window.wait(timeout=15) == 0, window_err()
                # Its status strip named the room's owner (the room hosts).
                with open(os.path.join(window_dir, "trace.txt"), errors="replace") as f:
                    strip = [line.rstrip("\n") for line in f if line.startswith("N ")]
                assert any(re.match(r"N \d+ You: player 2  Owner: player 1(  .*)? / waiting for the owner to start",
                                    line) for line in strip), strip
                assert "left the room (Esc on the setup screen)" in window_err(), window_err()
                web.wait_for("the window gone", lambda: len((room_of(page) or {}).get("peers", [])) == 1,
                             timeout=10)
                # The page's Esc, alone in its room, ends the room's game.
                type_keys(page, [Keys.ESCAPE])
                web.wait_for("the page's run to end", lambda: not page.execute_script(
                    "return zindrel.status()")["running"], timeout=30)
        # Both rooms' WebSockets went through nginx as upgrades: the page's
        # new room, and the guest's and the window's joins.
        log = proxy.access_log()
        assert re.search(r'"GET /room/new HTTP/1\.1" 101 ', log), log
        joins = len(re.findall(r'"GET /room/%s HTTP/1\.1" 101 ' % room["code"], log))
        assert joins == (2 if args.window else 1), log
        if args.window:
            # The window's run, played back, is the room's until it left;
            # its Up went in as player 2's (W).
            web.wait_for("the room's recording", lambda: os.listdir(server.records), timeout=15)
            time.sleep(0.5)
            recording = os.path.join(server.records, os.listdir(server.records)[0])
            logs = []
            for name, path in (("room", recording), ("window", os.path.join(window_dir, "run.zrp"))):
                subprocess.run([args.headless, "--replay", path, "--state-log", name + ".log"], check=True,
                               cwd=work, stdout=subprocess.DEVNULL)
                logs.append(state_log(os.path.join(work, name + ".log")))
            room_log, window_log = logs
            assert len(window_log) > 100 and window_log[:-1] == room_log[:len(window_log) - 1], \
                "the window's run differs from the room's (%d and %d waits)" % (len(window_log), len(room_log))
            presses = recorded_presses(recording)
            assert presses.get(17) == 1, "the window did not turn player 2 up: %s" % presses
            assert presses.get(200) is None, presses
    finally:
        for process in (guest, window):
            if process and process.poll() is None:
                process.kill()
        if display:
            display.stop()
        if proxy:
            proxy.stop()
        server.stop()


CASES = {f.__name__: f for f in (pages_and_a_guest_play_one_room, a_phone_steers_in_a_room, a_pad_steers_in_a_room,
                                  a_page_comes_back_into_its_snake, watching_and_the_owners_esc, behind_a_tls_proxy)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--page", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--window", help="zindrel, for the cases that also join with the window")
    parser.add_argument("--xkeys", help="the tests' xkeys, with --window")
    args = parser.parse_args()
    args.page, args.server, args.headless = (os.path.abspath(p) for p in (args.page, args.server, args.headless))
    args.window, args.xkeys = (os.path.abspath(p) if p else None for p in (args.window, args.xkeys))
    if args.window and not args.xkeys:
        parser.error("--window needs --xkeys")
    with tempfile.TemporaryDirectory(prefix="zindrel-room-test-") as work:
        CASES[args.case](args, work)
    print("ok")


if __name__ == "__main__":
    main()
