"""The region layout for the scripts, read from the tests' one copy in region_layout.h."""

import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "region_layout.h")
_NUMBER = r"\s*(0x[0-9A-Fa-f]+|\d+)\s*"
_ENTRY = re.compile(r'\{\s*"(\w+)",' + _NUMBER + "," + _NUMBER + "," + _NUMBER + r"\}")


def regions():
    """[(tag, distance from the end, room, chunk)] in module-kind order; distance 0: partition 2."""
    with open(HEADER) as f:
        rows = [(t, int(d, 0), int(r, 0), int(c, 0)) for t, d, r, c in _ENTRY.findall(f.read())]
    if len(rows) != 8:
        raise RuntimeError(f"{HEADER}: expected 8 regions, read {len(rows)}")
    return rows
