#!/usr/bin/python3
"""How the web page does in headless Chromium:
  1. the tick period at 23, 14 and 5 ms: mean and p99 error of the time
     between the starts of two ticks (performance.now() at each wait, from
     zindrel.trace) against the tick delay, in a four-computer match played
     back from a headless recording, fast up to each stage, then TICK_SECONDS
     at its own speed;
  2. the page's weight (index.html, index.js, index.wasm), as served and
     gzipped;
  3. the time from navigation to the first picture on 127.0.0.1 (median of
     LOADS loads);
  4. CPU use of Chromium (all its processes, and the page's renderer alone)
     over CPU_SECONDS on the setup screen, and in a four-player match at the
     first stage (23 ms) and at the fastest (5 ms).

  5. the ticks per second at 5 ms while every core runs a busy loop
     (LOAD_SECONDS; the loops end by themselves);
  6. each drawing against an exact clock: whether it shows the tick that
     a clock laying the deadlines from the first would;
  7. seeking to the end of an hour-long playback of four computer players;
  8. bare pages that only draw a 320x200 picture at 23 and 5 ms ticks:
     what Chromium costs for the drawing alone, whatever the page does,
     drawn in animation frames and as the game's page draws now.
With --compare OTHER, another build of the page (e.g. one of today's
pacing) gets 1, 4, 5, 6 and 7 in the same run, one after the other.

usage: bench/web_bench.py [PAGE folder, default build-web] [zindrel-headless, default build/zindrel-headless]
                          [--compare OTHER_PAGE]
environment: TICK_SECONDS (10), CPU_SECONDS (10), LOADS (5), LOAD_SECONDS (8)
"""

import argparse
import base64
import gzip
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import web_support as web  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

TICK_SECONDS = float(os.environ.get("TICK_SECONDS", "10"))
CPU_SECONDS = float(os.environ.get("CPU_SECONDS", "10"))
LOADS = int(os.environ.get("LOADS", "5"))
LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "8"))
DELAYS = (23, 14, 5)
HZ = os.sysconf("SC_CLK_TCK")

# Four computer players, blocks and reverse on, for 15 minutes of play.
MATCH_SCRIPT = "".join("%d press %s\n%d release %s\n" % (t, k, t + 40, k) for t, k in (
    (200, "F1"), (350, "F2"), (500, "F3"), (650, "F4"), (800, "B"), (950, "R"), (1400, "4")))


