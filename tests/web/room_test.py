"""Rooms in real Chromium pages: zindrel-server started here on 127.0.0.1
serving the built page, two pages and a zindrel-headless guest in one room
by its invite link. Every peer must agree with the room's own recording.

usage: room_test.py CASE --page DIR --server PROGRAM --headless PROGRAM
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import web_support as web  # noqa: E402
from zrp_keys import recorded_presses  # noqa: E402
from web_test import emulate_phone, touch  # noqa: E402


class Server:
    """zindrel-server on 127.0.0.1 at a free port, recording into a folder."""

    def __init__(self, program, page, work):
        self.work = work
        self.records = os.path.join(work, "rec")
        os.mkdir(self.records)
        self.err = open(os.path.join(work, "server.err"), "w")
        self.process = subprocess.Popen(
            [program, "--port", "0", "--bind", "127.0.0.1", "--web-dir", page, "--record-dir", self.records],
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

            # The second page opens the invite link: without the password
            # it is refused and says so; with it, it is player 2.
            web.open_page(second, link)
            try:
                web.wait_for("the refusal", lambda: "password is missing or wrong" in second.find_element(
                    "id", "zindrel-notice-text").text, timeout=15)
            except AssertionError:
                raise AssertionError("no refusal: %r %s %s" % (second.find_element("id", "zindrel-notice-text").text,
                                     second.execute_script("return zindrel.status()"), server.log()))
            second.find_element("id", "zindrel-room-password").send_keys("sesame")
            second.find_element("id", "zindrel-join").click()
            web.wait_for("player 2", lambda: (room_of(second) or {}).get("player") == 2, timeout=15)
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
            # The owner leaves; the room plays on, and player 2 owns it.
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
            # Player 2 ends the match (Esc held) and the game (Esc).
            hold(second, Keys.ESCAPE, 0.5)
            time.sleep(2.0)
            type_keys(second, [Keys.ESCAPE])
            status = web.wait_for("the second page's run to end", lambda: (lambda s: s if not s["running"] else None)(
                second.execute_script("return zindrel.status()")), timeout=30)
            assert status["exitStatus"] == 0, status
            page_hash = second.execute_script("return zindrel.stateHash()")
        assert guest.wait(timeout=30) == 0, open(os.path.join(guest_dir, "err.txt")).read()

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
        assert guest_log == room_log, "the guest's state log differs from the room's recording"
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


def a_phone_steers_in_a_room(args, work):
    """A phone-sized page (mobile emulation, real touch events) opens the
    invite link of a headless owner's room and steers player 2 with its
    d-pad; the room's recording holds the turn as player 2's key."""
    server = Server(args.server, args.page, work)
    owner_dir = os.path.join(work, "owner")
    os.mkdir(owner_dir)
    owner = None
    try:
        with open(os.path.join(owner_dir, "script.txt"), "w") as f:
            # The match starts once the phone has had time to join, however
            # busy the machine, and lasts long enough for its turn.
            f.write("8000 press 2\n8100 release 2\n22000 press Esc\n22300 release Esc\n"
                    "23800 press Esc\n23900 release Esc\n")
        owner = subprocess.Popen([args.headless, "--new-room", server.url, "--script", "script.txt"],
                                 cwd=owner_dir, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(owner_dir, "err.txt"), "w"))
        link = web.wait_for("the owner's invite link", lambda: (lambda m: m.group(1) if m else None)(
            re.search(r"invite others with (\S+)", open(os.path.join(owner_dir, "err.txt")).read())), timeout=10)
        with web.browser() as phone:
            emulate_phone(phone, 390, 844)
            web.open_page(phone, link)
            web.wait_for("player 2", lambda: (room_of(phone) or {}).get("player") == 2, timeout=15)
            web.wait_for("the owner's match", lambda: web.pixels(web.picture_bytes(phone))[0] == (320, 200),
                         timeout=20, step=0.1)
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
            # The d-pad's first touch steers, however short: down and up at
            # once, on its upper part.
            touch(phone, "#zindrel-dpad", 0, dy=-40)
            status = web.wait_for("the phone's run to end", lambda: (lambda s: s if not s["running"] else None)(
                phone.execute_script("return zindrel.status()")), timeout=30)
            assert status["exitStatus"] == 0, status
        assert owner.wait(timeout=30) == 0, open(os.path.join(owner_dir, "err.txt")).read()
        web.wait_for("the room's recording", lambda: os.listdir(server.records), timeout=15)
        time.sleep(0.5)
        presses = recorded_presses(os.path.join(server.records, os.listdir(server.records)[0]))
        assert presses.get(17) == 1, "the touch did not turn player 2 up: %s" % presses
    finally:
        if owner and owner.poll() is None:
            owner.kill()
        server.stop()


CASES = {f.__name__: f for f in (pages_and_a_guest_play_one_room, a_phone_steers_in_a_room)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--page", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()
    args.page, args.server, args.headless = (os.path.abspath(p) for p in (args.page, args.server, args.headless))
    with tempfile.TemporaryDirectory(prefix="zindrel-room-test-") as work:
        CASES[args.case](args, work)
    print("ok")


if __name__ == "__main__":
    main()
