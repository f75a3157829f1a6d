#!/usr/bin/env python3
"""What an update costs when little of the image differs, timed side by side with a full rewrite.

Started by `scripts/bench.sh --diff`. Two updater builds can be given: the one under test
(--build, which also gives the tools) and a baseline (--baseline BUILD_DIR, the writer that
rewrites every chunk); each case then times them taking turns on the same device state. With
--baseline-only the baseline alone is timed (the figures before a new writer lands).

Cases, all on the honest path (UPDATER_SIM_MEDIUM=direct) of one simulated device (regular
files in a temporary folder, removed at the end; never a block device), the main file system
at partition 2's whole room (400 MiB, 1600 chunks of 256 KiB) of random bytes, the device
holding image A before every run:

  same      package A again: nothing differs
  1 %       A with 16 chunks of new bytes, scattered (seeded)
  10 %      A with 160 chunks of new bytes
  new       a whole new image
  retry     the whole new image cut off half-way (UPDATER_SIM_POWER_CUT at half the write
            calls of an uncut run of that build), then the same package again: the retry
            is what is timed and counted

For each: the simulator's account of the run (sim/io.log: bytes written, erase blocks, bytes
read and of them medium reads), the bytes of the chunks that differed before the run (the
region compared with the package), wall time and the peak resident memory (a run of its own
under bench_rss).

Then the raw regions' pace: whole 10 MiB recovery file systems (512-byte chunks; two
different images taking turns, so each run writes all of it) against bench_yardstick's same
work past the cache, both less their fixed cost (a one-byte image), and what the fixed cost
of a run is made of, from one run under `strace -f -ttt -T`.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_runs as br  # noqa: E402  (the runner, the layout and the report's machine line)

MIB = br.MIB
CHUNK = br.FS_CHUNK
FS_SIZE = 400 * MIB
RAW_SIZE = 10 * MIB
ACCOUNT = re.compile(r"run (\d+): written (\d+) bytes in (\d+) calls, erase blocks (\d+), "
                     r"read (\d+) bytes \(medium (\d+)\), flushes (\d+)")
BEGIN = "<!-- bench/bench_diff.py: figures from here -->"
END = "<!-- bench/bench_diff.py: end of its part -->"
TABLE_AND_VERSION = 1024  # the table's sector and the version block may be written too

Account = collections.namedtuple("Account", "run written calls blocks read medium flushes")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Device(br.Runner):
    """The simulated device, with runs of any updater build and extra variables."""

    def __init__(self, build, work):
        super().__init__(build, work)
        self.extra = {}
        self.io_log = os.path.join(self.root, "sim", "io.log")
        self.lines_before = 0

    def env(self, honest=False):
        env = super().env(honest)
        env.update(self.extra)
        return env

    def io_lines(self):
        try:
            with open(self.io_log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def account(self):
        """The line the last run added to sim/io.log, or None (an updater without the
        account adds none: the last line there is an earlier run's)."""
        lines = self.io_lines()
        if len(lines) <= self.lines_before:
            return None
        m = ACCOUNT.fullmatch(lines[-1])
        return Account(*map(int, m.groups())) if m else None

    def run_with(self, updater, package, extra=None, cut=False, sample_memory=False):
        """One honest run of `updater 0 package`; a cut run must end by its power cut."""
        self.extra = dict(extra or {})
        before = len(self.events())
        self.lines_before = len(self.io_lines())
        try:
            run = self.timed([updater, "0", package], honest=True, sample_memory=sample_memory)
        finally:
            self.extra = {}
        if cut:
            if "power cut " not in self.events()[before:]:
                raise br.BenchError(f"{updater}: the run was not cut ({self.extra})")
        elif "data not same" in run.out or run.status not in (0, 1):
            with open(os.path.join(self.work, "run.err")) as f:
                raise br.BenchError(f"{updater}: run failed (status {run.status}): "
                                    f"{f.read().strip()}")
        return run


class Region:
    """Partition 2 of the image against images held in packages, chunk by chunk."""

    def __init__(self, dev, offset):
        self.dev = dev
        self.offset = offset

    def _pairs(self, pkg, size):
        src, off = pkg
        with open(src, "rb") as p, open(self.dev.image, "rb") as d:
            for at in range(0, size, CHUNK):
                n = min(CHUNK, size - at)
                yield at, os.pread(p.fileno(), n, off + at), os.pread(d.fileno(), n,
                                                                      self.offset + at)

    def differing(self, pkg, size):
        """Bytes of the package's chunks that the region does not hold yet."""
        return sum(len(a) for _, a, b in self._pairs(pkg, size) if a != b)

    def restore(self, pkg, size):
        """Makes the region hold the package's image again (outside any timing)."""
        fd = os.open(self.dev.image, os.O_WRONLY)
        try:
            for at, a, b in self._pairs(pkg, size):
                if a != b:
                    os.pwrite(fd, a, self.offset + at)
        finally:
            os.close(fd)


def make_images(work, size, rng):
    """Image A and its variants, as files: (name, path, differing chunks)."""
    chunks = size // CHUNK
    a = os.path.join(work, "a.img")
    with open(a, "wb") as f:
        for _ in range(0, size, 8 * MIB):
            f.write(rng.randbytes(min(8 * MIB, size - f.tell())))
    out = [("same", a, 0)]
    for name, share in (("1 %", 0.01), ("10 %", 0.10)):
        path = os.path.join(work, f"a-{int(share * 100)}.img")
        shutil.copyfile(a, path)
        picked = rng.sample(range(chunks), max(1, round(chunks * share)))
        with open(path, "r+b") as f:
            for c in picked:
                f.seek(c * CHUNK)
                f.write(rng.randbytes(CHUNK))
        out.append((name, path, len(picked)))
    new = os.path.join(work, "new.img")
    with open(new, "wb") as f:
        for _ in range(0, size, 8 * MIB):
            f.write(rng.randbytes(min(8 * MIB, size - f.tell())))
    out.append(("new", new, chunks))
    return out


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def diff_cases(args, dev, builds, results):
    size = args.fs_size
    rng = random.Random(20)
    log(f"bench: images of {size // MIB} MiB and their packages")
    images = make_images(dev.work, size, rng)
    pkgs = {}
    for name, path, _ in images:
        p = path[:-4] + ".pkg"
        pkgs[name] = (p, dev.make_package(p, "fs", path, 1))
        os.unlink(path)
    a = pkgs["same"]

    # A first run lays out the partitions; then partition 2 holds A.
    first = next(iter(builds.values()))
    dev.run_with(first, a[0])
    p2_offset, p2_size = dev.partition2()
    if p2_size < size:
        raise br.BenchError(f"partition 2 holds only {p2_size} bytes")
    region = Region(dev, p2_offset)
    if region.differing(a, size):
        raise br.BenchError("the first run left other bytes on partition 2 than image A")

    # Where each build's write calls are half done, from an uncut run of the new image.
    half = {}
    for label, updater in builds.items():
        dev.run_with(updater, pkgs["new"][0])
        acc = dev.account()
        if acc is None:
            raise br.BenchError(f"{updater} keeps no account in sim/io.log (build it from a "
                                "tree with the simulator's account)")
        half[label] = max(1, acc.calls // 2)
        region.restore(a, size)

    cases = [("same", "same package again", pkgs["same"], False),
             ("1 %", "1 % of the chunks differ", pkgs["1 %"], False),
             ("10 %", "10 % of the chunks differ", pkgs["10 %"], False),
             ("new", "a whole new image", pkgs["new"], False),
             ("retry", "retry after a power cut half-way (new image)", pkgs["new"], True)]
    if args.cases:
        cases = [c for c in cases if c[0] in args.cases]
    results["fs_size"] = size
    results["half"] = half
    results["cases"] = []
    for key, label, pkg, retry in cases:
        log(f"bench: {label}, {args.runs} runs of each of {len(builds)} build(s)")
        sides = {b: {"secs": [], "accounts": [], "differing": []} for b in builds}

        def before(build):
            region.restore(a, size)
            if retry:
                dev.run_with(builds[build], pkg[0],
                             {"UPDATER_SIM_POWER_CUT": str(half[build])}, cut=True)
            sides[build]["differing"].append(region.differing(pkg, size))
            dev.prepare(p2_offset, size)

        order = list(builds)
        for i in range(args.runs):
            for k in range(len(order)):
                b = order[(i + k) % len(order)]
                before(b)
                run = dev.run_with(builds[b], pkg[0])
                sides[b]["secs"].append(run.secs)
                sides[b]["accounts"].append(dev.account()._asdict())
        for b in builds:
            before(b)
            mem = dev.run_with(builds[b], pkg[0], sample_memory=True)
            sides[b]["hwm_kib"] = mem.hwm_kib
            sides[b]["maxrss_kib"] = mem.maxrss_kib
        results["cases"].append({"key": key, "label": label, "sides": sides})
    region.restore(a, size)
    for p, _ in pkgs.values():
        os.unlink(p)


def raw_pace(args, dev, builds, results):
    """Whole 10 MiB recovery file systems against the same work past the cache."""
    work = dev.work
    offset = dev.sectors * br.SECTOR - br.RCFS_DISTANCE
    rng = random.Random(6)
    pkgs = []
    for v in (1, 2, 3):  # the third is the yardstick's, so no run finds its bytes there
        img = os.path.join(work, f"raw-{v}.img")
        with open(img, "wb") as f:
            f.write(rng.randbytes(RAW_SIZE))
        p = os.path.join(work, f"raw-{v}.pkg")
        pkgs.append((p, dev.make_package(p, "rcfs", img, v)))
        os.unlink(img)
    tiny_img = os.path.join(work, "tiny.img")
    with open(tiny_img, "wb") as f:
        f.write(b"\x5a")
    tiny = []
    for v in (4, 5):
        p = os.path.join(work, f"tiny-{v}.pkg")
        tiny.append((p, dev.make_package(p, "rcfs", tiny_img, v)))

    def yard(size, pkg):
        return dev.run_yardstick(br.RAW_CHUNK, pkg[0], pkg[1], size, offset, "direct",
                                 br.VERIFY_PIECE)

    log(f"bench: raw region pace, {args.short_runs} runs of each side")
    # The region's version decides whether it is written, and a writer may skip what the
    # region holds: whole images and one-byte ones each take turns across the builds, each
    # with versions of their own, so every run has a version and bytes the region lacks.
    turns = collections.Counter()

    def updater_side(label, packages):
        def go():
            turns[id(packages)] += 1
            p = packages[turns[id(packages)] % 2]
            return dev.run_with(builds[label], p[0]).secs
        return go

    sides, names = [], []
    for label in builds:
        sides += [updater_side(label, pkgs), updater_side(label, tiny)]
        names += [("updater", label), ("fixed", label)]
    sides += [lambda: yard(RAW_SIZE, pkgs[2]).secs, lambda: yard(1, pkgs[2]).secs]
    names += [("yardstick", ""), ("yardstick fixed", "")]
    updater_side(next(iter(builds)), pkgs)()  # warm-up
    # The one-byte image's chunk is turned before every run, so each of them writes it.
    timed = br.alternate(args.short_runs, sides, lambda: (dev.unsettle(offset, 1, 1),
                                                          dev.prepare(offset, RAW_SIZE)))
    out = {}
    for (what, label), secs in zip(names, timed):
        out.setdefault(what, {})[label] = secs
    results["raw"] = out


PHASES = ["start", "panel", "info block", "table", "region", "flushes", "version block",
          "commands", "simulator logs", "package", "exit", "other"]


def fixed_breakdown(args, dev, updater, results):
    """Where the fixed cost of a run goes, for a one-byte main file system. Measured apart:
    starting and ending the program (a start refused at once), the shell commands of such a
    run (each run again as the simulator runs it), and the flushes (their own time under
    strace). The rest, the updater's own work, is split by what each part takes under
    `strace -ttt -T`: every system call of the updater's own process, with the time since
    the call before it, put to what it reaches."""
    strace = shutil.which("strace")
    img = os.path.join(dev.work, "tiny.img")
    with open(img, "wb") as f:
        f.write(b"\x5a")
    pkg = os.path.join(dev.work, "tiny-fs.pkg")
    dev.make_package(pkg, "fs", img, 1)
    log("bench: the fixed cost of a run")
    before = len(dev.events())
    dev.run_with(updater, pkg)
    commands = [line.split("\t", 1)[1] for line in dev.events()[before:].splitlines()
                if line.startswith("sh ") and "\t" in line]
    p2_offset = dev.partition2()[0]

    def one_run():
        dev.prepare(p2_offset, 1, 1)  # the byte turned: every run writes its chunk
        return dev.run_with(updater, pkg).secs

    untraced = [one_run() for _ in range(args.short_runs)]

    def timed(argv, env):
        t0 = time.perf_counter()
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return time.perf_counter() - t0

    bare = dev.env(True)
    bare["UPDATER_SIM_ROOT"] = os.path.join(dev.work, "no-such-device")
    start_exit = [timed([updater, "0", pkg], bare) for _ in range(args.short_runs)]
    # The commands as the simulator runs them: logical paths in the root, its stand-ins first.
    shell = dict(os.environ, PATH=f"{dev.root}/bin:/usr/local/bin:/usr/bin:/bin",
                 UPDATER_SIM_ROOT=dev.root)
    mapped = [re.sub(r"(^|[ \t'\"=>])(/dev/|/sys/|/mnt/updatesd)", lambda m: m.group(1) +
                     dev.root + m.group(2), c) for c in commands]
    # Each started by a small shell in a loop, as the updater spawns its shell: the figure
    # holds no start-up of this driver's own.
    loop = 'i=0; while [ $i -lt {n} ]; do /bin/sh -c "$0"; i=$((i+1)); done'
    reps = 20

    def per_start(c):
        return timed(["/bin/sh", "-c", loop.format(n=reps), c], shell) / reps

    command_secs = [sum(per_start(c) for c in mapped) for _ in range(args.short_runs)]
    noop = [per_start("true") for _ in range(args.short_runs)]
    traced = []
    if strace is not None:
        n = dev.sectors
        for _ in range(args.trace_runs):
            trace = os.path.join(dev.work, "run.strace")
            dev.prepare(p2_offset, 1, 1)
            subprocess.run([strace, "-ttt", "-T", "-o", trace, updater, "0", pkg],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=dev.env(True), timeout=br.RUN_TIMEOUT)
            traced.append(classify(trace, dev.root, (n - 2056) * br.SECTOR,
                                   (n - 2053) * br.SECTOR))
    results["fixed_breakdown"] = {"untraced": untraced, "start_exit": start_exit,
                                  "commands": commands, "command_secs": command_secs,
                                  "noop": noop, "traced": traced}


# "[PID ]TIME NAME(ARGS) = RESULT <DURATION>", or the end of a call that was interrupted.
LINE = re.compile(r"(?:(\d+)\s+)?(\d+\.\d+) (?:<\.\.\. (\w+) resumed>|(\w+)\()(.*?)"
                  r"(?: <(\d+\.\d+)>)?$")


def classify(trace, root, info_from, version_at):
    fds = {}
    main = None
    last = None
    phase_time = collections.Counter()
    phase_calls = collections.Counter()
    flush = 0.0  # the flushes' own time
    unfinished = {}
    with open(trace) as f:
        lines = f.read().splitlines()
    first = None
    started = False  # until the process first reaches the device: its start
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        pid, ts = int(m.group(1) or 0), float(m.group(2))
        name = m.group(3) or m.group(4)
        rest = m.group(5)
        if main is None:
            main, first, last = pid, ts, ts
        if pid != main:
            continue
        if rest.endswith("<unfinished ...>"):
            unfinished[name] = rest
            continue
        if m.group(3):
            rest = unfinished.pop(name, "") + rest
        started = started or root in rest
        phase = phase_of(name, rest, fds, root, info_from, version_at, not started)
        res = re.search(r"= (-?\d+)", rest)
        if name in ("openat", "open") and res and int(res.group(1)) >= 0:
            path = re.search(r'"([^"]*)"', rest)
            fds[int(res.group(1))] = path.group(1) if path else ""
        # A call's end: its start and duration, or for a resumed call the time it resumed.
        end = ts if m.group(3) else ts + float(m.group(6) or 0)
        phase_time[phase] += end - last
        phase_calls[phase] += 1
        if name == "fdatasync":
            flush += float(m.group(6) or 0)
        last = end
    return {"total": last - first, "phases": dict(phase_time), "calls": dict(phase_calls),
            "flush": flush}


def phase_of(name, rest, fds, root, info_from, version_at, at_start):
    if at_start:
        return "start"
    if name == "exit_group":
        return "exit"
    if name in ("clone", "clone3", "vfork", "wait4"):
        return "commands"
    if name == "fdatasync":
        return "flushes"
    fdm = re.match(r"(\d+)", rest)
    path = ""
    if name in ("openat", "open", "newfstatat", "stat", "access", "readlink", "statx"):
        p = re.search(r'"([^"]*)"', rest)
        path = p.group(1) if p else ""
    elif fdm:
        path = fds.get(int(fdm.group(1)), "")
    rel = path[len(root):] if path.startswith(root) else path
    if rel.startswith("/dev/fb0") or "/graphics/" in rel or rel.startswith("/sim/panel") or \
            rel.startswith("/sim/fb0"):
        return "panel"
    if rel.startswith("/sim/"):
        return "simulator logs"
    if rel.endswith(".pkg"):
        return "package"
    if rel.startswith("/dev/mmcblk0"):
        off = re.search(r", (\d+)\) =", rest)
        if name == "ioctl":
            return "table"
        if off:
            o = int(off.group(1))
            if o == 0:
                return "table"
            if o >= version_at and name.startswith("pwrite"):
                return "version block"
            if o >= info_from:
                return "info block" if name.startswith("pread") else "version block"
        return "region"
    if rel.startswith("/sys/block"):
        return "info block"
    return "other"


# ---- Report --------------------------------------------------------------------------

def fmt_bytes(n):
    return f"{n:,}".replace(",", " ")


def report(res):
    lines = []
    add = lines.append
    m = res["machine"]
    builds = res["builds"]
    add(f"Machine: {m['cpu']}, {m['nproc']} processors, Linux {m['kernel']}; run {m['date']}. "
        "Honest path (`UPDATER_SIM_MEDIUM=direct`) throughout.")
    add("")
    add("Builds: " + "; ".join(f"*{label}*: `{path}`" for label, path in builds.items()) + ".")
    add("")
    if "cases" in res:
        add(f"Main file system, {res['fs_size'] // MIB} MiB of random bytes in 256 KiB chunks, "
            f"the device holding image A before every run; {res['runs']} runs of each build, "
            "taking turns. Written, erase blocks, read (medium): the simulator's account "
            "(`sim/io.log`, medians of the runs); differing: the bytes of the package's chunks "
            "that the region did not hold before the run; time min / median / max; peak RSS "
            "(VmHWM) of one more run. Retry: cut at write "
            + ", ".join(f"{h} ({b})" for b, h in res["half"].items()) + ", then timed.")
        add("")
        add("| Case | Build | Differing | Written | Erase blocks | Read (medium) | Time (s) "
            "| Peak RSS | Goal: written |")
        add("|---|---|---|---|---|---|---|---|---|")
        for c in res["cases"]:
            for b, s in c["sides"].items():
                acc = s["accounts"]
                w = med([x["written"] for x in acc])
                diff = med(s["differing"])
                limit = TABLE_AND_VERSION if c["key"] == "same" else diff + TABLE_AND_VERSION
                goal = ("<= 1 KiB" if c["key"] == "same" else "<= differing + 1 KiB")
                verdict = "met" if w <= limit else "**not met**"
                add(f"| {c['label']} | {b} | {fmt_bytes(int(diff))} | {fmt_bytes(int(w))} | "
                    f"{int(med([x['blocks'] for x in acc]))} | "
                    f"{fmt_bytes(int(med([x['read'] for x in acc])))} "
                    f"({fmt_bytes(int(med([x['medium'] for x in acc])))}) | "
                    f"{br.spread(s['secs'])} | {s['hwm_kib']} KiB | {goal}: {verdict} |")
        add("")
        if "test" in builds and "baseline" in builds:
            add("| Case | Time, test / baseline (medians) | Goal |")
            add("|---|---|---|")
            for c in res["cases"]:
                r = med(c["sides"]["test"]["secs"]) / med(c["sides"]["baseline"]["secs"])
                goal = {"1 %": 0.5, "new": 1.10}.get(c["key"])
                verdict = "none" if goal is None else (
                    f"<= {goal:.2f}: " + ("met" if r <= goal else "**not met**"))
                add(f"| {c['label']} | {r:.2f} | {verdict} |")
            add("")
        else:
            add("Time goals, against the full rewrite (the baseline): the 1 % case at most "
                "0.5 times, a whole new image at most 1.10 times; judged when both builds "
                "are timed (`--baseline`).")
            add("")
        hwm = [s["hwm_kib"] for c in res["cases"] for s in c["sides"].values()]
        add(f"Peak RSS over the cases: {min(hwm)} to {max(hwm)} KiB (goal: flat, as the full "
            f"rewrite's).")
        add("")
    if "raw" in res:
        raw = res["raw"]
        y, yf = med(raw["yardstick"][""]), med(raw["yardstick fixed"][""])
        add(f"Raw regions' pace: a whole 10 MiB recovery file system in 512-byte chunks (two "
            f"different images taking turns), {res['short_runs']} runs of each side, against "
            "`bench_yardstick` doing the same work past the cache (chunk loop, flush, second "
            "pass read direct, digest); both less their fixed cost (a one-byte image: "
            f"yardstick {yf * 1000:.1f} ms).")
        add("")
        add("| Build | Run, median | Fixed cost | Past the fixed cost | Yardstick past its own "
            "| Ratio | Goal |")
        add("|---|---|---|---|---|---|---|")
        for b in builds:
            u, uf = med(raw["updater"][b]), med(raw["fixed"][b])
            r = (u - uf) / (y - yf)
            add(f"| {b} | {u * 1000:.1f} ms | {uf * 1000:.1f} ms | {(u - uf) * 1000:.1f} ms | "
                f"{(y - yf) * 1000:.1f} ms | {r:.2f} | <= 1.10: "
                + ("met" if r <= 1.10 else "**not met**") + " |")
        add("")
    if "fixed_breakdown" in res:
        fb = res["fixed_breakdown"]
        run = med(fb["untraced"])
        start = med(fb["start_exit"])
        cmds = med(fb["command_secs"])
        traced = fb["traced"]
        flush = med([t["flush"] for t in traced]) if traced else 0.0
        own = run - start - cmds - flush
        add(f"The fixed cost of a run (a one-byte main file system, build *{next(iter(builds))}*, "
            f"honest path): {run * 1000:.1f} ms, median of {len(fb['untraced'])} runs (the "
            "yardstick's, above, is the same kind of figure for a plain program). What it is "
            "made of: starting and ending the program, measured apart (a start refused at "
            "once); the run's shell commands, each run again as the simulator runs it ("
            + ", ".join(f"`{c}`" for c in fb["commands"])
            + f"; a shell that does nothing, `sh -c true`, takes {med(fb['noop']) * 1000:.1f} ms "
            "here); the "
            "flushes' own time (`fdatasync` under strace); and the rest, the updater's own "
            "work, split by what each part takes in runs under `strace -ttt -T` (every system "
            "call of its own process, with the time since the call before it, put to what it "
            "reaches; strace slows each call, so only the shares are used; panel: `dev/fb0`, "
            "the sysfs panel files, the glass and `sim/fb0.log`; simulator logs: "
            "`sim/events.log`, `sim/io.log`, `sim/runs`; other: memory and signal calls and "
            "the like):")
        add("")
        add("| Part | Time | System calls (traced) |")
        add("|---|---|---|")
        add(f"| starting and ending the program | {start * 1000:.1f} ms | |")
        add(f"| shell commands ({len(fb['commands'])}) | {cmds * 1000:.1f} ms | |")
        add(f"| flushes | {flush * 1000:.1f} ms | 2 |")
        if own <= 0:
            add(f"| the updater's own work | {own * 1000:.1f} ms: within the noise of the parts "
                "above on this machine | |")
        elif traced:
            rest = [p for p in PHASES if p not in ("commands", "flushes", "exit")]
            total = [sum(t["phases"].get(p, 0.0) for p in rest) for t in traced]
            for p in rest:
                share = med([t["phases"].get(p, 0.0) / tot for t, tot in zip(traced, total)
                             if tot > 0])
                calls = med([t["calls"].get(p, 0) for t in traced])
                add(f"| {p} | {share * own * 1000:.1f} ms ({share * 100:.0f} % of the "
                    f"updater's own {own * 1000:.1f} ms) | {calls:.0f} |")
        add("")
    return "\n".join(lines) + "\n"


def write_report(path, table):
    br.replace_part(path, BEGIN, END, BEGIN + "\n\n" + table.rstrip("\n") + "\n\n" + END)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="release build: the tools, and the updater "
                    "under test")
    ap.add_argument("--baseline", help="build folder of the updater to compare with (the full "
                    "rewrite)")
    ap.add_argument("--baseline-only", action="store_true",
                    help="time only the baseline (--baseline, or --build when none is given)")
    ap.add_argument("--runs", type=int, default=5, help="runs of each build per case (5)")
    ap.add_argument("--short-runs", type=int, default=15,
                    help="runs of each side of the raw pace and the fixed cost (15)")
    ap.add_argument("--trace-runs", type=int, default=5, help="traced runs of the fixed cost")
    ap.add_argument("--cases", nargs="*", help="only these cases (same, 1 %%, 10 %%, new, retry)")
    ap.add_argument("--smoke", action="store_true",
                    help="a quick pass over every case: 8 MiB, one run each; no report")
    ap.add_argument("--out", help="Markdown report whose part is written")
    ap.add_argument("--json", help="raw figures as JSON")
    args = ap.parse_args()
    args.fs_size = FS_SIZE
    if args.smoke:
        args.fs_size, args.runs, args.short_runs, args.trace_runs = 8 * MIB, 1, 1, 1
    builds = {}
    if not args.baseline_only:
        builds["test"] = os.path.join(args.build, "driver", "updater")
    if args.baseline or args.baseline_only:
        builds["baseline"] = os.path.join(args.baseline or args.build, "driver", "updater")
    for b in builds.values():
        if not os.access(b, os.X_OK):
            print(f"bench: {b} is missing", file=sys.stderr)
            return 2
    results = {"machine": br.machine(), "builds": builds, "runs": args.runs,
               "short_runs": args.short_runs}
    work = tempfile.mkdtemp(prefix="updater-bench-diff.")
    try:
        dev = Device(args.build, work)
        dev.create_device()
        diff_cases(args, dev, builds, results)
        raw_pace(args, dev, builds, results)
        fixed_breakdown(args, dev, next(iter(builds.values())), results)
    except br.BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    table = report(results)
    print(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.out and not args.smoke:
        write_report(args.out, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
