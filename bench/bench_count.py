#!/usr/bin/env python3
"""The board's processor's work per image byte, counted: instructions under qemu-arm.

Started by `scripts/bench.sh --board-count`, which builds the host release programs with the
test key built in (build/bench-sig), the simulator build of the updater cross-built for 32-bit
ARM and linked statically with the same key (build/bench-arm, the board's processor's code
with the simulator's device underneath), and the counting plugin (bench/insn_count_plugin.c).
Everything happens in one temporary folder, removed at the end, on regular files only (the
image is made with `mkfs.ext4 -d` in a file; never a block device):

  * a tree of real files copied from this machine (as bench_stored.py picks them), put into a
    40 MiB ext4 image by `mkfs.ext4 -d`; image B is the same tree with 1 % of its files (seeded)
    rewritten in place, each with as many bytes of real programs as it had, put into an image
    by the same `mkfs.ext4 -d` (the same sizes and names give the same layout, so only those
    files' blocks differ, as a maker's build of a small fix gives);
  * the plain signed package of A, the compressed signed one (`--compress`) and the delta from
    A's package to B's (`updpkg delta`);
  * one update by each under `qemu-arm -plugin insn_count_plugin.so` on one host processor
    (so the program sees one processor, as the board has): the plain and the compressed
    package onto a region whose every chunk differs from A (all of it written), the delta onto
    a region holding A. Every guest instruction executed is counted and grouped by the symbol
    of the static program it lies in: BLAKE2b (libsodium's), zstd (the decompressor and its
    checksum), and the rest;
  * the bytes each run reads from the package file (the card), by strace over the host build
    of the same updater on the same one processor (the same reads: the lanes and the check
    size themselves from the processors the process may use), and the simulator's account of
    the memory's writes and reads;
  * the board's time estimated from those, each bound apart: the processor at 0.5 to 1
    instruction per nanosecond, the card at 20 MB/s, the memory's writes at 13 to 40 MB/s and
    its reads at 40 to 80 MB/s (assumed, as bench_stored.py).

The image's bytes repeat from run to run (the copies' times are set to one fixed time), and
so do the counts, to within half a percent: which thread checks a unit, and whether one is
checked again, depends a little on timing. The plugin's counters are plain adds, which is why
the run is held on one host processor.

It prints the figures and writes its section of docs/performance.md (between its markers).
"""

import argparse
import glob
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_diff as bd  # noqa: E402  (the device with its account, the region)
import bench_runs as br  # noqa: E402  (the runner, the machine line, the report's part)
import bench_stored as bs  # noqa: E402  (the tree of real files, the image, the changed copy)

