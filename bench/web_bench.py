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

usage: bench/web_bench.py [PAGE folder, default build-web] [zindrel-headless, default build/zindrel-headless]
environment: TICK_SECONDS (10), CPU_SECONDS (10), LOADS (5)
"""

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


def main():
    page = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-web"))
    headless = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "zindrel-headless"))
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
        firsts = []
        for _ in range(LOADS):
            web.open_page(driver, address)
            firsts.append(driver.execute_script("return zindrel.status().firstPictureMs"))
        print("navigation to first picture: median %.1f ms (of %d loads: %s)" % (
            statistics.median(firsts), LOADS, ", ".join("%.0f" % v for v in firsts)))

        time.sleep(3.0)  # the loads' own work done
        total, renderer = cpu_use(driver, CPU_SECONDS)
        print("CPU on the setup screen: %.2f%% of a core (renderer %.2f%%)" % (total, renderer))

        print("tick period error against the delay (ms), %g s at each:" % TICK_SECONDS)
        for delay in DELAYS:
            if delay not in starts:
                print("  %2d ms: not reached by the recording" % delay)
                continue
            play(driver, recording, starts[delay] + 1000)
            line = ""
            if delay in (23, 5):
                total, renderer = cpu_use(driver, CPU_SECONDS)
                line = "; CPU %.1f%% of a core (renderer %.1f%%) over %g s" % (total, renderer, CPU_SECONDS)
            time.sleep(max(0.0, TICK_SECONDS - (CPU_SECONDS if line else 0.0)))
            rows = driver.execute_script("return zindrel.traceData()")
            draws = [end - start for start, end in driver.execute_script("return zindrel.drawData()")]
            errors = period_errors(rows, delay)
            print("  %2d ms: %5d periods, mean %+.3f, p99 %.3f, max %.3f; %d drawings, mean %.2f ms%s" % (
                delay, len(errors), statistics.mean(errors), p99(errors), max(abs(e) for e in errors), len(draws),
                statistics.mean(draws) if draws else 0.0, line))
        driver.execute_script("zindrel.stop()")


if __name__ == "__main__":
    main()