def record_match(headless, folder):
    """A headless recording of the match, and the time at which each tick
    delay is first slept (from the state log: the ms between two waits)."""
    with open(os.path.join(folder, "script"), "w") as f:
        f.write(MATCH_SCRIPT)
    subprocess.run([headless, "--seed", "7", "--script", "script", "--max-ms", "900000", "--record", "match.zrp",
                    "--state-log", "log"], cwd=folder, capture_output=True, timeout=600)
    starts = {}
    previous = None
    with open(os.path.join(folder, "log")) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "end":
                break
            ms = int(fields[1])
            if previous is not None and ms - previous in DELAYS and ms - previous not in starts:
                starts[ms - previous] = previous
            previous = ms
    with open(os.path.join(folder, "match.zrp"), "rb") as f:
        return f.read(), starts


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def is_renderer(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"--type=renderer" in f.read()
    except OSError:
        return False


def cpu_use(driver, seconds):
    """CPU use of all Chromium processes and of the renderers, in % of a core."""
    processes = descendants(driver.service.process.pid)
    processes = [p for p in processes if p != driver.service.process.pid]
    before = {p: cpu_ticks(p) for p in processes}
    time.sleep(seconds)
    used = {p: cpu_ticks(p) - before[p] for p in processes}
    total = sum(used.values()) / HZ / seconds * 100
    renderer = sum(u for p, u in used.items() if is_renderer(p)) / HZ / seconds * 100
    return total, renderer


def period_errors(rows, delay):
    """Errors (ms) of the periods between consecutive sleeps of this delay."""
    errors = []
    for a, b in zip(rows, rows[1:]):
        if a[0] == delay and b[0] == delay:
            errors.append(b[1] - a[1] - delay)
    return errors


def p99(values):
    ordered = sorted(abs(v) for v in values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def play(driver, recording, fast_until):
    driver.execute_script(
        "zindrel.trace(true);"
        "zindrel.play(Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); }), true,"
        " arguments[1])", base64.b64encode(recording).decode(), fast_until)
    web.wait_for("the playback to reach its stage", lambda: driver.execute_script(
        "return zindrel.traceData().length > 0"), timeout=120)


def right_ticks(rows, draws):
    """Of the drawings made among the traced sleeps (one delay, at the
    recording's own speed): how many showed the tick that an exact clock
    would, the sleeps' deadlines laid from the first one's start. A drawing
    at time T shows the ticks whose sleeps had returned by T."""
    if len(rows) < 2:
        return 0, 0
    ideal, total = [], rows[0][1]
    for ms, _, _ in rows:
        total += ms
        ideal.append(total)
    returned = [r[2] for r in rows]
    right = count = 0
    i = j = 0
    for start, _ in draws:
        if start < rows[0][1] or start > rows[-1][2]:
            continue
        while i < len(returned) and returned[i] <= start:
            i += 1
        while j < len(ideal) and ideal[j] <= start:
            j += 1
        count += 1
        right += 1 if i == j else 0
    return right, count


def busy_load(cores, seconds):
    """cores busy loops of plain shell that end by themselves after seconds."""
    loop = "end=$(($(date +%%s) + %d)); while [ $(date +%%s) -lt $end ]; do :; done" % int(seconds + 1)
    return [subprocess.Popen(["sh", "-c", loop]) for _ in range(cores)]


def stop_load(processes):
    for p in processes:
        p.terminate()
    for p in processes:
        p.wait()


def pacing(driver, recording, starts, label):
    """Tick period, CPU and right ticks at each delay; ticks per second at
    5 ms with every core busy."""
    print("%s: tick period error against the delay (ms), %g s at each:" % (label, TICK_SECONDS))
    for delay in DELAYS:
        if delay not in starts:
            print("  %2d ms: not reached by the recording" % delay)
            continue
        play(driver, recording, starts[delay] + 1000)
        line = ""
        if delay in (23, 5):
            total, renderer = cpu_use(driver, CPU_SECONDS)
            line = "; CPU %.1f%% of a core (renderer %.1f%%)" % (total, renderer)
        time.sleep(max(0.0, TICK_SECONDS - (CPU_SECONDS if line else 0.0)))
        rows = [r for r in driver.execute_script("return zindrel.traceData()") if r[0] == delay]
        draws = driver.execute_script("return zindrel.drawData()")
        errors = period_errors(rows, delay)
        right, count = right_ticks(rows, draws)
        print("  %2d ms: %5d periods, mean %+.3f, p99 %.3f, max %.3f; %d of %d drawings the right tick%s" % (
            delay, len(errors), statistics.mean(errors), p99(errors), max(abs(e) for e in errors), right, count,
            line))
    if 5 in starts:
        cores = os.cpu_count() or 2
        play(driver, recording, starts[5] + 1000)
        time.sleep(1.0)
        load = busy_load(cores, LOAD_SECONDS)
        try:
            driver.execute_script("zindrel.trace(true)")
            time.sleep(LOAD_SECONDS)
            rows = [r for r in driver.execute_script("return zindrel.traceData()") if r[0] == 5]
        finally:
            stop_load(load)
        draws = driver.execute_script("return zindrel.drawData()")
        span = (rows[-1][2] - rows[0][1]) / 1000.0 if len(rows) > 1 else 1.0
        right, count = right_ticks(rows, draws)
        late = max(r[2] - (rows[0][1] + 5 * (k + 1)) for k, r in enumerate(rows)) if rows else 0.0
        print("  5 ms with %d busy loops: %.1f ticks/s (200 exact); the last tick %.1f ms behind the exact clock "
              "at worst; %d of %d drawings the right tick" % (cores, len(rows) / span, late, right, count))
    driver.execute_script("zindrel.stop()")


def seek_to_end(driver, headless, folder):
    """An hour of four computer players, played back in the page and sought
    to its end; and how long zindrel-headless takes to run it (the window's
    seek runs the recording the same way)."""
    with open(os.path.join(folder, "script"), "w") as f:
        f.write(MATCH_SCRIPT)
    subprocess.run([headless, "--seed", "7", "--script", "script", "--max-ms", "3600000", "--record", "hour.zrp"],
                   cwd=folder, capture_output=True, timeout=600)
    start = time.monotonic()
    subprocess.run([headless, "--replay", "hour.zrp"], cwd=folder, capture_output=True, timeout=600)
    native = time.monotonic() - start
    with open(os.path.join(folder, "hour.zrp"), "rb") as f:
        recording = f.read()
    runs = driver.execute_script("return zindrel.status().runs")
    driver.execute_script(
        "zindrel.play(Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); }), false)",
        base64.b64encode(recording).decode())
    web.wait_for("the playback", lambda: driver.execute_script(
        "return zindrel.status().runs > arguments[0] && zindrel.player().length > 0", runs), timeout=30)
    times = []
    for _ in range(3):
        driver.execute_script("zindrel.seek(zindrel.player().length)")
        times.append(web.wait_for("the seek to end", lambda: driver.execute_script(
            "var s = zindrel.status(); return !s.running && zindrel.player().seekMs >= 0 ? "
            "zindrel.player().seekMs : null"), timeout=60))
        driver.execute_script("zindrel.play(Uint8Array.from(atob(arguments[0]), function (c) {"
                              " return c.charCodeAt(0); }), false)", base64.b64encode(recording).decode())
        time.sleep(0.5)
        driver.execute_script("zindrel.seek(1000)")  # from a second in: a seek back from the end runs again
        time.sleep(0.5)
    print("seeking to the end of an hour of four computer players: page %s ms (3 seeks); zindrel-headless runs it "
          "in %.0f ms" % (", ".join("%.0f" % t for t in times), native * 1000))
    driver.execute_script("zindrel.stop()")


# Bare pages that draw a 320x200 picture in a 960x720 box, one pixel changing
# each tick of a timer: what Chromium itself costs for the drawing alone,
# whatever the game's page does. Both put the picture on a canvas of its own
# size, scaled to the box by the compositor (nearest-neighbour). The first
# draws in an animation frame in which the picture changed, the whole
# picture put; the second as the game's page draws now (a desynchronized
# context, drawn in the tick's own task at most once a display frame, only
# the changed pixels put).
BARE_PAGE = """<!doctype html><body style="margin:0;background:#000">
<canvas id=c width=320 height=200 style="width:960px;height:720px;image-rendering:pixelated"></canvas>
<script>
var c = document.getElementById("c").getContext("2d", {alpha: false}), img = new ImageData(320, 200), n = 0,
    tick = %d, asked = false;
(function step() {
  n++;
  if (!asked) {
    asked = true;
    requestAnimationFrame(function () { asked = false; img.data[(n * 4) %% 256000] = 255; c.putImageData(img, 0, 0); });
  }
  setTimeout(step, tick);
})();
</script>"""
BARE_PAGE_NOW = """<!doctype html><body style="margin:0;background:#000">
<canvas id=c width=320 height=200 style="width:960px;height:720px;image-rendering:pixelated"></canvas>
<script>
var c = document.getElementById("c").getContext("2d", {alpha: false, desynchronized: true}),
    img = new ImageData(320, 200), n = 0, tick = %d, drawn = -1e9, dirty = null;
for (var i = 3; i < img.data.length; i += 4) img.data[i] = 255;
(function step() {
  n++;
  var x = (n * 3) %% 320, y = (n >> 6) %% 200;
  img.data[(y * 320 + x) * 4] = n & 255;
  dirty = dirty ? [Math.min(dirty[0], x), Math.min(dirty[1], y), Math.max(dirty[2], x + 1), Math.max(dirty[3], y + 1)]
                : [x, y, x + 1, y + 1];
  var now = performance.now();
  if (now - drawn >= 15) {
    drawn = now;
    c.putImageData(img, 0, 0, dirty[0], dirty[1], dirty[2] - dirty[0], dirty[3] - dirty[1]);
    dirty = null;
  }
  setTimeout(step, tick);
})();
</script>"""


def bare_page(driver):
    for label, page in (("in animation frames", BARE_PAGE), ("as the page draws now", BARE_PAGE_NOW)):
        for tick in (23, 5):
            driver.get("data:text/html;base64," + base64.b64encode((page % tick).encode()).decode())
            time.sleep(1.0)
            total, renderer = cpu_use(driver, CPU_SECONDS)
            print("a bare page drawing 320x200 at %d ms ticks, %s: CPU %.1f%% of a core (renderer %.1f%%)" % (
                tick, label, total, renderer))


def load_times(driver, address):
    firsts = []
    for _ in range(LOADS):
        web.open_page(driver, address)
        firsts.append(driver.execute_script("return zindrel.status().firstPictureMs"))
    return "median %.1f ms (of %d loads: %s)" % (statistics.median(firsts), LOADS, ", ".join("%.0f" % v for v in firsts))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("page", nargs="?", default=os.path.join(ROOT, "build-web"))
    parser.add_argument("headless", nargs="?", default=os.path.join(ROOT, "build", "zindrel-headless"))
    parser.add_argument("--compare", help="another build of the page (today's pacing), measured in the same run")
    args = parser.parse_args()
    page = os.path.abspath(args.page)
    headless = os.path.abspath(args.headless)
    folder = tempfile.mkdtemp(prefix="zindrel-web-bench-")
    recording, starts = record_match(headless, folder)

    print("page weight (bytes):")
    raw_total = gzip_total = 0
    for name in ("index.html", "index.js", "index.wasm"):
        with open(os.path.join(page, name), "rb") as f:
            data = f.read()
        packed = len(gzip.compress(data, 9))
        raw_total += len(data)
        gzip_total += packed
        print("  %-11s %8d raw %8d gzip" % (name, len(data), packed))
    print("  %-11s %8d raw %8d gzip" % ("all", raw_total, gzip_total))

    with web.served(page) as address, web.browser() as driver:
        print("navigation to first picture: " + load_times(driver, address))

        time.sleep(3.0)  # the loads' own work done
        total, renderer = cpu_use(driver, CPU_SECONDS)
        print("CPU on the setup screen: %.2f%% of a core (renderer %.2f%%)" % (total, renderer))
        pacing(driver, recording, starts, "this page")
        seek_to_end(driver, headless, folder)
    if args.compare:
        with web.served(os.path.abspath(args.compare)) as address, web.browser() as driver:
            print("the page of --compare: navigation to first picture: " + load_times(driver, address))
            time.sleep(2.0)
            pacing(driver, recording, starts, "the page of --compare")
            print("the page of --compare: ", end="")
            seek_to_end(driver, headless, folder)
    with web.browser() as driver:
        bare_page(driver)


if __name__ == "__main__":
    main()
