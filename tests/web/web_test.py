#!/usr/bin/python3
"""The game in its web page, in headless Chromium, against zindrel-headless.

usage: web_test.py CASE --page DIR --headless PATH --replays DIR

Cases (one ctest test each):
  first_screen    the page loads; picture() is the headless runner's PNG of
                  the first setup screen, pixel for pixel; the browser's own
                  use of game keys is prevented, its shortcuts are not;
                  Alt+Enter and the button switch fullscreen, where the
                  picture stays a centred 4:3 box, and the help says that
                  Esc is locked; an unchanged screen is not drawn again
  keys_and_match  typed keys toggle options (the same screen as headless),
                  1 starts a match, the snake steers with the arrows, the
                  match is drawn at most once an animation frame, held
                  Esc ends it and the setup screen returns; the run, recorded
                  in the page, plays back in zindrel-headless to the same end
  focus_loss      a key held when the page loses the focus (window blur, a
                  hidden tab) is released: held Esc no longer ends the match
  rebinding       new keys survive a reload (the same screen as headless
                  with that key file); damaged stored keys count as a damaged
                  key file (the built-in keys); the help lists the keys as
                  bound, from a rebinding on
  gamepad         a pad (the browser's Gamepad interface, given a stand-in
                  pad) starts a match with Start, steers with its d-pad,
                  releases its Back (Esc) when unplugged, and ends the match
                  with Back held once plugged in again
  golden_replays  the recordings of tests/replays play in the page to the
                  same end (status and state hash) as in headless
  phone           mobile emulation with real touches: the layout fits 390x844
                  both ways; start, the d-pad's first tap (shorter than a
                  tick) steers, a held Esc ends the match; its recording
                  plays back in headless to the same end; the exit notice's
                  way back is in sight, and Start starts again
  hidden_tab      a page opened in a background tab is paused from the
                  start; a hidden tab stops the machine's clock; a recording
                  made across it holds only the time the clock ran, and
                  plays back in headless and in the page without the hidden
                  time, to the same end
  replay_player   pause, step, seek on and back, speeds and the end of a
                  playback, each on headless's state at that wait; where it
                  pauses, the canvas holds that state's screen, drawn change
                  by change, and a screenshot shows it; after the end the
                  player's controls are off
  page_faults     the site, file:// (and its title), a match at common
                  desktop sizes without scrolling, the questions (Record,
                  New room), the download's name, the file names in
                  messages, the size limit, refused fullscreen
"""

import argparse
import atexit
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as web  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zrp_keys  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

ARGS = None


# ---- The headless runner ---------------------------------------------------------

# Every folder the test makes lies in one that goes when the test ends.
TEMP_ROOT = tempfile.mkdtemp(prefix="zindrel-web-test-")
atexit.register(shutil.rmtree, TEMP_ROOT, True)


def headless_run(script, key_file=None, extra=()):
    """Runs zindrel-headless on script in a fresh folder (with key_file as
    zindrel.cfg); returns (folder, completed process)."""
    folder = tempfile.mkdtemp(dir=TEMP_ROOT)
    if key_file is not None:
        with open(os.path.join(folder, "zindrel.cfg"), "wb") as f:
            f.write(key_file)
    with open(os.path.join(folder, "script"), "w") as f:
        f.write(script)
    done = subprocess.run([ARGS.headless, "--seed", "1", "--script", "script", "--dump-dir", folder] + list(extra),
                          cwd=folder, capture_output=True, timeout=60)
    return folder, done


def headless_picture(script, name, key_file=None):
    """The RGB pixels of the dump NAME that script asks for."""
    folder, _ = headless_run(script, key_file)
    with open(os.path.join(folder, name + ".png"), "rb") as f:
        return web.pixels(f.read())


def key_script(keys, start=300, step=200):
    """A headless script that presses and releases each key name in turn,
    then dumps the screen as "after"."""
    lines = []
    t = start
    for key in keys:
        lines.append("%d press %s" % (t, key))
        lines.append("%d release %s" % (t + 40, key))
        t += step
    lines.append("%d dump after" % (t + 200))
    return "\n".join(lines) + "\n"


# ---- The page --------------------------------------------------------------------


def page_pixels(driver):
    return web.pixels(web.picture_bytes(driver))


def screen_size(driver):
    return page_pixels(driver)[0]


def assert_same_picture(page, headless, what):
    (page_size, page_rgb), (headless_size, headless_rgb) = page, headless
    assert page_size == headless_size, "%s: the page shows %s, headless %s" % (what, page_size, headless_size)
    if page_rgb != headless_rgb:
        differing = sum(1 for i in range(0, len(page_rgb), 3) if page_rgb[i:i + 3] != headless_rgb[i:i + 3])
        raise AssertionError("%s: %d pixels differ from the headless runner's" % (what, differing))


def assert_shown(driver, what):
    """The canvas holds the screen as it stands, and the page shows it: in a
    screenshot the middle of each pixel's place (every other row and column)
    is its colour (the box is larger than the screen: nearest-neighbour)."""
    size, screen = page_pixels(driver)
    url = driver.execute_script("return zindrel.shown()")
    shown_size, shown = web.pixels(base64.b64decode(url.split(",", 1)[1]))
    assert shown_size == size, "%s: a canvas of %s for a screen of %s" % (what, shown_size, size)
    differing = sum(1 for i in range(0, len(screen), 3) if shown[i:i + 3] != screen[i:i + 3])
    assert differing == 0, "%s: %d pixels of the canvas differ from the screen" % (what, differing)
    sw, sh = size
    left, top, width, height = driver.execute_script(
        "var r = document.getElementById('zindrel-screen').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height]")
    assert width >= sw and height >= sh, "%s: a box of %gx%g" % (what, width, height)
    (shot_w, _), shot = web.pixels(driver.get_screenshot_as_png())
    wrong = 0
    for y in range(0, sh, 2):
        for x in range(0, sw, 2):
            at = 3 * (shot_w * int(top + (y + 0.5) * height / sh) + int(left + (x + 0.5) * width / sw))
            wrong += shot[at:at + 3] != screen[3 * (y * sw + x):3 * (y * sw + x) + 3]
    assert wrong == 0, "%s: %d pixels of the screen are shown in other colours" % (what, wrong)


def type_keys(driver, keys, gap=0.15):
    """Presses and releases each selenium key in turn."""
    for key in keys:
        ActionChains(driver).key_down(key).pause(0.04).key_up(key).perform()
        time.sleep(gap)


def hold(driver, key, seconds):
    ActionChains(driver).key_down(key).pause(seconds).key_up(key).perform()


def wait_for_size(driver, size, what, timeout=15.0):
    web.wait_for(what, lambda: screen_size(driver) == size, timeout=timeout, step=0.05)


def wait_until_ended(driver, runs, timeout=120.0):
    """Waits until run number runs has ended; returns the page's status."""
    def ended():
        status = driver.execute_script("return zindrel.status()")
        return status if status["runs"] >= runs and not status["running"] else None
    return web.wait_for("run %d to end" % runs, ended, timeout=timeout, step=0.05)


