"""The keys a recording (.zrp) presses, for the tests that read recordings
from a shell or a Python script (the format is in docs/headless.md).

usage: zrp_keys.py FILE   prints "KEY:COUNT" for each key pressed
"""

import sys


def recorded_presses(path):
    """How often a recording (.zrp) presses each key."""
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
    presses = {}
    while True:
        kind = varint()
        if kind == 0:
            return presses
        varint()  # wait_delta
        varint()  # ms_delta
        if kind in (1, 2, 3):
            key = varint()
            if kind == 1:
                presses[key] = presses.get(key, 0) + 1
        else:
            skip = varint()  # the name
            at[0] += skip
            varint()  # present
            skip = varint()  # the data
            at[0] += skip


if __name__ == "__main__":
    print(" ".join("%d:%d" % (k, v) for k, v in sorted(recorded_presses(sys.argv[1]).items())))
