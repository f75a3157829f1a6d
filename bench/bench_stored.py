#!/usr/bin/env python3
"""Compressed and delta packages against the plain signed one, on a realistic file system.

Started by `scripts/bench.sh --stored`, which builds the release programs with the test key
built in (build/bench-sig, as bench/bench_signature.sh) and the ARM decompressor
(bench/bench_expand.cpp, cross-built statically as the board's program links libzstd and
libsodium). Everything happens in one temporary folder, removed at the end, on regular files
only (the image is made with `mkfs.ext4 -d` in a file; never a block device):

  * a tree of real files copied from this machine (Python's library, locales, character
    maps, Perl's library, the time zones, manual pages, then shared libraries, in that order,
    up to --tree-mib), put into a 400 MiB ext4 image (partition 2's whole room) by
    `mkfs.ext4 -d`, the rest of the image left free;
  * the plain signed package of it (`updpkg build --sign`), the compressed one (`--compress`,
    the default level), and a delta (`updpkg delta`) to image B: image A with 1 % of its
    256 KiB blocks (16, seeded) replaced by bytes of real programs from /usr/bin;
  * updates by the keyed updater on one simulated device, the honest path
    (UPDATER_SIM_MEDIUM=direct): the plain and the compressed package taking turns, every
    chunk of partition 2 unlike the image before each run (as bench_runs.py: so all of it
    is written), and the delta on a device that holds image A; for each the simulator's
    account (sim/io.log: written, read, of it medium reads) and, in one more run under
    strace, the bytes read from the package file (the update card);
  * the ARM build's cost per byte: instructions counted under qemu-arm (-singlestep -d
    nochain,exec: one trace line per guest instruction executed) for expanding a sample of
    the compressed package's blocks, and for BLAKE2b-256 over them, each from two runs of
    different round counts so that start-up and reading drop out;
  * the board's time estimated from those: the card read at 20 MB/s, the memory's writes at
    13 to 40 MB/s, its reads at 40 to 80 MB/s (assumed), and the instructions at 0.5 to 1
    per nanosecond (a 1 GHz core of the board's class; assumed).

It prints the figures and writes its section of docs/performance.md (between its markers).
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_diff as bd  # noqa: E402  (the device with its account, the region)
import bench_runs as br  # noqa: E402  (the runner, the machine line, the report's parts)

MIB = br.MIB
CHUNK = br.FS_CHUNK
FS_SIZE = 400 * MIB
BEGIN = "<!-- bench/bench_stored.py: figures from here -->"
END = "<!-- bench/bench_stored.py: end of its part -->"
CARD_READ = 20e6
MEMORY_WRITE = (40e6, 13e6)  # fast, slow
MEMORY_READ = (80e6, 40e6)
INSTRUCTIONS_PER_S = (1e9, 0.5e9)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def tree_sources():
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    py = sysconfig.get_paths()["stdlib"]
    return [py, "/usr/share/locale", "/usr/share/i18n", "/usr/share/perl", "/usr/share/zoneinfo",
            "/usr/share/man", "/usr/lib/" + multiarch]


def make_tree(dst, budget, largest=None):
    """Copies regular files (and links as links) of the sources, in sorted order, until the
    budget of file bytes is reached, leaving out files over `largest` bytes where given (one
    such file would overfill a small image); returns (files, bytes)."""
    files = total = 0
    for src in tree_sources():
        for root, dirs, names in os.walk(src):
            dirs.sort()
            for name in sorted(names):
                if total >= budget:
                    return files, total
                path = os.path.join(root, name)
                to = os.path.join(dst, os.path.relpath(path, "/"))
                try:
                    os.makedirs(os.path.dirname(to), exist_ok=True)
                    if os.path.islink(path):
                        os.symlink(os.readlink(path), to)
                        continue
                    if not os.path.isfile(path):
                        continue
                    if largest is not None and os.path.getsize(path) > largest:
                        continue
                    shutil.copyfile(path, to)
                except OSError:
                    continue
                files += 1
                total += os.path.getsize(to)
    return files, total


def make_image(work, tree, path):
    with open(path, "wb") as f:
        f.truncate(FS_SIZE)
    env = dict(os.environ, E2FSPROGS_FAKE_TIME="1767225600")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-L", "rootfs", "-U",
                    "8e5bd1f4-3c1a-4b7e-9d2f-5a6c7b8d9e01", "-E",
                    "root_owner=0:0,hash_seed=1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                    "-d", tree, path], check=True, env=env)
    out = subprocess.run(["dumpe2fs", "-h", path], capture_output=True, text=True).stdout
    free = re.search(r"Free blocks:\s+(\d+)", out)
    count = re.search(r"Block count:\s+(\d+)", out)
    return (int(free.group(1)) / int(count.group(1))) if free and count else None


def change_blocks(a, b, share, rng):
    """Image B: A with `share` of its chunks replaced by bytes of real programs."""
    shutil.copyfile(a, b)
    chunks = FS_SIZE // CHUNK
    picked = sorted(rng.sample(range(chunks), max(1, round(chunks * share))))
    programs = sorted(os.path.join("/usr/bin", n) for n in os.listdir("/usr/bin"))
    pool = b""
    for p in programs:
        if len(pool) >= len(picked) * CHUNK:
            break
        try:
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    pool += f.read(4 * MIB)
        except OSError:
            pass
    with open(b, "r+b") as f:
        for i, c in enumerate(picked):
            f.seek(c * CHUNK)
            f.write(pool[i * CHUNK:(i + 1) * CHUNK])
    return len(picked)


def package_reads(dev, updater, package, honest=True):
    """Bytes the run reads from the package file (its descriptors, every read call of every
    thread), by strace; None without strace. Each thread is traced into a file of its own
    (-ff), so no call is split over two lines, and the lines are merged by their time; a
    thread made with CLONE_FILES shares its maker's descriptors (the check's and the writer's
    lanes read the package by position)."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    out = os.path.join(dev.work, "pkg.trace")
    for old in os.listdir(dev.work):
        if old.startswith("pkg.trace"):
            os.remove(os.path.join(dev.work, old))
    subprocess.run([strace, "-f", "-ff", "-ttt", "-e",
                    "trace=openat,open,read,pread64,readv,preadv,close,clone,clone3,fork,vfork",
                    "-o", out, updater, "0", package], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dev.env(honest),
                   timeout=br.RUN_TIMEOUT)
    calls = []
    for entry in os.listdir(dev.work):
        if not entry.startswith("pkg.trace."):
            continue
        pid = int(entry.rsplit(".", 1)[1])
        with open(os.path.join(dev.work, entry)) as f:
            for line in f:
                m = re.match(r"(\d+\.\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
                if m:
                    calls.append((float(m.group(1)), pid, m.group(2), m.group(3),
                                  int(m.group(4))))
    calls.sort()
    name = os.path.basename(package)
    table = {}  # thread -> the thread whose descriptor table it uses
    fds = set()
    total = 0
    for _, pid, call, args, ret in calls:
        own = table.setdefault(pid, pid)
        if call in ("clone", "clone3", "fork", "vfork"):
            if ret > 0:
                table[ret] = own if "CLONE_FILES" in args else ret
            continue
        if call in ("openat", "open"):
            if name in args and ret >= 0:
                fds.add((own, ret))
            continue
        fd = args.split(",", 1)[0].strip()
        if not fd.isdigit():
            continue
        key = (own, int(fd))
        if call == "close":
            fds.discard(key)
        elif key in fds and ret > 0:
            total += ret
    return total


def arm_counts(expand, package, stride):
    """Instructions of the ARM build per byte expanded and per byte hashed, counted under
    qemu-arm, with the sample's sizes."""
    def count(*args, stride=stride):
        # The trace goes to standard error, one line per instruction, counted as it streams
        # (it is far too long to hold); the program's own line comes on standard output.
        p = subprocess.Popen(["qemu-arm", "-singlestep", "-d", "nochain,exec", "-D",
                              "/dev/stderr", expand, package, str(stride)] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        n = 0
        first = p.stderr.read(6)
        if first and not first.startswith(b"Trace"):
            raise br.BenchError("qemu-arm's trace is not one line per instruction")
        n += first.count(b"\n")
        while True:
            chunk = p.stderr.read(1 << 20)
            if not chunk:
                break
            n += chunk.count(b"\n")
        out = p.stdout.read().decode()
        if p.wait() != 0:
            raise br.BenchError(f"bench_expand under qemu-arm: status {p.returncode}")
        m = re.search(r"blocks (\d+) frame_bytes (\d+) expanded_bytes (\d+)", out)
        return n, tuple(map(int, m.groups()))

    one, sample = count("1")
    two, _ = count("2")
    # A digest costs the same whatever the bytes: a smaller sample does.
    hash_one, hashed = count("1", "--hash", stride=stride * 8)
    hash_two, _ = count("2", "--hash", stride=stride * 8)
    return {
        "sample_blocks": sample[0], "sample_frame_bytes": sample[1],
        "sample_expanded_bytes": sample[2], "hash_sample_bytes": hashed[2],
        "expand_per_byte": (two - one) / sample[2],
        "hash_per_byte": (hash_two - hash_one) / hashed[2],
    }


def stored_counts(updpkg, package):
    out = subprocess.run([updpkg, "list", "--json", package], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)["stored"]


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def bench(args):
    work = tempfile.mkdtemp(prefix="bench-stored-")
    res = {"machine": br.machine()}
    try:
        dev = bd.Device(args.build, work)
        updpkg = dev.updpkg
        key = args.key
        rng = random.Random(26)

        log("bench: a tree of real files and its ext4 image")
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        files, tree_bytes = make_tree(tree, args.tree_mib * MIB)
        a = os.path.join(work, "a.img")
        free = make_image(work, tree, a)
        shutil.rmtree(tree)
        res["tree"] = {"files": files, "bytes": tree_bytes, "free_share": free,
                       "sources": tree_sources()}
        b = os.path.join(work, "b.img")
        res["changed_blocks"] = change_blocks(a, b, 0.01, rng)

        log("bench: the packages")
        pk = {n: os.path.join(work, n + ".pkg") for n in ("plain", "compressed", "plain-b",
                                                            "delta")}
        t0 = time.perf_counter()
        dev.check([updpkg, "build", "-o", pk["plain"], "--sign", key + ".key", f"fs={a}:1"])
        t1 = time.perf_counter()
        dev.check([updpkg, "build", "-o", pk["compressed"], "--sign", key + ".key",
                   "--compress", f"fs={a}:1"])
        t2 = time.perf_counter()
        dev.check([updpkg, "build", "-o", pk["plain-b"], "--sign", key + ".key", f"fs={b}:2"])
        t3 = time.perf_counter()
        dev.check([updpkg, "delta", "--from", pk["plain"], pk["plain-b"], "-o", pk["delta"],
                   "--key", key + ".key"])
        t4 = time.perf_counter()
        res["make_secs"] = {"plain": t1 - t0, "compressed": t2 - t1, "delta": t4 - t3}
        res["sizes"] = {n: os.path.getsize(p) for n, p in pk.items()}
        res["stored"] = {n: stored_counts(updpkg, pk[n]) for n in ("compressed", "delta")}
        for p in (a, b):
            os.unlink(p)

        log("bench: the ARM build's cost per byte (qemu-arm, instructions counted)")
        res["arm"] = arm_counts(args.expand, pk["compressed"], args.stride)

        if not args.no_update:
            updates(args, dev, pk, res)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res


def updates(args, dev, pk, res):
    keyed = dev.updater
    dev.create_device()
    dev.run_with(keyed, pk["plain"])  # lays out the table; partition 2 then holds A
    p2_offset, p2_size = dev.partition2()
    if p2_size < FS_SIZE:
        raise br.BenchError(f"partition 2 holds only {p2_size} bytes")
    a_data = (pk["plain"], br.data_offset(pk["plain"], "fs"))
    region = bd.Region(dev, p2_offset)
    if region.differing(a_data, FS_SIZE):
        raise br.BenchError("the first run left other bytes on partition 2 than image A")

    sides = {n: {"secs": [], "accounts": []} for n in ("plain", "compressed")}
    log(f"bench: {args.runs} updates of the plain and the compressed package, taking turns")
    for i in range(args.runs):
        for n in (("plain", "compressed") if i % 2 == 0 else ("compressed", "plain")):
            region.restore(a_data, FS_SIZE)
            dev.prepare(p2_offset, FS_SIZE, CHUNK)
            run = dev.run_with(keyed, pk[n])
            if "Signature good" not in run.out:
                raise br.BenchError(f"{n}: the keyed updater did not find the signature good")
            sides[n]["secs"].append(run.secs)
            sides[n]["accounts"].append(dev.account()._asdict())
    for n in sides:
        region.restore(a_data, FS_SIZE)
        dev.prepare(p2_offset, FS_SIZE, CHUNK)
        sides[n]["package_read"] = package_reads(dev, keyed, pk[n])
    # The delta on a device at its base.
    sides["delta"] = {"secs": [], "accounts": []}
    sides["plain-b"] = {"secs": [], "accounts": []}
    log(f"bench: {args.runs} updates by the delta and by the plain package B, on image A")
    for i in range(args.runs):
        for n in (("delta", "plain-b") if i % 2 == 0 else ("plain-b", "delta")):
            region.restore(a_data, FS_SIZE)
            dev.prepare(p2_offset, FS_SIZE)
            run = dev.run_with(keyed, pk[n])
            if "Signature good" not in run.out:
                raise br.BenchError(f"{n}: the keyed updater did not find the signature good")
            sides[n]["secs"].append(run.secs)
            sides[n]["accounts"].append(dev.account()._asdict())
    for n in ("delta", "plain-b"):
        region.restore(a_data, FS_SIZE)
        dev.prepare(p2_offset, FS_SIZE)
        sides[n]["package_read"] = package_reads(dev, keyed, pk[n])
    b_data = (pk["plain-b"], br.data_offset(pk["plain-b"], "fs"))
    region.restore(a_data, FS_SIZE)
    dev.run_with(keyed, pk["delta"])
    res["delta_leaves_b"] = region.differing(b_data, FS_SIZE) == 0
    res["updates"] = sides


def board_time(reads, written, medium, expanded, hashed, arm):
    """(fast, slow) seconds: the card, the memory's writes and reads, the decompression and
    the digests, one after the other as the updater does them."""
    out = []
    for k in (0, 1):
        ips = INSTRUCTIONS_PER_S[k]
        out.append(reads / CARD_READ + written / MEMORY_WRITE[k] + medium / MEMORY_READ[k] +
                   expanded * arm["expand_per_byte"] / ips + hashed * arm["hash_per_byte"] / ips)
    return out


def fmt(n):
    return f"{n:,}".replace(",", " ")


def report(res):
    s = res["sizes"]
    st = res["stored"]
    t = res["tree"]
    arm = res["arm"]
    m = res["machine"]
    lines = [BEGIN, "", "## Compressed and delta packages", "",
             f"Made by `scripts/bench.sh --stored` (`bench/bench_stored.py`) on {m['cpu']}, "
             f"{m['nproc']} processors, {m['date']}; not part of the test command.", "",
             f"The image: {fmt(t['files'])} real files of this machine ({fmt(t['bytes'])} bytes: "
             "Python's library, locales, character maps, Perl's library, time zones, manual "
             "pages, shared libraries) in a 400 MiB ext4 file system made by `mkfs.ext4 -d`"
             + (f", {t['free_share'] * 100:.0f} % of its blocks free" if t["free_share"] else "")
             + f". Image B: the same with {res['changed_blocks']} of its 1600 256 KiB blocks "
             "(1 %, seeded) replaced by bytes of programs from /usr/bin.", ""]
    plain = s["plain"]
    ratio_c = s["compressed"] / plain
    ratio_d = s["delta"] / plain
    lines += ["| Package | Bytes | Of the plain one | Blocks: compressed / raw / left out | "
              "Made in |", "|---|---|---|---|---|",
              f"| plain, signed (`build --sign`) | {fmt(plain)} | 1 | - | "
              f"{res['make_secs']['plain']:.1f} s |"]
    for n, label in (("compressed", "compressed (`build --sign --compress`, level 3)"),
                     ("delta", "delta A to B (`delta --from A.pkg B.pkg`)")):
        c = st[n]
        lines.append(f"| {label} | {fmt(s[n])} | {s[n] / plain:.4f} | "
                     f"{c['compressed']['blocks']} / {c['raw']['blocks']} / "
                     f"{c['left_out']['blocks']} | {res['make_secs'][n]:.1f} s |")
    lines += [""]
    goals = [("compressed package at most 0.5 x the plain one", f"{ratio_c:.3f} x",
              ratio_c <= 0.5),
             ("delta for 1 % of the blocks changed at most 2 % of the plain package",
              f"{ratio_d * 100:.2f} %", ratio_d <= 0.02)]
    up = res.get("updates")
    if up:
        pm, cm = med(up["plain"]["secs"]), med(up["compressed"]["secs"])
        goals.insert(1, ("its update at most 1.1 x the plain update's time (this machine)",
                         f"{cm / pm:.2f} x ({cm:.2f} s against {pm:.2f} s, medians)",
                         cm / pm <= 1.1))
    lines += ["| Goal | Measured | Met |", "|---|---|---|"]
    for g, v, ok in goals:
        lines.append(f"| {g} | {v} | {'yes' if ok else '**no**'} |")
    lines += [""]
    lines += [f"The ARM build's cost, counted under `qemu-arm` (one trace line per guest "
              f"instruction, `-singlestep -d nochain,exec`; a sample of "
              f"{arm['sample_blocks']} of the compressed package's blocks, "
              f"{fmt(arm['sample_expanded_bytes'])} bytes expanded; two runs of different "
              "round counts, so that start-up and reading drop out): expanding "
              f"**{arm['expand_per_byte']:.2f} instructions per byte**, BLAKE2b-256 "
              f"**{arm['hash_per_byte']:.1f} instructions per byte** (libsodium's 32-bit "
              "build, Debian's armhf library as the board's program links it).", ""]
    if up:
        lines += ["Updates by the keyed updater (the test key built in), both packages signed, "
                  "on a simulated device, honest path; before each run of the plain and the "
                  "compressed package every chunk of partition 2 differs from the image, before "
                  "each run of the delta and of B the device holds A. Card: the bytes read from "
                  "the package file (strace, one more run); written and memory reads: "
                  "`sim/io.log`.", "",
                  "| Update | Time here (min / median / max) | Card read | Written | Memory read "
                  "| Board, estimated |", "|---|---|---|---|---|---|"]
        for n, label, pkg in (("plain", "plain A", "plain"),
                              ("compressed", "compressed A", "compressed"),
                              ("plain-b", "plain B on A", "plain-b"),
                              ("delta", "delta A to B on A", "delta")):
            u = up[n]
            acc = u["accounts"][len(u["accounts"]) // 2]
            reads = u["package_read"] or 0
            expanded = st[pkg]["compressed"]["image_bytes"] if pkg in st else 0
            # Hashed: the image bytes the check covers before the run (the stored blocks),
            # every byte written (checked before its write) and every memory byte read.
            checked = (st[pkg]["stored_bytes"] - st[pkg]["compressed"]["bytes"] +
                       st[pkg]["compressed"]["image_bytes"]) if pkg in st else FS_SIZE
            hashed = checked + acc["written"] + acc["medium"]
            fast, slow = board_time(reads, acc["written"], acc["medium"], expanded, hashed, arm)
            xs = u["secs"]
            lines.append(f"| {label} | {min(xs):.2f} / {med(xs):.2f} / {max(xs):.2f} s | "
                         f"{fmt(reads)} | {fmt(acc['written'])} | {fmt(acc['medium'])} | "
                         f"{fast:.0f} to {slow:.0f} s |")
        lines += ["", "The delta left the device holding image B byte for byte: "
                  + ("yes." if res.get("delta_leaves_b") else "**no**."), ""]
    lines += ["How the board's time is estimated: the steps one after the other, as the updater "
              "makes them (no overlap): the card's bytes at 20 MB/s; the memory's writes at 40 "
              "(fast) to 13 (slow) MB/s; its reads at 80 to 40 MB/s (assumed: a figure for the "
              "built-in memory's reads is not given); the instructions counted above at 1 to "
              "0.5 per nanosecond (assumed: a 1 GHz core of the board's class). Decompression: "
              "the compressed blocks' image bytes; digests: the image bytes the check before "
              "the run covers, every byte written and every memory byte read (an upper bound: "
              "not every read is hashed). The shell commands, the panel and the flushes are "
              "left out.", "", END]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--expand", required=True, help="the ARM build of bench_expand")
    ap.add_argument("--key", required=True, help="the test key, without .key/.pub")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tree-mib", type=int, default=208)
    ap.add_argument("--stride", type=int, default=100,
                    help="every STRIDE-th compressed block goes into the ARM sample")
    ap.add_argument("--no-update", action="store_true", help="the packages and the ARM cost only")
    ap.add_argument("--out", help="the report to write its section into")
    ap.add_argument("--json")
    args = ap.parse_args()
    return br.run_and_report("bench", bench, report, args, BEGIN, END)


if __name__ == "__main__":
    sys.exit(main())