def new_run(driver, how):
    """Starts a new run (how: "restart" or "record") and waits until it runs."""
    runs = driver.execute_script("return zindrel.status().runs")
    driver.execute_script("zindrel.%s()" % how)
    web.wait_for("run %d" % (runs + 1), lambda: driver.execute_script(
        "return zindrel.status().runs == arguments[0] && zindrel.status().running", runs + 1))
    time.sleep(0.3)


def start_match(driver, what):
    """Types 1 on the setup screen; returns once the arena is shown (the
    match's start delay still to run)."""
    driver.execute_script("zindrel.trace(true)")
    type_keys(driver, ["1"])
    wait_for_size(driver, GAME_SIZE, "the arena (%s)" % what)


def wait_for_ticks(driver, what):
    """Waits until the match ticks (a sleep of the first stage, 23 ms)."""
    web.wait_for("the match to tick (%s)" % what, lambda: driver.execute_script(
        "return zindrel.traceData().some(function (row) { return row[0] == 23; })"), timeout=10)


def rows_of_colour(driver, colour):
    """The rows of the arena (between the status rows) that hold a pixel of
    this colour."""
    (w, h), rgb = page_pixels(driver)
    wanted = bytes(colour)
    rows = set()
    for y in range(8, h - 16):
        line = rgb[3 * w * y:3 * w * (y + 1)]
        if wanted in [line[i:i + 3] for i in range(0, len(line), 3)]:
            rows.add(y)
    return rows


TEXT_SIZE = (640, 400)
GAME_SIZE = (320, 200)
RED = (255, 0, 0)  # player 1's snake


# ---- Cases -----------------------------------------------------------------------


def first_screen(driver, address):
    web.open_page(driver, address)
    expected = headless_picture("300 dump after\n", "after")
    assert_same_picture(page_pixels(driver), expected, "the first setup screen")
    # the state hash is the headless runner's own: the screen, not the page
    folder, _ = headless_run("300 dump after\n", extra=["--state-log", "log"])
    with open(os.path.join(folder, "log")) as f:
        last_wait = [line.split() for line in f if not line.startswith("end")][-1]
    assert driver.execute_script("return zindrel.stateHash()") == last_wait[2], "stateHash() differs from the state log"

    # the favicon: the icon's 16-pixel drawing, served beside the page
    corner, body = driver.execute_async_script(
        "var done = arguments[arguments.length - 1], img = new Image();"
        "img.onload = function () { var c = document.createElement('canvas'); c.width = c.height = 16;"
        "  var g = c.getContext('2d'); g.drawImage(img, 0, 0, 16, 16);"
        "  done([Array.from(g.getImageData(0, 0, 1, 1).data), Array.from(g.getImageData(2, 2, 1, 1).data)]); };"
        "img.onerror = function () { done([null, null]); };"
        "img.src = document.querySelector('link[rel=icon]').href;")
    assert corner is not None, "the page's favicon does not load"
    assert corner[3] == 0 and body == [255, 0, 0, 255], "the favicon is not the icon: %s %s" % (corner, body)

    driver.execute_script(
        "window.prevented = [];"
        "window.addEventListener('keydown', function (e) {"
        "  prevented.push([e.code, e.ctrlKey, e.defaultPrevented]); });")
    rows = [
        # name, keys held down in turn, the code of the last, prevented
        ("arrow (scrolls)", [Keys.ARROW_DOWN], "ArrowDown", True),
        ("Space (scrolls)", [Keys.SPACE], "Space", True),
        ("F1 (help)", [Keys.F1], "F1", True),
        ("Backspace (back)", [Keys.BACKSPACE], "Backspace", True),
        ("Alt (menu)", [Keys.ALT], "AltLeft", True),
        ("Ctrl+W (close tab)", [Keys.CONTROL, "w"], "KeyW", False),
        ("Ctrl+T (new tab)", [Keys.CONTROL, "t"], "KeyT", False),
        ("F12 (tools)", [Keys.F12], "F12", False),
        ("Tab (to the page's buttons on the setup screen)", [Keys.TAB], "Tab", False),
    ]
    for name, keys, code, expected in rows:
        driver.execute_script("prevented.length = 0")
        chain = ActionChains(driver)
        for key in keys:
            chain.key_down(key)
        for key in reversed(keys):
            chain.key_up(key)
        chain.perform()
        seen = [row for row in driver.execute_script("return prevented") if row[0] == code]
        assert seen, "%s: no keydown of %s reached the page" % (name, code)
        assert seen[0][2] == expected, "%s: default %s" % (name, "prevented" if seen[0][2] else "not prevented")
    # Tab reached a button of the page; Space presses it (fullscreen), Esc
    # gives the keys back to the game without quitting it
    assert driver.execute_script("return document.activeElement.tagName") == "BUTTON", "Tab did not reach a button"
    type_keys(driver, [Keys.SPACE])
    web.wait_for("fullscreen by Space on the focused button",
                 lambda: driver.execute_script("return !!document.fullscreenElement"), 5)
    driver.execute_script("document.exitFullscreen()")
    web.wait_for("fullscreen left", lambda: driver.execute_script("return !document.fullscreenElement"), 5)
    driver.execute_script("document.getElementById('zindrel-record').focus()")
    type_keys(driver, [Keys.ESCAPE])
    assert driver.execute_script("return document.activeElement.id") == "zindrel-screen", "Esc left the focus on a button"
    time.sleep(0.3)
    assert driver.execute_script("return zindrel.status().running"), "Esc on a page button quit the game"

    def alt_enter():
        ActionChains(driver).key_down(Keys.ALT).key_down(Keys.RETURN).key_up(Keys.RETURN).key_up(Keys.ALT).perform()

    fullscreen = "return document.fullscreenElement ? document.fullscreenElement.id : ''"
    for name, action, expected in (("Alt+Enter", alt_enter, "zindrel-stage"), ("Alt+Enter again", alt_enter, ""),
                                   ("the button", lambda: driver.find_element("id", "zindrel-fullscreen").click(),
                                    "zindrel-stage")):
        action()
        web.wait_for("fullscreen after %s" % name, lambda: driver.execute_script(fullscreen) == expected, 5)
        time.sleep(0.3)
        box = driver.execute_script(
            "var a = document.getElementById('zindrel-area'), c = document.getElementById('zindrel-screen');"
            "return [a.clientWidth, a.clientHeight, c.offsetLeft, c.offsetTop, c.offsetWidth, c.offsetHeight]")
        area_w, area_h, x, y, w, h = box
        assert abs(w * 3 - h * 4) <= 4 and (w >= area_w - 1 or h >= area_h - 1), "%s: not the largest 4:3 box: %s" % (
            name, box)
        assert abs(2 * x + w - area_w) <= 1 and abs(2 * y + h - area_h) <= 1, "%s: not centred: %s" % (name, box)
        if expected:
            assert driver.execute_script("return zindrel.status().keyboardLocked"), "%s: Esc not locked" % name
    # the help says what Esc does in fullscreen here
    note = driver.find_element("id", "zindrel-lock-note").get_attribute("textContent")
    assert "locks Esc for the game" in note, note

    frames = driver.execute_script(
        "var start = zindrel.drawData().length, frames = 0;"
        "return new Promise(function (done) {"
        "  (function frame() { if (++frames < 30) requestAnimationFrame(frame);"
        "                      else done([frames, zindrel.drawData().length - start]); })(); });")
    assert frames[1] == 0, "the unchanged setup screen was drawn %d times in %d frames" % (frames[1], frames[0])

    # the text screen stays sharp in the page: every pixel shown is a colour of the screen's own
    (_, screen_rgb) = page_pixels(driver)
    colours = {screen_rgb[i:i + 3] for i in range(0, len(screen_rgb), 3)}
    left, top, width, height = driver.execute_script(
        "var r = document.getElementById('zindrel-screen').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height]")
    shot = web.pixels(driver.get_screenshot_as_png())
    (shot_w, _), shot_rgb = shot
    lit = blends = 0
    for y in range(int(top) + 1, int(top + height) - 1):
        row = shot_rgb[3 * shot_w * y:3 * shot_w * (y + 1)]
        for x in range(int(left) + 1, int(left + width) - 1):
            pixel = row[3 * x:3 * x + 3]
            if pixel != b"\0\0\0":
                lit += 1
                blends += pixel not in colours
    assert lit > 1000 and blends == 0, "%d of %d lit pixels of the text screen are blends" % (blends, lit)


