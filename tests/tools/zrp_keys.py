"""The keys a recording (.zrp) presses and when, for the tests that read
recordings from a shell or a Python script (the format is in
docs/headless.md).

usage: zrp_keys.py FILE   prints "KEY:COUNT" for each key pressed
"""

import sys

KEY_DOWN, KEY_UP, RAW_BYTE, FILE_READ, END = 1, 2, 3, 4, 0


def timeline(path):
    """Every record of a recording (.zrp) as (type, wait, ms, key), the end
    record (type 0) last; key is None for a file read and the end."""
    data = open(path, "rb").read()
    at = [4]

    def varint():
        value, shift = 0, 0
        while True:
            byte = data[at[0]]
            at[0] += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    assert data[:4] == b"ZRPL"
    for _ in range(4):  # version, seed, allocation limit, clock
        varint()
    rows = []
    wait = ms = 0
    while True:
        kind = varint()
        wait += varint()  # wait_delta
        ms += varint()  # ms_delta
        key = None
        if kind in (KEY_DOWN, KEY_UP, RAW_BYTE):
            key = varint()
        elif kind == FILE_READ:
            skip = varint()  # the name
            at[0] += skip
            varint()  # present
            skip = varint()  # the data
            at[0] += skip
        rows.append((kind, wait, ms, key))
        if kind == END:
            return rows


def recorded_presses(path):
    """How often a recording (.zrp) presses each key."""
    presses = {}
    for kind, _, _, key in timeline(path):
        if kind == KEY_DOWN:
            presses[key] = presses.get(key, 0) + 1
    return presses


if __name__ == "__main__":
    print(" ".join("%d:%d" % (k, v) for k, v in sorted(recorded_presses(sys.argv[1]).items())))