MIB = br.MIB
CHUNK = br.FS_CHUNK
IMAGE = 40 * MIB
FS_BLOCK = 4096  # the file system's block (bench_stored.make_image)
BEGIN = "<!-- bench/bench_count.py: figures from here -->"
END = "<!-- bench/bench_count.py: end of its part -->"
GROUPS = (
    ("BLAKE2b", re.compile(r"blake2", re.I)),  # libsodium's and Crypto++'s
    ("zstd", re.compile(r"^(ZSTD|HUF_|FSE_|XXH|ZSTDv)|zstd", re.I)),
)
CASES = ("plain", "compressed", "delta")
LABELS = {"plain": "plain, signed", "compressed": "compressed, signed",
          "delta": "delta (1 % of files changed, in place)"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def change_files(tree, share, rng):
    """Rewrites `share` of the tree's regular files in place with bytes of real programs; the
    number changed. A file keeps its size and its blocks of zeros (which mkfs.ext4 -d leaves
    out as holes), and no other block becomes one: the image's layout stays."""
    paths = []
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(root, name)
            if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 0:
                paths.append(p)
    picked = rng.sample(paths, max(1, round(len(paths) * share)))
    programs = sorted(os.path.join("/usr/bin", n) for n in os.listdir("/usr/bin"))
    programs = [p for p in programs if os.path.isfile(p) and not os.path.islink(p)]
    for i, p in enumerate(picked):
        with open(p, "rb") as f:
            old = f.read()
        with open(programs[(i * 7919) % len(programs)], "rb") as f:
            body = f.read(len(old))
        body = (body * (len(old) // max(1, len(body)) + 1))[:len(old)]
        out = bytearray()
        for at in range(0, len(old), FS_BLOCK):
            was, new = old[at:at + FS_BLOCK], bytearray(body[at:at + FS_BLOCK])
            if not any(was):
                new = was
            elif not any(new):
                new[0] = 1
            out += new
        with open(p, "wb") as f:
            f.write(out)
        os.utime(p, (1767312000, 1767312000))  # the fix's build a day later
    return len(picked)


def fixed_times(tree):
    """Every file's and folder's times set to one time, so that the image repeats."""
    for root, dirs, names in os.walk(tree, topdown=False):
        for name in names + dirs:
            p = os.path.join(root, name)
            if not os.path.islink(p):
                os.utime(p, (1767225600, 1767225600))
    os.utime(tree, (1767225600, 1767225600))


def differing_chunks(a, b):
    n = 0
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(CHUNK), fb.read(CHUNK)
            if not x and not y:
                return n
            n += x != y


def symbols(program, out):
    """The program's sized symbols as the plugin reads them: ADDRESS SIZE NAME."""
    nm = subprocess.run(["arm-linux-gnueabihf-nm", "-S", "-n", "--defined-only", program],
                        capture_output=True, text=True, check=True).stdout
    with open(out, "w") as f:
        for line in nm.splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[2].lower() in "tw":
                f.write(f"{parts[0]} {parts[1]} {parts[3]}\n")


def counted_run(dev, args, syms, package):
    """One update under the counting plugin: {symbol: instructions} of the updater's process
    (the one that counted the most), and the run's output."""
    prefix = os.path.join(dev.work, "count")
    for old in glob.glob(prefix + ".*"):
        os.remove(old)
    plugin = f"{os.path.abspath(args.plugin)},syms={syms},out={prefix}"
    run = subprocess.run(["qemu-arm", "-plugin", plugin, args.arm_updater, "0", package],
                         env=dev.env(True), stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=3600)
    if "Signature good" not in run.stdout:
        raise br.BenchError(f"{package}: the ARM updater did not find the signature good "
                            f"(status {run.returncode}): {run.stdout[-400:]}{run.stderr[-400:]}")
    best = {}
    for path in glob.glob(prefix + ".*"):
        counts = {}
        with open(path) as f:
            for line in f:
                n, name = line.split(None, 1)
                counts[name.strip()] = int(n)
        if counts.get("*total", 0) > best.get("*total", 0):
            best = counts
    if not best:
        raise br.BenchError("the plugin wrote no counts")
    return best


def grouped(counts):
    out = {g: 0 for g, _ in GROUPS}
    out["rest"] = 0
    rest = {}
    for name, n in counts.items():
        if name.startswith("*") and name != "*other":
            continue
        for g, pattern in GROUPS:
            if pattern.search(name):
                out[g] += n
                break
        else:
            out["rest"] += n
            rest[name] = n
    top = sorted(rest.items(), key=lambda kv: -kv[1])[:8]
    names = subprocess.run(["c++filt"], input="\n".join(n for n, _ in top), capture_output=True,
                           text=True).stdout.splitlines()
    if len(names) == len(top):
        top = [(without_parameters(name), v) for name, (_, v) in zip(names, top)]
    return out, top


def without_parameters(name):
    """A demangled name less its parameter list (the last parenthesised part at its end)."""
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i] or name
    return name


def bench(args):
    work = tempfile.mkdtemp(prefix="bench-count-")
    res = {"machine": br.machine(), "image": IMAGE}
    bs.FS_SIZE = IMAGE  # the image and its changed copy at this size
    try:
        dev = bd.Device(args.build, work)
        updpkg = dev.updpkg
        key = args.key
        log("count: a tree of real files and its 40 MiB ext4 image")
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        files, tree_bytes = bs.make_tree(tree, args.tree_mib * MIB, largest=2 * MIB)
        fixed_times(tree)
        a = os.path.join(work, "a.img")
        free = bs.make_image(work, tree, a)
        res["tree"] = {"files": files, "bytes": tree_bytes, "free_share": free}
        res["changed_files"] = change_files(tree, 0.01, random.Random(32))
        b = os.path.join(work, "b.img")
        bs.make_image(work, tree, b)
        shutil.rmtree(tree)
        res["changed_blocks"] = differing_chunks(a, b)

        log("count: the packages")
        pk = {n: os.path.join(work, n + ".pkg") for n in ("plain", "compressed", "plain-b",
                                                            "delta")}
        dev.check([updpkg, "build", "-o", pk["plain"], "--sign", key + ".key", f"fs={a}:1"])
        dev.check([updpkg, "build", "-o", pk["compressed"], "--sign", key + ".key",
                   "--compress", f"fs={a}:1"])
        dev.check([updpkg, "build", "-o", pk["plain-b"], "--sign", key + ".key", f"fs={b}:2"])
        dev.check([updpkg, "delta", "--from", pk["plain"], pk["plain-b"], "-o", pk["delta"],
                   "--key", key + ".key"])
        res["sizes"] = {n: os.path.getsize(pk[n]) for n in CASES}
        os.unlink(a)
        os.unlink(b)

        syms = os.path.join(work, "updater.syms")
        symbols(args.arm_updater, syms)
        dev.create_device()
        dev.run_with(dev.updater, pk["plain"])  # lays out the table; partition 2 holds A
        p2_offset, _ = dev.partition2()
        a_data = (pk["plain"], br.data_offset(pk["plain"], "fs"))
        b_data = (pk["plain-b"], br.data_offset(pk["plain-b"], "fs"))
        region = bd.Region(dev, p2_offset)

        def at_start(case):
            region.restore(a_data, IMAGE)
            # The whole packages onto a region unlike A everywhere; the delta onto A.
            dev.prepare(p2_offset, IMAGE, CHUNK if case != "delta" else None)

        res["cases"] = {}
        for case in CASES:
            log(f"count: the {case} package under qemu-arm, counted")
            at_start(case)
            counts = counted_run(dev, args, syms, pk[case])
            want = b_data if case == "delta" else a_data
            if region.differing(want, IMAGE):
                raise br.BenchError(f"{case}: the region does not hold the package's image")
            groups, top = grouped(counts)
            at_start(case)
            dev.run_with(dev.updater, pk[case])
            account = dev.account()
            at_start(case)
            read = bs.package_reads(dev, dev.updater, pk[case])
            res["cases"][case] = {"total": counts["*total"], "groups": groups, "rest_top": top,
                                  "package_read": read,
                                  "account": account._asdict() if account else None}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res


def board_time(case, res):
    """{bound: (fast, slow) seconds}: each part alone, as the writer overlaps them."""
    c = res["cases"][case]
    acc = c["account"] or {"written": 0, "medium": 0}
    read = c["package_read"] or res["sizes"][case]
    return {
        "processor": (c["total"] / bs.INSTRUCTIONS_PER_S[0], c["total"] / bs.INSTRUCTIONS_PER_S[1]),
        "card": (read / bs.CARD_READ,) * 2,
        "memory": (acc["written"] / bs.MEMORY_WRITE[0] + acc["medium"] / bs.MEMORY_READ[0],
                   acc["written"] / bs.MEMORY_WRITE[1] + acc["medium"] / bs.MEMORY_READ[1]),
    }


def report(res):
    image = res["image"]
    t = res["tree"]
    m = res["machine"]
    lines = [BEGIN, "", "## The board's processor, counted", "",
             f"Made by `scripts/bench.sh --board-count` (`bench/bench_count.py`) on one processor "
             f"of {m['cpu']}, Linux {m['kernel']}, {m['date']}; not part of the test command. "
             f"A {image // MIB} MiB ext4 image made by `mkfs.ext4 -d` from {t['files']} real files "
             f"({t['bytes'] / MIB:.1f} MiB; {100 * (t['free_share'] or 0):.0f} % of its blocks "
             f"free), the delta to the image of the same tree with {res['changed_files']} of its "
             f"files rewritten in place ({res['changed_blocks']} of its 256 KiB blocks differ). One update each by the simulator build of the keyed updater "
             "cross-built for 32-bit ARM, under `qemu-arm` with the counting plugin on one host "
             "processor; the card's bytes by strace over the host build on one processor. The counts "
             "repeat to within half a percent; the groups are the symbols of BLAKE2b (Crypto++'s on "
             "ARM), of libzstd (with its checksum) and everything else, start-up included.", "",
             "| Package | Package bytes | Instructions per image byte | BLAKE2b | zstd | rest "
             "| Card bytes read / package |",
             "|---|---|---|---|---|---|---|"]
    for case in CASES:
        c = res["cases"][case]
        g = c["groups"]
        read = c["package_read"]
        ratio = f"{read / res['sizes'][case]:.2f}" if read else "n/a (no strace)"
        lines.append(f"| {LABELS[case]} | {bs.fmt(res['sizes'][case])} | "
                     f"{c['total'] / image:.1f} | {g['BLAKE2b'] / image:.1f} | "
                     f"{g['zstd'] / image:.1f} | {g['rest'] / image:.1f} | {ratio} |")
    lines += ["", "The board's time estimated from the counts, each part alone (the writer "
              "overlaps the card, the processor and the memory; the largest bounds the run):", "",
              "| Package | Processor (1 to 0.5 instructions/ns) | Card (20 MB/s) "
              "| Memory (writes 40 to 13 MB/s, reads 80 to 40 MB/s) | Bound |",
              "|---|---|---|---|---|"]
    for case in CASES:
        bt = board_time(case, res)
        bound = max(bt, key=lambda k: bt[k][1])
        cells = " | ".join(f"{bt[k][0]:.2f} to {bt[k][1]:.2f} s" if bt[k][0] != bt[k][1]
                           else f"{bt[k][0]:.2f} s" for k in ("processor", "card", "memory"))
        lines.append(f"| {LABELS[case]} | {cells} | {bound} |")
    lines += ["", "The largest of the rest, instructions per image byte:", ""]
    for case in CASES:
        top = ", ".join(f"`{n}` {v / image:.1f}" for n, v in res["cases"][case]["rest_top"][:5])
        lines.append(f"- {LABELS[case]}: {top}")
    lines += ["", END]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="host release build with the test key")
    ap.add_argument("--arm-updater", required=True, help="the ARM simulator build's updater")
    ap.add_argument("--plugin", required=True, help="insn_count_plugin.so")
    ap.add_argument("--key", required=True, help="the test key, without .key/.pub")
    ap.add_argument("--tree-mib", type=int, default=26)
    ap.add_argument("--cpu", type=int, help="the host processor to run on (default: the first "
                    "this process may use)")
    ap.add_argument("--out", help="the report to write its section into")
    ap.add_argument("--json")
    args = ap.parse_args()
    cpu = args.cpu if args.cpu is not None else min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})  # every program started from here sees one processor
    return br.run_and_report("count", bench, report, args, BEGIN, END)


if __name__ == "__main__":
    sys.exit(main())