def keys_and_match(driver, address):
    web.open_page(driver, address)
    new_run(driver, "record")
    type_keys(driver, ["r", "b", Keys.F2])
    time.sleep(0.3)
    assert_same_picture(page_pixels(driver), headless_picture(key_script(["R", "B", "F2"]), "after"),
                        "the setup screen after R, B and F2")

    start_match(driver, "one player")
    wait_for_ticks(driver, "one player")
    time.sleep(0.3)  # some moves straight on
    before = rows_of_colour(driver, RED)
    assert len(before) == 1, "player 1's snake should lie on one row before it steers: %s" % sorted(before)
    hold(driver, Keys.ARROW_UP, 0.3)
    time.sleep(0.4)
    after = rows_of_colour(driver, RED)
    assert min(after) < min(before) - 3, "the snake did not go up: rows %s, then %s" % (sorted(before), sorted(after))

    frames = driver.execute_script(
        "var start = zindrel.drawData().length, frames = 0;"
        "return new Promise(function (done) {"
        "  (function frame() { if (++frames < 60) requestAnimationFrame(frame);"
        "                      else done([frames, zindrel.drawData().length - start]); })(); });")
    assert 0 < frames[1] <= frames[0], "the match was drawn %d times in %d animation frames" % (frames[1], frames[0])

    hold(driver, Keys.ESCAPE, 0.6)
    wait_for_size(driver, TEXT_SIZE, "the setup screen after the match", timeout=10)
    type_keys(driver, [Keys.ESCAPE])  # quit: the recording ends
    status = wait_until_ended(driver, 2)
    assert status["exitStatus"] == 0, status
    notice = driver.find_element("id", "zindrel-notice-text").text
    assert "We hope you've enjoyed the game." in notice, notice
    download = driver.find_element("id", "zindrel-download")
    assert download.is_displayed() and download.get_attribute("href").startswith("blob:"), "no download offered"
    replay_in_headless(driver, "the page's recording")

    # Enter on the exit notice starts again, on the first setup screen
    type_keys(driver, [Keys.RETURN])
    web.wait_for("a new run after Enter", lambda: driver.execute_script(
        "return zindrel.status().runs == 3 && zindrel.status().running"))
    time.sleep(0.3)
    assert not driver.find_element("id", "zindrel-notice").is_displayed(), "the exit notice stays up"
    assert_same_picture(page_pixels(driver), headless_picture("300 dump after\n", "after"),
                        "the setup screen after starting again")


def focus_loss(driver, address):
    web.open_page(driver, address)
    for way in ("window blur", "hidden tab"):
        new_run(driver, "restart")
        start_match(driver, way)
        ActionChains(driver).key_down(Keys.ESCAPE).perform()  # held, never released by the test
        web.wait_for("Esc held (%s)" % way, lambda: driver.execute_script("return zindrel.heldKeys()") == 1, 5)
        if way == "window blur":
            driver.execute_script("window.dispatchEvent(new FocusEvent('blur'))")
        else:
            game = driver.current_window_handle
            driver.switch_to.new_window("tab")
            web.wait_for("the game's tab to be hidden", lambda: driver.execute_script("return true"))
            time.sleep(0.3)
            driver.close()
            driver.switch_to.window(game)
        assert driver.execute_script("return zindrel.heldKeys()") == 0, "%s left Esc held" % way
        wait_for_ticks(driver, way)  # Esc still held would end the match at its first tick
        time.sleep(0.5)
        assert screen_size(driver) == GAME_SIZE, "the match ended: Esc stayed held after the %s" % way
        ActionChains(driver).key_up(Keys.ESCAPE).perform()


BUILT_IN_STEERING = ("player 1 steers with the arrows, player 2 with W A S D, player 3 with I J K L, "
                     "player 4 with the keypad's 8 4 5 6")
NEW_STEERING = BUILT_IN_STEERING.replace("the arrows", "T F G H")


def assert_help_lists(driver, steering, what):
    """The help's steering keys (up, left, down, right) read so."""
    shown = " ".join(driver.find_element("id", "zindrel-steer").get_attribute("textContent").split())
    assert shown == steering, "the help lists the keys %s as %r" % (what, shown)


