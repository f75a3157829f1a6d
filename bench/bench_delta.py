#!/usr/bin/env python3
"""Deltas of rebuilt images: the matcher's bytes against xdelta3, zchunk and casync.

Started by `scripts/bench.sh --delta`, which builds bench/delta_sizes.cpp. Everything runs on
image files in one folder (bench/delta-images.sh makes them; never a block device):

  * old.img, a tree of real programs and libraries in a 256 MiB ext4 image (mkfs.ext4 -d),
    rebuilt.img, the tree after a 1 % upgrade made again by mkfs.ext4 -d, and inplace.img,
    the same upgrade written into a copy of old.img with debugfs;
  * for each pair (old to rebuilt, old to in place): the package `updpkg delta` makes (its
    blocks made from the device's bytes, flags 13/15, signed by the test key), its bytes, its
    signature block and frames; the matcher's output at the package's block sizes (frames, and 16 bytes for each source range or window), every block rebuilt
    byte for byte from it, and the in-place write order carried out on a copy of the old
    image; `xdelta3 -e -9 -s OLD NEW` and `xdelta3 -e -s OLD NEW`, and -9 with
    the whole image as xdelta3's source window (-B; its default is 64 MiB); zchunk's
    download (`zck`, then `zck_delta_size`) and casync's (the chunks of the new image's store
    that the old one lacks, plus the new index), each skipped with a line if not installed.

It prints the figures and writes its section of docs/performance.md (between its markers).
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys

BEGIN = "<!-- bench/bench_delta.py: figures from here -->"
END = "<!-- bench/bench_delta.py: end of its part -->"
PAIRS = (("rebuilt", "built again by mkfs.ext4 -d"), ("inplace", "written in place by debugfs"))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def matcher(tool, old, new, block):
    out = run([tool, old, new, "--block", str(block)]).stdout
    return json.loads(out)


def updpkg_delta(tool, key, imgs, work, pair):
    """The delta package of the pair: its bytes, signature block, frames, counts and time."""
    import time
    pkgs = {}
    for n in ("old", pair):
        pkgs[n] = os.path.join(work, n + ".pkg")
        if not os.path.exists(pkgs[n]):
            run([tool, "build", "-o", pkgs[n], "fs=" + os.path.join(imgs, n + ".img") + ":1"])
    out = os.path.join(work, "d-" + pair + ".pkg")
    t0 = time.monotonic()
    line = run([tool, "delta", "--from", pkgs["old"], pkgs[pair], "-o", out, "--key", key]).stdout
    took = time.monotonic() - t0
    with open(out, "rb") as f:
        head = f.read(40)
    block = int.from_bytes(head[36:40], "little")
    size = os.path.getsize(out)
    words = line.replace(",", "").split()

    def before(word):
        return int(words[words.index(word) - 1])

    return {"bytes": size, "block": block, "frames": size - 40 - block - 12,
            "left_out": before("left"), "from_device": before("made"), "seconds": took,
            "line": line.strip()}


def xdelta(old, new, options, work):
    if not shutil.which("xdelta3"):
        return None
    dst = os.path.join(work, "x.xd")
    run(["xdelta3", "-e", "-f"] + options + ["-s", old, new, dst])
    size = os.path.getsize(dst)
    os.remove(dst)
    return size


def zchunk(imgs, work, pair):
    if not (shutil.which("zck") and shutil.which("zck_delta_size")):
        return None, "zchunk not installed (Debian: zchunk)"
    for n in ("old", pair):
        z = os.path.join(work, n + ".zck")
        if not os.path.exists(z):
            run(["zck", "-o", z, os.path.join(imgs, n + ".img")])
    out = run(["zck_delta_size", os.path.join(work, "old.zck"),
               os.path.join(work, pair + ".zck")]).stdout
    # "Would download N of M bytes"
    words = out.split()
    return int(words[words.index("download") + 1]), None


def casync(imgs, work, pair):
    if not shutil.which("casync"):
        return None, "casync not installed (Debian: casync)"

    def make(n):
        store = os.path.join(work, n + ".castr")
        index = os.path.join(work, n + ".caibx")
        if not os.path.exists(index):
            run(["casync", "make", "--store=" + store, index, os.path.join(imgs, n + ".img")])
        chunks = {}
        for root, _, names in os.walk(store):
            for x in names:
                if x.endswith(".cacnk"):
                    chunks[x] = os.path.getsize(os.path.join(root, x))
        return chunks, os.path.getsize(index)

    old, _ = make("old")
    new, index = make(pair)
    return sum(v for k, v in new.items() if k not in old) + index, None


def kb(n):
    return "—" if n is None else f"{n / 1000:,.1f} kB"


def ratio(a, b):
    return "—" if a is None or b in (None, 0) else f"{a / b:.2f} x"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the delta_sizes program")
    ap.add_argument("--updpkg", help="the updpkg program (its delta's package bytes)")
    ap.add_argument("--key", help="the secret key updpkg delta signs with")
    ap.add_argument("--images", required=True, help="folder of old, rebuilt and inplace.img")
    ap.add_argument("--blocks", default="262144,65536")
    ap.add_argument("--out", help="docs/performance.md to write the section into")
    ap.add_argument("--json")
    ap.add_argument("--tree-line", default="", help="what delta-images.sh said of the tree")
    a = ap.parse_args()

    work = os.path.join(a.images, "work")
    os.makedirs(work, exist_ok=True)
    old = os.path.join(a.images, "old.img")
    blocks = [int(b) for b in a.blocks.split(",")]
    results = {}
    for pair, _ in PAIRS:
        new = os.path.join(a.images, pair + ".img")
        r = {"matcher": {}}
        if a.updpkg:
            log(f"bench_delta: updpkg delta, {pair}")
            r["updpkg"] = updpkg_delta(a.updpkg, a.key, a.images, work, pair)
        for b in blocks:
            log(f"bench_delta: matcher, {pair}, block {b}")
            r["matcher"][b] = matcher(a.tool, old, new, b)
        log(f"bench_delta: xdelta3, {pair}")
        r["xdelta3_9"] = xdelta(old, new, ["-9"], work)
        r["xdelta3"] = xdelta(old, new, [], work)
        # The source window of the whole image (the default is 64 MiB).
        r["xdelta3_9_whole"] = xdelta(old, new, ["-9", "-B", str(os.path.getsize(old))], work)
        log(f"bench_delta: zchunk and casync, {pair}")
        r["zchunk"], r["zchunk_skip"] = zchunk(a.images, work, pair)
        r["casync"], r["casync_skip"] = casync(a.images, work, pair)
        results[pair] = r

    lines = [BEGIN, ""]
    if a.tree_line:
        lines += [f"The images: {a.tree_line}", ""]
    lines += ["| | " + " | ".join(f"old → {p} ({d})" for p, d in PAIRS) + " |",
              "|---|" + "---|" * len(PAIRS)]

    def row(name, f):
        lines.append(f"| {name} | " + " | ".join(f(results[p]) for p, _ in PAIRS) + " |")

    if a.updpkg:
        row("`updpkg delta` (flags 13/15, level 19): package bytes", lambda r: kb(r["updpkg"]["bytes"]))
        row("… against `xdelta3 -e -9 -s`", lambda r: ratio(r["updpkg"]["bytes"], r["xdelta3_9"]))
        row("… against `xdelta3 -e -9 -B 256 MiB -s`",
            lambda r: ratio(r["updpkg"]["bytes"], r["xdelta3_9_whole"]))
        row("… of it: signature block / stored frames", lambda r: "{} / {}".format(
            kb(r["updpkg"]["block"]), kb(r["updpkg"]["frames"])))
        row("… blocks: made from the device's bytes / left out", lambda r: "{} / {}".format(
            r["updpkg"]["from_device"], r["updpkg"]["left_out"]))
        row("… time to make (one thread)", lambda r: f"{r['updpkg']['seconds']:.1f} s")
    for b in blocks:
        k = b // 1024
        row(f"matcher, {k} KiB blocks: total", lambda r: kb(r["matcher"][b]["total"]))
        row(f"… against `xdelta3 -e -9 -s`",
            lambda r: ratio(r["matcher"][b]["total"], r["xdelta3_9"]))
        row(f"… against `xdelta3 -e -9 -B 256 MiB -s`",
            lambda r: ratio(r["matcher"][b]["total"], r["xdelta3_9_whole"]))
        row(f"… of it, the ranges of blocks already in place",
            lambda r: "{} ({} blocks)".format(kb(r["matcher"][b]["held_bytes"]),
                                             r["matcher"][b]["held"]))
        row(f"… blocks: copies / prefix frames / plain frames", lambda r: "{} / {} / {}".format(
            r["matcher"][b]["copy_blocks"], r["matcher"][b]["prefix_blocks"],
            r["matcher"][b]["plain_blocks"]))
        row(f"… bytes: copies (16 a range) / prefix frames / plain frames",
            lambda r: "{} / {} / {}".format(kb(r["matcher"][b]["copy_bytes"]),
                                            kb(r["matcher"][b]["prefix_bytes"]),
                                            kb(r["matcher"][b]["plain_bytes"])))
        row(f"… most old bytes one block needs (its window)",
            lambda r: f"{r['matcher'][b]['max_window'] // 1024} KiB")
        row(f"… in place: blocks given up to cycles (extra bytes)", lambda r: "{} ({})".format(
            r["matcher"][b]["inplace_self_contained"], kb(r["matcher"][b]["inplace_extra_bytes"])))
        row(f"… in place, no block reading its own place (extra bytes)",
            lambda r: "{} ({})".format(r["matcher"][b]["inplace_strict_self_contained"],
                                       kb(r["matcher"][b]["inplace_strict_extra_bytes"])))
        row(f"… time to plan (level 19, one thread)", lambda r: f"{r['matcher'][b]['plan_s']:.1f} s")
        row(f"… in place sector by sector (the order rule): frames + 12 a range",
            lambda r: kb(r["matcher"][b]["sourced_frame_bytes"] +
                         12 * r["matcher"][b]["sourced_ranges"]))
        row(f"… … blocks with sources / held / given up to cycles", lambda r: "{} / {} / {}".format(
            r["matcher"][b]["sourced_blocks"], r["matcher"][b]["sourced_held"],
            r["matcher"][b]["sourced_given_up"]))
        row(f"… … old bytes the order rule clipped off the sources",
            lambda r: kb(r["matcher"][b]["sourced_clipped_bytes"]))
    row("`xdelta3 -e -9 -s`", lambda r: kb(r["xdelta3_9"]))
    row("`xdelta3 -e -s`", lambda r: kb(r["xdelta3"]))
    row("`xdelta3 -e -9 -B 256 MiB -s` (the whole image as its source window)",
        lambda r: kb(r["xdelta3_9_whole"]))
    row("zchunk (`zck`, `zck_delta_size`)", lambda r: kb(r["zchunk"]))
    row("casync (new chunks + index)", lambda r: kb(r["casync"]))
    for tool in ("zchunk", "casync"):
        skip = results[PAIRS[0][0]][tool + "_skip"]
        if skip:
            lines += ["", f"{tool}: skipped, {skip}."]
    lines += ["", f"Machine: {platform.machine()}, {platform.python_implementation()} "
              f"{platform.python_version()}, {os.cpu_count()} processors.", "", END]
    text = "\n".join(lines)
    print(text)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1, default=str)
    if a.out:
        with open(a.out) as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            doc = doc[: doc.index(BEGIN)] + text + doc[doc.index(END) + len(END):]
        else:
            doc = doc.rstrip("\n") + "\n\n## Deltas of rebuilt images\n\n" + text + "\n"
        with open(a.out, "w") as f:
            f.write(doc)


if __name__ == "__main__":
    main()
