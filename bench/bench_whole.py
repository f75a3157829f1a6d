#!/usr/bin/env python3
"""Whole images side by side: the unsigned writer against the plain program, the signed path
against the unsigned one, and what the steps of a large image cost and save.

Started by scripts/bench.sh after bench_runs.py (or alone: scripts/bench.sh --whole). Every
run is on the honest path (UPDATER_SIM_MEDIUM=direct) of one simulated device in a temporary
folder (regular files only, removed at the end; never a block device), starts with nothing
dirty and the region in the host's cache, and the sides of each comparison take turns, the
order turning every round.

  whole     a whole new image, unsigned, against bench_yardstick's honest program (the package
            read, each chunk written and read back, one flush, the range read back past the
            cache and compared by digest): the 400 MiB main file system in 256 KiB chunks and
            a 10 MiB recovery file system in 512-byte chunks, each side less its own fixed cost
            (a one-byte image). Every run of this part goes under `strace --seccomp-bpf -f -e
            trace=fdatasync -T` (only the flushes stop), so the flushes' time is taken apart
            from the rest of each run: the ratio is given with and without them.
  signed    a new 400 MiB image signed (an updater with the test key built in) against the same
            image unsigned.
  changed   the signed package of the image with 1 % of its chunks changed, on a device that
            holds the image, against the honest yardstick writing the whole image; the same
            signed package again, and the unsigned 1 % case, beside it.
  cut       the retry after a cut half-way through a new 400 MiB image, with the memory's
            cache durable and volatile (UPDATER_SIM_CACHE=volatile): the bytes the retry writes
            by the simulator's account (sim/io.log), for this build and for the step sizes given
            with --steps.
  steps     with --steps: a whole new image with the writer built for other step sizes, taking
            turns with this build, flushes apart.
  memory    the peak resident memory (VmHWM) of the signed runs, 25 and 400 MiB, and the
            unsigned 400 MiB run.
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
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_diff as bd  # noqa: E402  (the device with the account, the region)
import bench_runs as br  # noqa: E402  (the runner, the layout and the report's machine line)

MIB = br.MIB
CHUNK = br.FS_CHUNK
FS_SIZE = 400 * MIB
RAW_SIZE = 10 * MIB
BEGIN = "<!-- bench/bench_whole.py: figures from here -->"
END = "<!-- bench/bench_whole.py: end of its part -->"
KEY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data",
                   "keys", "test-only-DO-NOT-SHIP")
GOALS = {"whole": 1.10, "signed": 1.30, "changed": 0.50, "cut": 16 * MIB}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def quartiles(xs):
    if len(xs) < 4:
        return min(xs), max(xs)
    q = statistics.quantiles(xs, n=4)
    return q[0], q[2]


class Bench:
    # The sides of a whole image, in the order whole() runs them: untraced, then traced.
    WHOLE_SIDES = ["updater", "yardstick", "updater fixed", "yardstick fixed", "updater traced",
                   "yardstick traced", "updater fixed traced", "yardstick fixed traced"]

    def __init__(self, args, work):
        self.args = args
        self.dev = bd.Device(args.build, work)
        self.dev.create_device()
        self.signed_updater = os.path.join(args.signed, "driver", "updater")
        # Another build's keyed updater, run as one more side of the signed cases.
        self.compare = os.path.join(args.compare, "driver", "updater") if args.compare else None
        self.strace = shutil.which("strace")
        self.work = work
        self.size = args.fs_size

    # ---- running ----

    def flushes(self, trace):
        with open(trace) as f:
            return sum(float(t) for t in re.findall(r"fdatasync\(.*<([0-9.]+)>", f.read()))

    def run(self, argv, honest=True, traced=False, extra=None, check=True):
        """One run: (seconds, seconds in flushes or None, the Run)."""
        trace = os.path.join(self.work, "run.fdatasync")
        if traced and self.strace:
            argv = [self.strace, "--seccomp-bpf", "-f", "-qq", "-e", "trace=fdatasync", "-T",
                    "-o", trace] + argv
        self.dev.extra = dict(extra or {})
        try:
            r = self.dev.timed(argv, honest=honest)
        finally:
            self.dev.extra = {}
        if check and ("data not same" in r.out or r.status not in (0, 1)):
            raise br.BenchError(f"{' '.join(argv)}: status {r.status}: {r.out[-400:]}")
        return r.secs, (self.flushes(trace) if traced and self.strace else None), r

    def updater(self, updater, package, **kw):
        secs, fl, r = self.run([updater, "0", package], **kw)
        if updater == self.signed_updater and "Signature good" not in r.out:
            raise br.BenchError(f"{package}: the signed run did not find its signature good")
        return secs, fl

    def yardstick(self, chunk, pkg, size, offset, **kw):
        argv = [self.dev.yardstick, "--honest", "--drop", "direct", "--verify-chunk",
                str(br.VERIFY_PIECE), str(chunk), pkg[0], str(pkg[1]), str(size), self.dev.image,
                str(offset)]
        secs, fl, r = self.run(argv, honest=False, **kw)
        if r.status != 0:
            raise br.BenchError(f"yardstick failed: {r.out.strip()}")
        return secs, fl

    def alternate(self, sides, before):
        """Each side runs --runs times, taking turns; (seconds, flush seconds) lists."""
        return br.alternate(self.args.runs, sides, before)

    # ---- packages ----

    def package(self, name, kind, image, version, signed=False):
        path = os.path.join(self.work, name + ".pkg")
        argv = [self.dev.updpkg, "build", "-o", path]
        if signed:
            argv += ["--sign", KEY + ".key"]
        self.dev.check(argv + [f"{kind}={image}:{version}"])
        return path, br.data_offset(path, kind)

    def images(self):
        rng = random.Random(23)
        a = os.path.join(self.work, "a.img")
        with open(a, "wb") as f:
            for _ in range(0, self.size, 8 * MIB):
                f.write(rng.randbytes(min(8 * MIB, self.size - f.tell())))
        changed = os.path.join(self.work, "a1.img")
        shutil.copyfile(a, changed)
        chunks = self.size // CHUNK
        with open(changed, "r+b") as f:
            for c in rng.sample(range(chunks), max(1, chunks // 100)):
                f.seek(c * CHUNK)
                f.write(rng.randbytes(CHUNK))
        small = os.path.join(self.work, "a25.img")
        with open(a, "rb") as src, open(small, "wb") as dst:
            dst.write(src.read(min(self.size, 25 * MIB)))
        tiny = os.path.join(self.work, "tiny.img")
        with open(tiny, "wb") as f:
            f.write(b"\x5a")
        self.pkgs = {
            "a": self.package("a", "fs", a, 1),
            "a signed": self.package("a-signed", "fs", a, 1, True),
            "a1": self.package("a1", "fs", changed, 1),
            "a1 signed": self.package("a1-signed", "fs", changed, 1, True),
            "a25 signed": self.package("a25-signed", "fs", small, 1, True),
            "tiny": self.package("tiny", "fs", tiny, 1),
            "tiny signed": self.package("tiny-signed", "fs", tiny, 1, True),
        }
        for p in (a, changed, small, tiny):
            os.unlink(p)

    # ---- the parts ----

    def layout(self):
        self.updater(self.dev.updater, self.pkgs["a"][0])
        self.p2, p2_size = self.dev.partition2()
        if p2_size < self.size:
            raise br.BenchError(f"partition 2 holds only {p2_size} bytes")
        self.region = bd.Region(self.dev, self.p2)
        if self.region.differing(self.pkgs["a"], self.size):
            raise br.BenchError("the first run left other bytes on partition 2 than the image")

    def new_image(self):
        """Every chunk of the region unlike the package's: a whole new image."""
        self.dev.prepare(self.p2, self.size, CHUNK)

    def whole(self, res):
        log(f"bench: whole new images against the plain program, {self.args.runs} runs a side "
            + ("(flushes timed apart by strace)" if self.strace else "(no strace: flushes not apart)"))
        a, tiny = self.pkgs["a"], self.pkgs["tiny"]
        out = {}
        sides = [lambda: self.updater(self.dev.updater, a[0]),
                 lambda: self.yardstick(CHUNK, a, self.size, self.p2),
                 lambda: self.updater(self.dev.updater, tiny[0]),
                 lambda: self.yardstick(CHUNK, tiny, 1, self.p2)]
        sides += [lambda: self.updater(self.dev.updater, a[0], traced=True),
                  lambda: self.yardstick(CHUNK, a, self.size, self.p2, traced=True),
                  lambda: self.updater(self.dev.updater, tiny[0], traced=True),
                  lambda: self.yardstick(CHUNK, tiny, 1, self.p2, traced=True)]

        def before():
            # The one-byte image's byte is not the region's either.
            self.new_image()
            if self.region.differing(tiny, 1) == 0:
                self.dev.prepare(self.p2, 1, 1)

        out["fs"] = dict(zip(self.WHOLE_SIDES, self.alternate(sides, before)))

        # The raw regions: two images taking turns, so that every run writes all of it; the
        # region's version decides whether it is written, so each run has a version the device
        # does not record.
        offset = self.dev.sectors * br.SECTOR - br.RCFS_DISTANCE
        rng = random.Random(6)
        raw, tiny_raw = [], []
        for v in (1, 2, 3):
            img = os.path.join(self.work, f"raw-{v}.img")
            with open(img, "wb") as f:
                f.write(rng.randbytes(RAW_SIZE))
            raw.append(self.package(f"raw-{v}", "rcfs", img, v))
            os.unlink(img)
        tiny_img = os.path.join(self.work, "tiny-raw.img")
        with open(tiny_img, "wb") as f:
            f.write(b"\x5a")
        for v in (4, 5):
            tiny_raw.append(self.package(f"tiny-raw-{v}", "rcfs", tiny_img, v))
        turn = {"raw": 0, "tiny": 0}

        def taking_turns(which, packages, traced):
            def go():
                turn[which] += 1
                return self.updater(self.dev.updater, packages[turn[which] % 2][0], traced=traced)
            return go

        taking_turns("raw", raw, False)()  # the region holds one of the two images from here on
        sides = [taking_turns("raw", raw, False),
                 lambda: self.yardstick(br.RAW_CHUNK, raw[2], RAW_SIZE, offset),
                 taking_turns("tiny", tiny_raw, False),
                 lambda: self.yardstick(br.RAW_CHUNK, raw[2], 1, offset),
                 taking_turns("raw", raw, True),
                 lambda: self.yardstick(br.RAW_CHUNK, raw[2], RAW_SIZE, offset, traced=True),
                 taking_turns("tiny", tiny_raw, True),
                 lambda: self.yardstick(br.RAW_CHUNK, raw[2], 1, offset, traced=True)]
        runs = self.args.runs
        self.args.runs = self.args.short_runs
        try:
            out["raw"] = dict(zip(self.WHOLE_SIDES, self.alternate(
                sides, lambda: (self.dev.unsettle(offset, 1, 1), self.dev.prepare(offset, RAW_SIZE)))))
        finally:
            self.args.runs = runs
        res["whole"] = out

    def signed(self, res):
        log(f"bench: a new image signed and unsigned, {self.args.runs} runs a side")
        sides = [lambda: self.updater(self.dev.updater, self.pkgs["a"][0]),
                 lambda: self.updater(self.signed_updater, self.pkgs["a signed"][0])]
        if self.compare:
            sides.append(lambda: self.updater(self.compare, self.pkgs["a signed"][0]))
        got = self.alternate(sides, self.new_image)
        res["signed"] = {"unsigned": got[0], "signed": got[1]}
        if self.compare:
            res["signed"]["compared"] = got[2]

    def changed(self, res):
        log(f"bench: 1 % changed, signed, against the yardstick, {self.args.runs} runs a side")
        a = self.pkgs["a"]

        def before():
            self.region.restore(a, self.size)
            self.dev.prepare(self.p2, self.size)

        sides = [lambda: self.updater(self.signed_updater, self.pkgs["a1 signed"][0]),
                 lambda: self.updater(self.signed_updater, self.pkgs["a signed"][0]),
                 lambda: self.updater(self.dev.updater, self.pkgs["a1"][0]),
                 lambda: self.yardstick(CHUNK, a, self.size, self.p2)]
        if self.compare:
            sides.append(lambda: self.updater(self.compare, self.pkgs["a1 signed"][0]))
        got = self.alternate(sides, before)
        self.region.restore(a, self.size)
        res["changed"] = {"signed 1 %": got[0], "signed again": got[1], "unsigned 1 %": got[2],
                          "yardstick": got[3]}
        if self.compare:
            res["changed"]["compared signed 1 %"] = got[4]

    def cut(self, res, builds):
        """The retry after a cut half-way, per build and memory model."""
        log("bench: the retry after a cut half-way, durable and volatile")
        a = self.pkgs["a"]
        out = {}
        for label, updater in builds.items():
            self.new_image()
            self.dev.lines_before = len(self.dev.io_lines())
            self.updater(updater, a[0])
            # Right after the last write before a step of 4, 8 or 16 MiB alike (64 chunks),
            # about half-way: the most a step of each size can lose.
            half = max(1, self.dev.account().calls // 2 // 64 * 64)
            row = {"cut after": half}
            for model in ("durable", "volatile"):
                env = {"UPDATER_SIM_CACHE": "volatile"} if model == "volatile" else {}
                self.new_image()
                cut = dict(env, UPDATER_SIM_POWER_CUT_AFTER=str(half))
                self.dev.lines_before = len(self.dev.io_lines())
                self.run([updater, "0", a[0]], extra=cut, check=False)
                if "power cut " not in self.dev.events()[-2000:]:
                    raise br.BenchError(f"{updater}: the run was not cut")
                differing = self.region.differing(a, self.size)
                self.dev.prepare(self.p2, self.size)
                self.dev.lines_before = len(self.dev.io_lines())
                secs, _ = self.updater(updater, a[0], extra=env)
                acc = self.dev.account()
                if self.region.differing(a, self.size):
                    raise br.BenchError(f"{updater}: the retry did not leave the image")
                row[model] = {"written": acc.written, "differing": differing, "secs": secs,
                              "flushes": acc.flushes}
            out[label] = row
        res["cut"] = out

    def steps(self, res, builds):
        log(f"bench: step sizes, {self.args.runs} runs a side")
        labels = list(builds)
        times = self.alternate(
            [(lambda u=u: self.updater(u, self.pkgs["a"][0], traced=True))
             for u in builds.values()], self.new_image)
        res["steps"] = dict(zip(labels, times))

    def memory(self, res):
        log("bench: peak memory")
        out = {}
        cases = [("unsigned, new, 400 MiB", self.dev.updater, "a", self.new_image),
                 ("signed, new, 400 MiB", self.signed_updater, "a signed", self.new_image),
                 ("signed, new, 25 MiB", self.signed_updater, "a25 signed", self.new_image),
                 ("signed, 1 % changed, 400 MiB", self.signed_updater, "a1 signed",
                  lambda: (self.region.restore(self.pkgs["a"], self.size),
                           self.dev.prepare(self.p2, self.size)))]
        for name, updater, pkg, before in cases:
            before()
            r = self.dev.timed([updater, "0", self.pkgs[pkg][0]], honest=True, sample_memory=True)
            out[name] = r.hwm_kib
        self.region.restore(self.pkgs["a"], self.size)
        res["memory"] = out


# ---- report ----

def spread(xs):
    return f"{min(xs):.3f} / {med(xs):.3f} / {max(xs):.3f}"


def ms(x):
    return f"{x * 1000:.1f} ms"


def verdict(value, goal, less=True):
    ok = value <= goal if less else value >= goal
    return "met" if ok else "**not met**"


def report(res, args):
    lines = []
    add = lines.append
    m = res["machine"]
    add(f"Machine: {m['cpu']}, {m['nproc']} processors, Linux {m['kernel']}; run {m['date']}. "
        "Honest path (`UPDATER_SIM_MEDIUM=direct`) throughout; seconds min / median / max of "
        f"the whole process; {res['runs']} runs of each side at 400 MiB, {res['short_runs']} "
        "at 10 MiB and one byte, the sides taking turns.")
    add("")
    rows = []
    if "whole" in res:
        traced = res.get("strace")
        add("**A whole new image, unsigned, against the plain program** (`bench_yardstick "
            "--honest --drop direct`), each side less its own fixed cost (the median of a "
            "one-byte image)" + (", and, in as many runs more under `strace --seccomp-bpf -f -e "
                                 "trace=fdatasync -T` (which stops the process at no other call "
                                 "but adds some 35 ms to each run, the fixed cost's too), apart "
                                 "from its flushes" if traced else "") + ":")
        add("")
        add("| Case | Side | Run (s) | Fixed cost | Past the fixed cost (quartiles) | Traced: "
            "run (s) | Traced: flushes | Traced: past the fixed cost, less the flushes |")
        add("|---|---|---|---|---|---|---|---|")
        for key, label in (("fs", "main file system, 400 MiB, 256 KiB chunks"),
                           ("raw", "recovery file system, 10 MiB, 512-byte chunks")):
            c = res["whole"][key]
            got = {}
            for side in ("updater", "yardstick"):
                t = [s for s, _ in c[side]]
                tf = [s for s, _ in c[side + " fixed"]]
                past = med(t) - med(tf)
                q1, q3 = quartiles([x - med(tf) for x in t])
                traced, fixed = c[side + " traced"], c[side + " fixed traced"]
                f = [x for _, x in traced if x is not None]
                rest = (med([s - x for s, x in traced]) - med([s - x for s, x in fixed])
                        if f else float("nan"))
                got[side] = (past, rest)
                add(f"| {label} | {side} | {spread(t)} | {ms(med(tf))} | {ms(past)} ({ms(q1)}, "
                    f"{ms(q3)}) | {spread([s for s, _ in traced])} | "
                    f"{ms(med(f)) if f else '-'} | {ms(rest) if f else '-'} |")
            ratio = got["updater"][0] / got["yardstick"][0]
            apart = got["updater"][1] / got["yardstick"][1]
            if traced:
                rows.append((f"whole new image, {label}: updater / plain program past the fixed "
                             "cost (traced, less the flushes)", f"{ratio:.2f} ({apart:.2f})",
                             f"<= {GOALS['whole']:.2f}",
                             verdict(ratio, GOALS["whole"]) + (
                                 "" if apart <= GOALS["whole"] else
                                 ", **not met** less the flushes")))
            else:
                rows.append((f"whole new image, {label}: updater / plain program past the fixed "
                             "cost (no strace: the flushes not apart)", f"{ratio:.2f}",
                             f"<= {GOALS['whole']:.2f}", verdict(ratio, GOALS["whole"])))
        add("")
    if "signed" in res:
        s = res["signed"]
        u, sg = [x for x, _ in s["unsigned"]], [x for x, _ in s["signed"]]
        ratio = med(sg) / med(u)
        add(f"**A new 400 MiB image, signed against unsigned** (the same image; the signed "
            f"updater has the test key built in): unsigned {spread(u)} s, signed {spread(sg)} s.")
        if "compared" in s:
            c = [x for x, _ in s["compared"]]
            add(f"The compared build's signed updater: {spread(c)} s, "
                f"{med(c) / med(u):.2f} x unsigned.")
        add("")
        rows.append(("signed new 400 MiB image / the same unsigned", f"{ratio:.2f}",
                     f"<= {GOALS['signed']:.2f}", verdict(ratio, GOALS["signed"])))
    if "changed" in res:
        c = res["changed"]
        y = [x for x, _ in c["yardstick"]]
        add("**1 % of the chunks changed, signed, against the plain program writing the whole "
            "image** (the device holds the image before every run):")
        add("")
        add("| Run | Seconds | Against the plain program (medians) |")
        add("|---|---|---|")
        for k in ("signed 1 %", "signed again", "unsigned 1 %", "yardstick",
                  "compared signed 1 %"):
            if k not in c:
                continue
            t = [x for x, _ in c[k]]
            add(f"| {k} | {spread(t)} | {med(t) / med(y):.2f} |")
        add("")
        ratio = med([x for x, _ in c["signed 1 %"]]) / med(y)
        rows.append(("signed 1 % changed / the plain program writing the whole image",
                     f"{ratio:.2f}", f"<= {GOALS['changed']:.2f}",
                     verdict(ratio, GOALS["changed"])))
    if "cut" in res:
        add("**The retry after a cut half-way through a new 400 MiB image** "
            "(`UPDATER_SIM_POWER_CUT_AFTER` right after the last write before a step, a multiple "
            "of 64 chunks near half the write calls of an uncut run: the most a step of 4, 8 or "
            "16 MiB can lose), bytes written by the retry by `sim/io.log`; differing: the bytes "
            "of the chunks the region did not hold after the cut:")
        add("")
        add("| Build | Cut after write | Durable: differing / written / time | Volatile: "
            "differing / written / time | Volatile less durable |")
        add("|---|---|---|---|---|")
        for label, row in res["cut"].items():
            d, v = row["durable"], row["volatile"]
            shown = f"{label} MiB steps" if label.isdigit() else label
            more = v["written"] - d["written"]
            add(f"| {shown} | {row['cut after']} | {bd.fmt_bytes(d['differing'])} / "
                f"{bd.fmt_bytes(d['written'])} / {d['secs']:.3f} s | "
                f"{bd.fmt_bytes(v['differing'])} / {bd.fmt_bytes(v['written'])} / "
                f"{v['secs']:.3f} s | {more / MIB:.2f} MiB |")
            if label == "this build":
                rows.append(("a retry after a cut, volatile less durable", f"{more / MIB:.2f} MiB",
                             "<= 16 MiB", verdict(more, GOALS["cut"])))
        add("")
    if "steps" in res:
        add("**Step sizes**: a whole new image, unsigned, with the writer built for each step "
            "size (`-DUPDATER_STEP_MIB=N`; *none*: no step, one flush at the end), taking turns:")
        add("")
        add("| Step | Run (s) | Flushes, median | Less the flushes, median |")
        add("|---|---|---|---|")
        for label, runs in res["steps"].items():
            label = f"{label} MiB" if label.isdigit() else label
            t = [s for s, _ in runs]
            f = [x for _, x in runs if x is not None]
            add(f"| {label} | {spread(t)} | {ms(med(f)) if f else '-'} | "
                f"{ms(med([s - x for s, x in runs])) if f else '-'} |")
        add("")
    if "memory" in res:
        mem = res["memory"]
        add("Peak memory (VmHWM of the updater's own process): " +
            "; ".join(f"{k} {v} KiB" for k, v in mem.items()) + ".")
        add("")
        signed = [v for k, v in mem.items() if k.startswith("signed, new")]
        rows.append(("peak memory flat (signed 25 against 400 MiB)",
                     f"{min(signed)} to {max(signed)} KiB", "flat, under 16 MiB",
                     "met" if max(signed) - min(signed) < 512 and max(mem.values()) < 16384
                     else "**not met**"))
    add("| Goal | Measured | Limit | |")
    add("|---|---|---|---|")
    for goal, value, limit, v in rows:
        add(f"| {goal} | {value} | {limit} | {v} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="release build: the tools and the updater")
    ap.add_argument("--signed", required=True, help="the same build with the test key built in")
    ap.add_argument("--steps", nargs="*", default=[],
                    help="LABEL=BUILD_DIR: updaters built for other step sizes")
    ap.add_argument("--runs", type=int, default=15, help="runs of each side at 400 MiB (15)")
    ap.add_argument("--short-runs", type=int, default=25,
                    help="runs of each side at 10 MiB and one byte (25)")
    ap.add_argument("--parts", nargs="*", default=["whole", "signed", "changed", "cut", "steps",
                                                   "memory"])
    ap.add_argument("--compare", help="another build with the test key built in, whose updater "
                    "runs as one more side of the signed cases (its figures are not goals)")
    ap.add_argument("--smoke", action="store_true", help="16 MiB, one run of each; no report")
    ap.add_argument("--out", help="Markdown report whose part is written")
    ap.add_argument("--json", help="raw figures as JSON")
    args = ap.parse_args()
    args.fs_size = FS_SIZE
    if args.smoke:
        args.fs_size, args.runs, args.short_runs = 16 * MIB, 1, 1
    steps = {"this build": os.path.join(args.build, "driver", "updater")}
    for s in args.steps:
        label, _, path = s.partition("=")
        steps[label] = os.path.join(path, "driver", "updater")
    for b in list(steps.values()) + [os.path.join(args.signed, "driver", "updater")]:
        if not os.access(b, os.X_OK):
            print(f"bench: {b} is missing", file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="updater-bench-whole.")
    res = {"machine": br.machine(), "runs": args.runs, "short_runs": args.short_runs}
    try:
        b = Bench(args, work)
        res["strace"] = b.strace is not None
        log(f"bench: images of {args.fs_size // MIB} MiB and their packages")
        b.images()
        b.layout()
        for part in args.parts:
            if part == "cut":
                b.cut(res, steps)
            elif part == "steps":
                if len(steps) > 1:
                    b.steps(res, steps)
            else:
                getattr(b, part)(res)
    except br.BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    table = report(res, args)
    print(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    if args.out and not args.smoke:
        br.replace_part(args.out, BEGIN, END, BEGIN + "\n\n" + table.rstrip("\n") + "\n\n" + END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