def rebinding(driver, address):
    web.open_page(driver, address)
    assert_help_lists(driver, BUILT_IN_STEERING, "at first")
    # C, then player 1's up, left, right and down, then Esc saves the keys;
    # the help lists the new keys as they are bound
    type_keys(driver, ["c"], gap=0.7)
    type_keys(driver, ["1"], gap=0.7)
    type_keys(driver, ["t", "f", "h", "g"], gap=0.5)
    assert_help_lists(driver, NEW_STEERING, "once rebound")
    type_keys(driver, [Keys.ESCAPE], gap=0.7)
    stored = web.wait_for("the keys in storage", lambda: driver.execute_script(
        "return localStorage.getItem('zindrel.cfg')"), timeout=5)
    assert len(stored) == 36, "the stored key file should be 18 bytes: %r" % stored
    key_file = bytes.fromhex(stored)
    headless_file = os.path.join(headless_run(key_script(["C", "1", "T", "F", "H", "G", "Esc"],
                                                         step=600))[0], "zindrel.cfg")
    with open(headless_file, "rb") as f:
        assert f.read() == key_file, "the page saved other bytes than headless for the same keys"

    rows = [
        ("saved keys", stored, key_file),
        ("not hex", "zindrel!", None),
        ("hex but one byte short", stored[:-2], None),
        ("wrong checksum", stored[:-4] + "0000", None),
    ]
    for name, value, expected_file in rows:
        driver.execute_script("localStorage.setItem('zindrel.cfg', arguments[0])", value)
        web.open_page(driver, address)
        time.sleep(0.3)
        expected = headless_picture("300 dump after\n", "after", key_file=expected_file)
        assert_same_picture(page_pixels(driver), expected, "after a reload with %s" % name)
        assert_help_lists(driver, NEW_STEERING if expected_file else BUILT_IN_STEERING, "after a reload with " + name)

    # storage that refuses the keys is said, and the keys last for the page
    driver.execute_script("Storage.prototype.setItem = function () {"
                          " throw new DOMException('full', 'QuotaExceededError'); }")
    type_keys(driver, ["c"], gap=0.7)
    type_keys(driver, ["1"], gap=0.7)
    type_keys(driver, ["t", "f", "h", "g"], gap=0.5)
    type_keys(driver, [Keys.ESCAPE], gap=0.7)
    web.wait_for("the storage's refusal in the bar", lambda: "QuotaExceededError" in driver.find_element(
        "id", "zindrel-message").text, 5)


# A stand-in for a pad with the standard mapping: navigator.getGamepads
# returns it while it is plugged in.
FAKE_PAD = """
window.fakePad = {id: "Test pad (STANDARD GAMEPAD)", index: 0, connected: true, mapping: "standard",
                  timestamp: 1, axes: [0, 0, 0, 0], buttons: []};
for (var i = 0; i < 17; ++i) fakePad.buttons.push({pressed: false, touched: false, value: 0});
window.fakePadPlugged = true;
Object.defineProperty(navigator, "getGamepads", {configurable: true, value: function () {
  return fakePadPlugged ? [fakePad] : [null];
}});
window.fakePadButton = function (button, down) {
  fakePad.buttons[button] = {pressed: down, touched: down, value: down ? 1 : 0};
  fakePad.timestamp += 1;
};
window.fakePadPlug = function (plugged) {
  fakePadPlugged = plugged;
  fakePad.connected = plugged;
  var event = new Event(plugged ? "gamepadconnected" : "gamepaddisconnected");
  event.gamepad = fakePad;
  window.dispatchEvent(event);
};
fakePadPlug(true);
"""
START, BACK, DPAD_UP = 9, 8, 12


def pad_button(driver, button, down):
    driver.execute_script("fakePadButton(arguments[0], arguments[1])", button, down)


def tap_pad(driver, button, seconds=0.2):
    pad_button(driver, button, True)
    time.sleep(seconds)
    pad_button(driver, button, False)


def gamepad(driver, address):
    web.open_page(driver, address)
    driver.execute_script(FAKE_PAD)
    driver.execute_script("zindrel.trace(true)")
    tap_pad(driver, START)  # claims player 1, and starts a match for one
    wait_for_size(driver, GAME_SIZE, "the arena after Start")
    bar = driver.find_element("id", "zindrel-pads").text
    assert "player 1" in bar and "Test pad" in bar, "the bar says %r" % bar

    pad_button(driver, BACK, True)  # Esc held in the start delay...
    time.sleep(0.2)
    driver.execute_script("fakePadPlug(false)")  # ...goes up with the pad
    wait_for_ticks(driver, "pad unplugged")
    time.sleep(0.5)
    assert screen_size(driver) == GAME_SIZE, "the match ended: the unplugged pad's Back stayed held"
    pad_button(driver, BACK, False)

    driver.execute_script("fakePadPlug(true)")
    time.sleep(0.2)
    before = rows_of_colour(driver, RED)
    tap_pad(driver, DPAD_UP, 0.3)
    time.sleep(0.4)
    after = rows_of_colour(driver, RED)
    assert min(after) < min(before) - 3, "the pad plugged in again did not steer player 1: %s, then %s" % (
        sorted(before), sorted(after))
    tap_pad(driver, BACK, 0.6)
    wait_for_size(driver, TEXT_SIZE, "the setup screen after Back", timeout=10)


def play_bytes(driver, data, fast=True):
    driver.execute_script(
        "zindrel.play(Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); }), arguments[1])",
        base64.b64encode(data).decode(), fast)


def golden_replays(driver, address):
    web.open_page(driver, address)
    names = sorted(n[:-4] for n in os.listdir(ARGS.replays) if n.endswith(".zrp"))
    assert names, "no recordings in " + ARGS.replays
    for number, name in enumerate(names):
        path = os.path.join(ARGS.replays, name + ".zrp")
        with open(os.path.join(ARGS.replays, name + ".golden")) as f:
            end = [line.split() for line in f if line.startswith("end ")][0]
        if number == 0:
            # as a user does it: "as fast as possible" ticked, the file picked
            driver.find_element("id", "zindrel-fast").click()
            driver.find_element("id", "zindrel-pick").send_keys(path)
        else:
            with open(path, "rb") as f:
                play_bytes(driver, f.read())
        status = wait_until_ended(driver, number + 2)
        notice = driver.find_element("id", "zindrel-notice-text").text
        assert status["kind"] == "playback", status
        assert str(status["exitStatus"]) == end[1], "%s: status %s, headless %s (%s)" % (
            name, status["exitStatus"], end[1], notice)
        page_hash = driver.execute_script("return zindrel.stateHash()")
        assert page_hash == end[2], "%s: the page ends on %s, headless on %s" % (name, page_hash, end[2])

    # a damaged recording is refused with its reason, and the page can start again
    with open(os.path.join(ARGS.replays, names[0] + ".zrp"), "rb") as f:
        damaged = bytearray(f.read())
    damaged[len(damaged) // 2] ^= 0x55
    play_bytes(driver, bytes(damaged))
    status = wait_until_ended(driver, len(names) + 2)
    notice = driver.find_element("id", "zindrel-notice-text").text
    assert status["exitStatus"] == 2 and "zindrel: " in notice and "damaged" in notice, (status, notice)
    driver.find_element("id", "zindrel-again").click()
    web.wait_for("a new run after Start again", lambda: driver.execute_script(
        "return zindrel.status().runs == arguments[0] && zindrel.status().running", len(names) + 3))


# ---- Phones --------------------------------------------------------------------


def emulate_phone(driver, width, height):
    """Chromium's mobile emulation at width x height CSS pixels, with touch."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 3, "mobile": True,
        "screenOrientation": {"type": "portraitPrimary" if height > width else "landscapePrimary",
                              "angle": 0 if height > width else 90}})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})


def centre(driver, selector):
    return driver.execute_script(
        "var r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2]", selector)


def touch(driver, selector, seconds=0.15, dx=0.0, dy=0.0):
    """A real touch (Input.dispatchTouchEvent) on the element's centre,
    moved by dx, dy; held for seconds."""
    x, y = centre(driver, selector)
    point = [{"x": x + dx, "y": y + dy, "id": 1}]
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": point})
    time.sleep(seconds)
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})


def layout_fits(driver, what, portrait, whole=False):
    """No sideways scrolling, the picture within the width (the full width in
    portrait); whole: the picture, the d-pad and Esc all in the view."""
    sizes = driver.execute_script(
        "var d = document.documentElement, c = document.getElementById('zindrel-screen');"
        "return [d.scrollWidth, window.innerWidth, c.getBoundingClientRect().width,"
        "        c.getBoundingClientRect().right,"
        "        document.getElementById('zindrel-dpad').getBoundingClientRect().height]")
    scroll_w, inner_w, picture_w, picture_right, touch_h = sizes
    assert scroll_w <= inner_w, "%s: the page is %d px wide in a %d px view (sideways scrolling)" % (
        what, scroll_w, inner_w)
    assert picture_right <= inner_w + 0.5 and touch_h > 0, "%s: picture or controls off the view: %s" % (what, sizes)
    if portrait:
        assert abs(picture_w - inner_w) <= 1, "%s: the picture is %.0f px of %d" % (what, picture_w, inner_w)
    if whole:
        boxes = driver.execute_script(
            "return ['#zindrel-screen', '#zindrel-dpad', '[aria-label^=escape]'].map(function (s) {"
            "  var r = document.querySelector(s).getBoundingClientRect();"
            "  return [s, r.top, r.bottom, window.innerHeight]; })")
        for name, top, bottom, height in boxes:
            assert top >= -0.5 and bottom <= height + 0.5, "%s: %s is not wholly in the view (%.0f to %.0f of %d)" % (
                what, name, top, bottom, height)


def phone(driver, address):
    emulate_phone(driver, 390, 844)
    web.open_page(driver, address)
    labels = driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('#zindrel-dpad button'),"
        " function (b) { return b.getAttribute('aria-label'); })")
    assert labels == ["up", "right", "down", "left"], labels
    assert driver.find_element("id", "zindrel-touch").is_displayed(), "no touch controls on a phone"
    for width, height in ((390, 844), (844, 390)):
        emulate_phone(driver, width, height)
        time.sleep(0.4)
        layout_fits(driver, "%dx%d on the setup screen" % (width, height), height > width)

    # a recorded run, played by touch only: start, steer up, hold Esc
    emulate_phone(driver, 390, 844)
    new_run(driver, "record")
    driver.execute_script("zindrel.trace(true)")
    touch(driver, "[aria-label=start]")
    wait_for_size(driver, GAME_SIZE, "the arena after a touch on start")
    layout_fits(driver, "390x844 in a match", True, whole=True)
    emulate_phone(driver, 844, 390)
    time.sleep(0.4)
    layout_fits(driver, "844x390 in a match", False, whole=True)
    emulate_phone(driver, 390, 844)
    wait_for_ticks(driver, "touch")
    time.sleep(0.3)
    # the d-pad's first touch steers at once, however short: a tap quicker
    # than a tick (down and up with nothing between) on its upper part
    before = rows_of_colour(driver, RED)
    touch(driver, "#zindrel-dpad", 0, dy=-40)
    time.sleep(0.4)
    after = rows_of_colour(driver, RED)
    assert min(after) < min(before) - 3, "the d-pad's first tap did not steer player 1 up: %s, then %s" % (
        sorted(before), sorted(after))
    touch(driver, "[aria-label^=escape]", 0.7)
    wait_for_size(driver, TEXT_SIZE, "the setup screen after a held touch on Esc", timeout=10)
    driver.execute_script("zindrel.stop()")
    wait_until_ended(driver, 2)
    # the exit notice is longer than the picture: its way back stays in sight
    (area_top, area_bottom), (again_top, again_bottom) = driver.execute_script(
        "return ['zindrel-area', 'zindrel-again'].map(function (id) {"
        "  var r = document.getElementById(id).getBoundingClientRect(); return [r.top, r.bottom]; })")
    assert area_top <= again_top and again_bottom <= area_bottom + 0.5, \
        "Start again lies outside the notice's box (%.0f to %.0f of %.0f to %.0f)" % (
            again_top, again_bottom, area_top, area_bottom)
    replay_in_headless(driver, "the phone's recording")
    # ...and the touch keys' Start starts again too
    touch(driver, "[aria-label=start]")
    web.wait_for("a new run after Start on the exit notice", lambda: driver.execute_script(
        "return zindrel.status().runs == 3 && zindrel.status().running"), 5)

    # its playback on the phone: no touch controls, the player's bar right
    # under the picture (held sideways, both on the screen), Stop ends it
    play_bytes(driver, page_recording(driver)[1], fast=False)
    wait_for_size(driver, GAME_SIZE, "the arena in the phone's playback")
    assert not driver.find_element("id", "zindrel-touch").is_displayed(), "touch controls in a playback"
    boxes = "return ['#zindrel-screen', '#zindrel-player'].map(function (s) {" \
            "  var r = document.querySelector(s).getBoundingClientRect(); return [r.top, r.bottom]; })"
    (_, picture_bottom), (bar_top, _) = driver.execute_script(boxes)
    assert abs(bar_top - picture_bottom) < 2, "the player's bar is %.0f px below the picture" % (bar_top - picture_bottom)
    emulate_phone(driver, 844, 390)
    time.sleep(0.4)
    for top, bottom in driver.execute_script(boxes):
        assert top >= -0.5 and bottom <= 390.5, "held sideways, the picture or the player's bar is off the screen: %s" % (
            driver.execute_script(boxes))
    touch(driver, "[aria-label=stop]")
    wait_until_ended(driver, 4)
    assert driver.find_element("id", "zindrel-ended").is_displayed(), "Stop did not end the playback"


def page_recording(driver):
    """The page's last recording, as a file; returns (its path, its bytes)."""
    recording = base64.b64decode(driver.execute_script(
        "var b = zindrel.recording(), s = '';"
        "for (var i = 0; i < b.length; ++i) s += String.fromCharCode(b[i]);"
        "return btoa(s);"))
    path = os.path.join(tempfile.mkdtemp(dir=TEMP_ROOT), "page.zrp")
    with open(path, "wb") as f:
        f.write(recording)
    return path, recording


def replay_in_headless(driver, what):
    """The page's last recording plays back in zindrel-headless to the page's
    end; returns headless's state log as split lines."""
    page_hash = driver.execute_script("return zindrel.stateHash()")
    path, _ = page_recording(driver)
    folder = os.path.dirname(path)
    done = subprocess.run([ARGS.headless, "--replay", path, "--state-log", os.path.join(folder, "log")],
                          cwd=folder, capture_output=True, timeout=120)
    assert done.returncode == 0, "%s: headless playback: %d %s" % (what, done.returncode,
                                                                   done.stderr.decode(errors="replace"))
    with open(os.path.join(folder, "log")) as f:
        log = [line.split() for line in f if not line.startswith("#")]
    end = [fields for fields in log if fields[0] == "end"][0]
    assert end[2] == page_hash, "%s: headless ends on %s, the page on %s" % (what, end[2], page_hash)
    return log


# ---- A hidden tab ----------------------------------------------------------------


def hide_tab(driver, seconds):
    """Another tab over the game's for so many seconds; returns the game's
    [hidden, sleeps so far, time] rows of its hiding and its showing."""
    seen = len(driver.execute_script("return shown"))
    game = driver.current_window_handle
    driver.switch_to.new_window("tab")
    time.sleep(seconds)
    driver.close()
    driver.switch_to.window(game)
    rows = web.wait_for("the tab hidden and shown again", lambda: (lambda rows: rows[seen:seen + 2] if len(
        rows) >= seen + 2 else None)(driver.execute_script("return shown")), 5)
    assert rows[0][0] and not rows[1][0], rows
    assert rows[1][2] - rows[0][2] > 1500, "hidden for only %.0f ms" % (rows[1][2] - rows[0][2])
    return rows


def hidden_tab(driver, address):
    # Opened in a background tab (another tab over it from the start), the
    # page is paused before its first change of visibility: the program
    # waits in one wait, the clock of a run started there stands still.
    cover = driver.execute_cdp_cmd("Target.createTarget", {"url": "about:blank"})["targetId"]
    web.wait_for("the tab in the background", lambda: driver.execute_script("return document.hidden"), 5)
    web.open_page(driver, address)
    assert driver.execute_script("return document.hidden"), "the page's tab is not in the background"
    new_run(driver, "record")
    waits = "return zindrel.player().wait"
    held_at = driver.execute_script(waits)
    time.sleep(0.7)
    assert driver.execute_script(waits) == held_at, "the program went on in a tab opened in the background"
    assert driver.title == "Zindrel: setup, recording (paused)", driver.title
    driver.execute_script(
        "window.shown = []; window.pressed = [];"
        "document.addEventListener('visibilitychange', function () {"
        "  shown.push([document.hidden, zindrel.traceData().length, performance.now()]);"
        "  titles.push(document.title); });"  # after the page's own listener
        "window.titles = [];"
        "window.addEventListener('keydown', function (e) {"
        "  if (!e.repeat) pressed.push([e.code, performance.now()]); }, true);")
    driver.execute_cdp_cmd("Page.bringToFront", {})
    driver.execute_cdp_cmd("Target.closeTarget", {"targetId": cover})
    first_shown = web.wait_for("the tab shown", lambda: driver.execute_script("return shown[0]"), 5)
    assert not first_shown[0], first_shown
    type_keys(driver, ["r"])  # reverse on, on the setup screen...
    setup_hidden = hide_tab(driver, 2.0)
    type_keys(driver, ["r"])  # ...and off again after a hidden time
    start_match(driver, "hidden tab")
    wait_for_ticks(driver, "hidden tab")
    match_hidden = hide_tab(driver, 2.0)
    (_, ticks_hidden, hidden_at), (_, ticks_shown, shown_at) = match_hidden
    assert ticks_shown - ticks_hidden <= 1, "%d ticks passed in %.1f s of a hidden tab" % (
        ticks_shown - ticks_hidden, (shown_at - hidden_at) / 1000)
    count = "return zindrel.traceData().length"
    before = driver.execute_script(count)
    time.sleep(1.0)
    after = driver.execute_script(count) - before
    assert after >= 20, "only %d ticks in a second once the tab was shown again" % after
    assert screen_size(driver) == GAME_SIZE, "the match did not go on"
    titles = driver.execute_script("return titles")
    assert titles[-2:] == ["Zindrel: match, recording (paused)", "Zindrel: match, recording"], \
        "the tab's title while hidden and shown: %s" % titles

    # A recording across the hidden times holds only the time the machine's
    # clock ran: from the first R to the second, and from the 1 that starts
    # the match to the Esc that ends it, the page's time less the hidden
    # time; so do headless's waits (its log has the time at the start of
    # each wait: the one after a key's wait has passed the key's time).
    hold(driver, Keys.ESCAPE, 0.6)
    wait_for_size(driver, TEXT_SIZE, "the setup screen after the match", timeout=10)
    type_keys(driver, [Keys.ESCAPE])
    wait_until_ended(driver, 2)
    recorded_hash = driver.execute_script("return zindrel.stateHash()")
    pressed = driver.execute_script("return pressed")
    log = replay_in_headless(driver, "the recording across a hidden tab")
    headless_ms = {int(fields[0]): int(fields[1]) for fields in log if fields[0] != "end"}
    rows = zrp_keys.timeline(page_recording(driver)[0])
    end_ms = rows[-1][2]

    def presses(code, key):
        return [t for c, t in pressed if c == code], [r for r in rows if r[0] == zrp_keys.KEY_DOWN and r[3] == key]

    (r_times, r_rows), (one_times, one_rows), (esc_times, esc_rows) = (
        presses("KeyR", 19), presses("Digit1", 2), presses("Escape", 1))
    # the run's time began when its tab was first shown, not when it started hidden
    assert abs(r_rows[0][2] - (r_times[0] - first_shown[2])) < 200, \
        "the first R at %d ms of the recording, %.0f ms after the tab was first shown" % (
            r_rows[0][2], r_times[0] - first_shown[2])
    for what, (first_t, last_t), (first, last), hidden in (
            ("the setup screen", r_times[:2], r_rows[:2], setup_hidden),
            ("the match", (one_times[0], esc_times[0]), (one_rows[0], esc_rows[0]), match_hidden)):
        machine = last_t - first_t - (hidden[1][2] - hidden[0][2])
        for whose, span in (("the recording", last[2] - first[2]),
                            ("headless's playback", headless_ms[last[1] + 1] - headless_ms[first[1] + 1])):
            assert abs(span - machine) < 200, "%s, %s: %d ms, where the page ran %.0f ms less %.0f ms hidden" % (
                what, whose, span, last_t - first_t, hidden[1][2] - hidden[0][2])

    # played back in the page at its own speed: no hidden time waited out, the same end
    with open(page_recording(driver)[0], "rb") as f:
        started = time.monotonic()
        play_bytes(driver, f.read(), fast=False)
    status = wait_until_ended(driver, 3)
    took = (time.monotonic() - started) * 1000
    assert status["exitStatus"] == 0, status
    hidden_ms = sum(hidden[1][2] - hidden[0][2] for hidden in (setup_hidden, match_hidden))
    assert took < end_ms + hidden_ms / 2, "the playback took %.0f ms for a recording of %d ms (%.0f ms hidden)" % (
        took, end_ms, hidden_ms)
    assert driver.execute_script("return zindrel.stateHash()") == recorded_hash, \
        "the page's playback ends elsewhere than the recorded run"


# ---- The replay player -------------------------------------------------------------


def player_state(driver):
    return driver.execute_script("return zindrel.player()")


def log_hash_at(log, wait):
    """The state hash of the headless state log's line for this wait."""
    for fields in log:
        if fields[0] == str(wait):
            return fields[2]
    raise AssertionError("no wait %d in the headless state log" % wait)


def replay_player(driver, address):
    web.open_page(driver, address)
    path = os.path.join(ARGS.replays, "four_players.zrp")
    folder = tempfile.mkdtemp(dir=TEMP_ROOT)
    subprocess.run([ARGS.headless, "--replay", path, "--state-log", os.path.join(folder, "log")], cwd=folder,
                   capture_output=True, timeout=120)
    with open(os.path.join(folder, "log")) as f:
        log = [line.split() for line in f if not line.startswith("#")]
    with open(path, "rb") as f:
        play_bytes(driver, f.read(), fast=False)
    web.wait_for("the playback", lambda: player_state(driver)["playing"])
    assert driver.find_element("id", "zindrel-player").is_displayed(), "no player bar in a playback"
    driver.find_element("id", "zindrel-pause").click()
    length = player_state(driver)["length"]

    def seek(ms, what):
        driver.execute_script("zindrel.seek(arguments[0])", ms)
        state = web.wait_for(what, lambda: (lambda p: p if p["seekMs"] >= 0 and p["playing"] and
                                            p["position"] >= ms else None)(player_state(driver)), 30)
        time.sleep(0.3)
        state = player_state(driver)
        assert state["paused"], "%s: the player no longer pauses" % what
        page_hash = driver.execute_script("return zindrel.stateHash()")
        assert page_hash == log_hash_at(log, int(state["wait"])), "%s: the page is at another state than headless" \
            " at wait %d" % (what, state["wait"])
        assert_shown(driver, what)
        return state

    middle = seek(length / 2, "a seek to the middle")
    assert middle["position"] - length / 2 < 100, middle
    # in a playback's match Tab reaches the player's buttons; Esc gives the keys back
    assert screen_size(driver) == GAME_SIZE, "the middle of the recording is no match"
    type_keys(driver, [Keys.TAB])
    assert driver.execute_script("return document.activeElement.tagName") in ("BUTTON", "INPUT", "SELECT"), \
        "Tab did not reach the page's controls in a playback"
    type_keys(driver, [Keys.ESCAPE])
    assert driver.execute_script("return document.activeElement.id") == "zindrel-screen", "Esc left the focus there"
    assert player_state(driver)["playing"], "Esc on a page control stopped the playback"
    time.sleep(0.5)
    assert player_state(driver)["position"] == middle["position"], "the paused playback went on"
    driver.find_element("id", "zindrel-step").click()
    web.wait_for("a step", lambda: player_state(driver)["wait"] == middle["wait"] + 1, 5)
    time.sleep(0.2)
    assert driver.execute_script("return zindrel.stateHash()") == log_hash_at(log, middle["wait"] + 1), \
        "the step went elsewhere than headless's next wait"
    runs = driver.execute_script("return zindrel.status().runs")
    seek(length / 4, "a seek back")
    assert driver.execute_script("return zindrel.status().runs") == runs + 1, "a seek back runs the recording again"

    # speeds: the recording's time against the page's
    for speed, index, low, high in ((8, 5, 4.0, 9.0), (0.25, 0, 0.15, 0.3)):
        driver.execute_script("zindrel.speed(arguments[0]); zindrel.pause(false)", index)
        start, t0 = player_state(driver)["position"], time.monotonic()
        time.sleep(1.5)
        rate = (player_state(driver)["position"] - start) / ((time.monotonic() - t0) * 1000)
        assert low <= rate <= high, "at x%g the recording went at x%.2f" % (speed, rate)
    driver.execute_script("zindrel.speed(2)")

    # to the end: the last picture stays, with a word that the playback is over
    with open(os.path.join(ARGS.replays, "four_players.golden")) as f:
        end = [line.split() for line in f if line.startswith("end ")][0]
    type_keys(driver, [Keys.SPACE])  # the player's keys: Space pauses...
    web.wait_for("Space to pause", lambda: player_state(driver)["paused"], 5)
    time.sleep(0.2)
    assert_shown(driver, "a pause after playing at x8 and x0.25")  # drawn change by change
    type_keys(driver, [Keys.END])  # ...End runs to the end
    wait_until_ended(driver, runs + 1)
    assert driver.execute_script("return zindrel.stateHash()") == end[2], "the playback's end differs from headless"
    assert driver.find_element("id", "zindrel-ended").is_displayed(), "no word that the playback has ended"
    assert "playback has ended" in driver.find_element("id", "zindrel-ended").text
    assert not driver.find_element("id", "zindrel-notice").is_displayed(), "a notice hides the last picture"
    left, top, width, height = driver.execute_script(
        "var r = document.getElementById('zindrel-screen').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height]")
    (shot_w, _), shot = web.pixels(driver.get_screenshot_as_png())
    lit = sum(1 for y in range(int(top) + 1, int(top + height) - 40, 2) for x in range(int(left) + 1, int(left + width) - 1, 2)
              if shot[3 * (shot_w * y + x):3 * (shot_w * y + x) + 3] != b"\0\0\0")
    assert lit > 500, "the end of the playback shows a black picture (%d lit pixels)" % lit
    assert "ended" in driver.title, driver.title
    # the way back has the keys: Enter goes back to the game; the controls
    # of a playback under way are off
    assert driver.execute_script("return document.activeElement.id") == "zindrel-back", "no way back has the focus"
    live = driver.execute_script("return ['zindrel-pause', 'zindrel-step', 'zindrel-stop-playback', 'zindrel-seek']"
                                 ".filter(function (id) { return !document.getElementById(id).disabled; })")
    assert not live, "after the end of the playback %s still take a press" % live
    type_keys(driver, [Keys.RETURN])
    web.wait_for("the game after Enter", lambda: driver.execute_script(
        "return zindrel.status().running && zindrel.status().kind == 'play'"), 10)


# ---- The page's own faults ---------------------------------------------------------


def page_faults(driver, address):
    # the site is the page alone; served compressed to a browser that takes gzip
    names = sorted(os.listdir(ARGS.page))
    assert all(n.startswith("index.") or n == "README.txt" or n.startswith("favicon") for n in names), names
    import urllib.request
    for name in ("index.html", "index.js", "index.wasm"):
        req = urllib.request.Request(address.replace("index.html", name), headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(req, timeout=10) as answer:
            assert answer.headers.get("Content-Encoding") == "gzip", "%s not sent gzipped" % name
    for name in names:
        if not name.endswith(".gz"):
            with urllib.request.urlopen(address.replace("index.html", name), timeout=10) as answer:
                assert answer.status == 200, "%s: %d" % (name, answer.status)
    for name in ("index.html.gz", ".cmake/CMakeCache.txt", "", "nothing"):
        try:
            urllib.request.urlopen(address.replace("index.html", "") + name + ("/" if name == "" else ""),
                                   timeout=10).read()
            served = name != ""
        except urllib.error.HTTPError:
            served = False
        assert not served, "the server sends %r" % name

    # from a file the page says that it must be served
    driver.get("file://" + os.path.join(os.path.abspath(ARGS.page), "index.html"))
    time.sleep(0.5)
    assert "must be served" in driver.find_element("id", "zindrel-loading").text
    assert driver.title == "Zindrel: to be served", driver.title

    web.open_page(driver, address)
    assert not driver.find_element("id", "zindrel-loading").is_displayed(), "the loading notice stays"
    assert driver.title == "Zindrel: setup", driver.title
    assert driver.find_element("id", "zindrel-help").get_attribute("open") is not None, "no help before playing"
    assert "There is no winner" in driver.find_element("id", "zindrel-help").text, "the help names a winner"
    # Served without zindrel-server (as make web-serve serves it), New room
    # says what rooms need.
    runs = driver.execute_script("return zindrel.status().runs")
    driver.find_element("id", "zindrel-new-room").click()
    wait_until_ended(driver, runs + 1, 15)
    text = driver.find_element("id", "zindrel-notice-text").text
    assert "rooms need the page served by zindrel-server" in text, text
    driver.find_element("id", "zindrel-again").click()
    web.wait_for("the game again", lambda: driver.execute_script("return zindrel.status().running"), 10)
    start_match(driver, "faults")
    assert driver.title == "Zindrel: match", driver.title
    assert driver.find_element("id", "zindrel-help").get_attribute("open") is None, "the help stays in the way"
    # a match on a desktop screen of common sizes fills it without scrolling
    for width, height in ((1280, 800), (1366, 768), (1920, 1080)):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        sizes = driver.execute_async_script(
            "var done = arguments[0], d = document.documentElement;"  # once the page has been laid out again
            "requestAnimationFrame(function () { requestAnimationFrame(function () {"
            "  done([d.scrollWidth, d.scrollHeight]); }); });")
        assert sizes == [width, height], "a match at %dx%d: the page is %dx%d (it scrolls)" % (
            (width, height) + tuple(sizes))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # New room during a match asks first (dismissed, the match goes on)
    runs = driver.execute_script("return zindrel.status().runs")
    driver.find_element("id", "zindrel-new-room").click()
    alert = web.wait_for("the question", lambda: _alert(driver), 5)
    assert "ends the match" in alert.text, alert.text
    alert.dismiss()
    assert driver.execute_script("return zindrel.status().runs") == runs and screen_size(driver) == GAME_SIZE, \
        "a dismissed New room ended the match"
    # Record during a match asks first
    for answer in ("dismiss", "accept"):
        runs = driver.execute_script("return zindrel.status().runs")
        driver.find_element("id", "zindrel-record").click()
        alert = web.wait_for("the question", lambda: _alert(driver), 5)
        assert "ends the match" in alert.text, alert.text
        getattr(alert, answer)()
        status = "return zindrel.status()"
        if answer == "accept":
            # the match ends and the recorded run starts, however busy the machine
            web.wait_for("the recorded run after the match", lambda: driver.execute_script(status)["runs"] != runs, 10)
        else:
            time.sleep(0.4)
            now = driver.execute_script(status)
            assert now["runs"] == runs, "dismissed, yet the match ended: %s" % now
    # leaving the page while it records asks first (the browser's question on unloading)
    leaving = "var e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented"
    assert driver.execute_script(leaving), "leaving a recording page does not ask"
    type_keys(driver, [Keys.ESCAPE])  # quit the recorded run: its download is named by the date
    wait_until_ended(driver, runs + 1)
    assert not driver.execute_script(leaving), "leaving asks with no recording under way"
    name = driver.find_element("id", "zindrel-download").get_attribute("download")
    import re
    assert re.fullmatch(r"zindrel-\d{4}-\d\d-\d\d-\d{6}\.zrp", name or ""), name

    # a damaged file is named as picked; a file over the size limit is refused unread
    folder = tempfile.mkdtemp(dir=TEMP_ROOT)
    damaged = os.path.join(folder, "my broken run.zrp")
    with open(os.path.join(ARGS.replays, "one_player.zrp"), "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0x55
    with open(damaged, "wb") as f:
        f.write(data)
    driver.find_element("id", "zindrel-pick").send_keys(damaged)
    wait_until_ended(driver, runs + 2)
    text = driver.find_element("id", "zindrel-notice-text").text
    assert "my broken run.zrp" in text and "/tmp/" not in text, text
    huge = os.path.join(folder, "huge.zrp")
    with open(huge, "wb") as f:
        f.truncate((64 << 20) + 1)
    driver.find_element("id", "zindrel-pick").send_keys(huge)
    time.sleep(0.5)
    shown = driver.find_element("id", "zindrel-message").text
    assert "huge.zrp" in shown and "too large" in shown, shown
    assert driver.execute_script("return zindrel.status().runs") == runs + 2, "the huge file was played"

    # a recording that another run ends (a recording played meanwhile) is still offered
    runs = driver.execute_script("return zindrel.status().runs")
    new_run(driver, "record")
    type_keys(driver, ["r"])
    offered = driver.find_element("id", "zindrel-download").get_attribute("href")
    with open(os.path.join(ARGS.replays, "one_player.zrp"), "rb") as f:
        play_bytes(driver, f.read())
    wait_until_ended(driver, runs + 2)
    assert driver.find_element("id", "zindrel-download").get_attribute("href") != offered, \
        "the recording that the playback ended is not offered"
    assert zrp_keys.recorded_presses(page_recording(driver)[0]).get(19) == 1, "the offered recording lacks its R"

    # refused fullscreen is said
    driver.execute_script("Element.prototype.requestFullscreen = function () {"
                          " return Promise.reject(new TypeError('not allowed here')); }")
    driver.find_element("id", "zindrel-fullscreen").click()
    web.wait_for("the fullscreen refusal", lambda: "refused fullscreen" in driver.find_element(
        "id", "zindrel-message").text, 5)


def _alert(driver):
    try:
        alert = driver.switch_to.alert
        alert.text
        return alert
    except Exception:
        return None


CASES = {f.__name__: f for f in (first_screen, keys_and_match, focus_loss, rebinding, gamepad, golden_replays, phone,
                                 hidden_tab, replay_player, page_faults)}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--page", required=True)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--replays", required=True)
    ARGS = parser.parse_args()
    with web.served(ARGS.page) as address, web.browser() as driver:
        try:
            CASES[ARGS.case](driver, address)
        except AssertionError as failure:
            print("FAILED %s: %s" % (ARGS.case, failure), file=sys.stderr)
            for entry in driver.get_log("browser"):
                print("  browser: %s" % entry.get("message"), file=sys.stderr)
            return 1
    print("passed %s" % ARGS.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
