#!/usr/bin/env python3
"""Whole-run benchmarks of the updater on a simulated device, against dd + cmp.

Started by scripts/bench.sh, which builds the release programs first. Every figure comes
from runs on one simulated device in a temporary folder (removed at the end):

  * the main file system at partition 2's full room (400 MiB): the updater writing and
    reading back 256 KiB chunks, against `dd bs=256K` into the same image at partition 2's
    offset followed by `cmp` over the same byte range, alternating, medians of N runs;
  * a 10 MiB recovery file system (512-byte chunks) against `dd bs=512` + `cmp` at its
    region's offset;
  * the fixed cost of a run (a one-byte main file system), and the system calls of the
    updater's own process in such a run when strace is there;
  * the updater's peak resident memory and how time and memory grow from 25 to 400 MiB;
  * the panel text and the chunk loop's patterns (bench_panel, bench_chunks: Google
    Benchmark).

It prints a table and writes the Markdown report (with the machine it ran on).
"""

import argparse
import collections
import datetime
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
SECTOR = 512
RCFS_DISTANCE = 0xF01000  # recovery file system region: this many bytes before the end


class BenchError(Exception):
    pass


Run = collections.namedtuple("Run", "secs cpu status maxrss_kib hwm_kib")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Runner:
    def __init__(self, build, work):
        self.updater = os.path.join(build, "driver", "updater")
        self.devsim = os.path.join(build, "tools", "devsim", "devsim")
        self.updpkg = os.path.join(build, "tools", "updpkg", "updpkg")
        self.bench_panel = os.path.join(build, "bench", "bench_panel")
        self.bench_rss = os.path.join(build, "bench", "bench_rss")
        self.bench_chunks = os.path.join(build, "bench", "bench_chunks")
        for prog in (self.updater, self.devsim, self.updpkg, self.bench_rss):
            if not os.access(prog, os.X_OK):
                raise BenchError(f"{prog} is missing (build the bench configuration first)")
        self.work = work
        self.root = os.path.join(work, "device")
        self.image = os.path.join(self.root, "dev", "mmcblk0")

    def check(self, argv, **kw):
        res = subprocess.run(argv, capture_output=True, text=True, **kw)
        if res.returncode != 0:
            raise BenchError(f"{' '.join(argv)}: status {res.returncode}: {res.stderr.strip()}")
        return res.stdout

    def create_device(self):
        self.check([self.devsim, "create", self.root])
        with open(os.path.join(self.root, "sys", "block", "mmcblk0", "size")) as f:
            self.sectors = int(f.read().strip())

    def partition2(self):
        """First byte and length of partition 2, from the table the updater wrote."""
        with open(self.image, "rb") as f:
            sector0 = f.read(SECTOR)
        if sector0[510:512] != b"\x55\xaa":
            raise BenchError("no partition table on the simulated device after a run")
        start, length = struct.unpack_from("<II", sector0, 446 + 16 + 8)
        return start * SECTOR, length * SECTOR

    def make_image(self, path, size):
        # Random bytes: nothing about the data can be skipped or compressed.
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 8 * MIB)
                f.write(os.urandom(n))
                left -= n

    def make_package(self, path, kind, image, version):
        self.check([self.updpkg, "build", "-o", path, f"{kind}={image}:{version}"])
        return data_offset(path, kind)

    def env(self):
        env = dict(os.environ)
        env["UPDATER_SIM_ROOT"] = self.root
        env["UPDATER_SIM_INSTANT"] = "1"
        for var in ("UPDATER_SIM_POWER_CUT", "UPDATER_SIM_BAD_SECTOR", "UPDATER_EXEC_WRAPPER"):
            env.pop(var, None)
        return env

    def timed(self, argv, sample_memory=False):
        """Runs argv; returns its Run (wall and CPU seconds, status, memory).

        With sample_memory the program runs under bench_rss (its ru_maxrss, shell commands
        included) while its own VmHWM is sampled; the time of such a run is not used."""
        out = open(os.path.join(self.work, "run.out"), "wb")
        err = open(os.path.join(self.work, "run.err"), "wb")
        rss_file = os.path.join(self.work, "run.rss")
        hwm = [0]
        if sample_memory:
            argv = [self.bench_rss, rss_file] + argv
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=self.env())
        stop = threading.Event()
        if sample_memory:
            def sample():
                # The updater is bench_rss's only child.
                children = f"/proc/{proc.pid}/task/{proc.pid}/children"
                while not stop.is_set():
                    try:
                        with open(children) as f:
                            kids = f.read().split()
                        for kid in kids[:1]:
                            with open(f"/proc/{kid}/status") as f:
                                for line in f:
                                    if line.startswith("VmHWM:"):
                                        hwm[0] = max(hwm[0], int(line.split()[1]))
                    except OSError:
                        pass
                    stop.wait(0.002)
            sampler = threading.Thread(target=sample)
            sampler.start()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - t0
        cpu = usage.ru_utime + usage.ru_stime  # with the commands it waited for
        code = os.waitstatus_to_exitcode(status)
        maxrss = 0
        if sample_memory:
            stop.set()
            sampler.join()
            with open(rss_file) as f:
                fields = dict(kv.split("=") for kv in f.read().split())
            maxrss = int(fields["maxrss_kib"])
        out.close()
        err.close()
        return Run(elapsed, cpu, code, maxrss, hwm[0])

    def syscalls(self, argv):
        """System calls of one run of argv's own process (not of the commands it starts),
        by name, from `strace -c`; None without strace."""
        strace = shutil.which("strace")
        if strace is None:
            return None
        out = os.path.join(self.work, "run.strace")
        res = subprocess.run([strace, "-c", "-o", out] + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env())
        if res.returncode not in (0, 1) or not os.path.exists(out):
            return None
        calls = {}
        with open(out) as f:
            for line in f:
                fields = line.split()
                # "% time  seconds  usecs/call  calls  [errors]  syscall"
                if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                    try:
                        float(fields[0])
                    except ValueError:
                        continue
                    calls[fields[-1]] = int(fields[3])
        return calls or None

    def transcript(self):
        with open(os.path.join(self.work, "run.out"), "rb") as f:
            return f.read().decode("latin-1")

    def run_updater(self, package, sample_memory=False):
        run = self.timed([self.updater, "0", package], sample_memory)
        if "data not same" in self.transcript() or run.status not in (0, 1):
            with open(os.path.join(self.work, "run.err")) as f:
                raise BenchError(f"updater run failed (status {run.status}): "
                                 f"{f.read().strip()}")
        return run

    def run_dd_cmp(self, package, pkg_offset, dev_offset, size, bs):
        script = (
            f"dd if='{package}' of='{self.image}' bs={bs} iflag=skip_bytes,count_bytes "
            f"skip={pkg_offset} count={size} oflag=seek_bytes seek={dev_offset} "
            f"conv=notrunc status=none && "
            f"cmp -n {size} -i {pkg_offset}:{dev_offset} '{package}' '{self.image}'")
        run = self.timed(["/bin/sh", "-c", script])
        if run.status != 0:
            with open(os.path.join(self.work, "run.err")) as f:
                raise BenchError(f"dd + cmp failed (status {run.status}): {f.read().strip()}")
        return run

    def same_bytes(self, package, pkg_offset, dev_offset, size):
        res = subprocess.run(["cmp", "-n", str(size), "-i", f"{pkg_offset}:{dev_offset}",
                              package, self.image], capture_output=True)
        return res.returncode == 0


def data_offset(package, kind):
    """Absolute offset of the data of the package's section of this kind."""
    with open(package, "rb") as f:
        head = f.read(40)
        (ext_len,) = struct.unpack_from("<i", head, 36)
        pos = 40 + ext_len
        f.seek(0, os.SEEK_END)
        end = f.tell()
        while pos + 12 <= end:
            f.seek(pos)
            tag, _, size = struct.unpack("<4sii", f.read(12))
            if tag.rstrip(b"\0").decode("latin-1") == kind:
                return pos + 12
            pos += 12 + size
    raise BenchError(f"no {kind} section in {package}")


def sync():
    os.sync()  # start every run with no dirty pages of the previous one


def alternate(runs, first, second):
    """Runs first() and second() alternately; returns both lists of times."""
    a, b = [], []
    for i in range(runs):
        for fn, acc in ((first, a), (second, b)) if i % 2 == 0 else ((second, b), (first, a)):
            sync()
            acc.append(fn())
    return a, b


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "nproc": len(os.sched_getaffinity(0)),
        "cpu": model,
        "kernel": platform.release(),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }


def fmt_s(x):
    return f"{x:.3f} s"


def bench(args):
    results = {"machine": machine()}
    work = tempfile.mkdtemp(prefix="updater-bench.")
    try:
        r = Runner(args.build, work)
        r.create_device()

        # Main file system images: 25 and 100 MiB are prefixes of the 400 MiB one.
        sizes = [25 * MIB, 100 * MIB, 400 * MIB]
        big = os.path.join(work, "fs-400.img")
        log("bench: making a 400 MiB image and its packages")
        r.make_image(big, sizes[-1])
        packages = {}
        for size in sizes:
            img = big if size == sizes[-1] else os.path.join(work, f"fs-{size // MIB}.img")
            if img != big:
                with open(big, "rb") as src, open(img, "wb") as dst:
                    dst.write(src.read(size))
            pkg = os.path.join(work, f"fs-{size // MIB}.pkg")
            packages[size] = (pkg, r.make_package(pkg, "fs", img, 1))
            if img != big:
                os.unlink(img)
        os.unlink(big)

        # A first run lays out the partitions and warms the device image.
        pkg, off = packages[sizes[-1]]
        r.run_updater(pkg)
        p2_offset, p2_size = r.partition2()
        if p2_size < sizes[-1]:
            raise BenchError(f"partition 2 holds only {p2_size} bytes")
        if not r.same_bytes(pkg, off, p2_offset, sizes[-1]):
            raise BenchError("the updater's run left different bytes on partition 2")
        results["partition2"] = {"offset": p2_offset, "size": p2_size}

        # Case 1: 400 MiB main file system, 256 KiB chunks.
        log(f"bench: main file system 400 MiB, {args.runs} runs each")
        upd, dd = alternate(args.runs,
                            lambda: r.run_updater(pkg),
                            lambda: r.run_dd_cmp(pkg, off, p2_offset, sizes[-1], 262144))
        results["fs"] = {"size": sizes[-1], "updater": [u.secs for u in upd],
                         "ddcmp": [d.secs for d in dd], "updater_cpu": [u.cpu for u in upd],
                         "ddcmp_cpu": [d.cpu for d in dd]}

        # Growth: time (medians) and memory of the updater at 25, 100 and 400 MiB.
        growth = []
        for size in sizes:
            pkg_s, off_s = packages[size]
            if size == sizes[-1]:
                times = [u.secs for u in upd]
            else:
                times = []
                for _ in range(args.growth_runs):
                    sync()
                    times.append(r.run_updater(pkg_s).secs)
            sync()
            mem = r.run_updater(pkg_s, sample_memory=True)
            growth.append({"size": size, "times": times, "maxrss_kib": mem.maxrss_kib,
                           "hwm_kib": mem.hwm_kib})
        results["growth"] = growth

        # Case 2: 10 MiB recovery file system, 512-byte chunks. Its version is compared
        # with the recorded one, so two packages with different versions take turns.
        log(f"bench: recovery file system 10 MiB, {args.short_runs} runs each")
        for p, _ in packages.values():
            os.unlink(p)
        rc_img = os.path.join(work, "rcfs.img")
        rc_size = 10 * MIB
        r.make_image(rc_img, rc_size)
        rc_pkgs = []
        for version in (1, 2):
            p = os.path.join(work, f"rcfs-{version}.pkg")
            rc_pkgs.append((p, r.make_package(p, "rcfs", rc_img, version)))
        rc_offset = r.sectors * SECTOR - RCFS_DISTANCE
        turn = [0]

        def rc_updater():
            p, _ = rc_pkgs[turn[0] % 2]
            turn[0] += 1
            return r.run_updater(p)

        rc_updater()  # warm-up, and the check that the region really gets the bytes
        if not r.same_bytes(rc_pkgs[0][0], rc_pkgs[0][1], rc_offset, rc_size):
            raise BenchError("the updater's run left different bytes in the rcfs region")
        rpkg, roff = rc_pkgs[0]
        upd_rc, dd_rc = alternate(args.short_runs, rc_updater,
                                  lambda: r.run_dd_cmp(rpkg, roff, rc_offset, rc_size, 512))
        results["rcfs"] = {"size": rc_size, "updater": [u.secs for u in upd_rc],
                           "ddcmp": [d.secs for d in dd_rc],
                           "updater_cpu": [u.cpu for u in upd_rc],
                           "ddcmp_cpu": [d.cpu for d in dd_rc]}

        # Fixed cost of a run: a package whose main file system is one byte.
        tiny = os.path.join(work, "tiny.img")
        with open(tiny, "wb") as f:
            f.write(b"\x5a")
        tiny_pkg = os.path.join(work, "tiny.pkg")
        r.make_package(tiny_pkg, "fs", tiny, 1)
        fixed = []
        for _ in range(args.short_runs):
            fixed.append(r.run_updater(tiny_pkg))
        results["fixed"] = [f.secs for f in fixed]
        results["fixed_cpu"] = [f.cpu for f in fixed]
        calls = r.syscalls([r.updater, "0", tiny_pkg])
        if calls:
            results["fixed_syscalls"] = calls

        # Panel text.
        if os.access(r.bench_panel, os.X_OK):
            log("bench: panel text")
            out = r.check([r.bench_panel, "--benchmark_format=json",
                           "--benchmark_min_time=0.5"])
            results["panel"] = [
                {"name": b["name"], "time": b["real_time"], "unit": b["time_unit"]}
                for b in json.loads(out)["benchmarks"]]

        # The chunk loop in the board's system-call pattern, and the variants that would
        # make it cheaper (plain host files in the temporary folder's file system).
        if os.access(r.bench_chunks, os.X_OK):
            log("bench: chunk loop patterns")
            out = r.check([r.bench_chunks, "--benchmark_format=json",
                           "--benchmark_repetitions=6",
                           "--benchmark_enable_random_interleaving=true",
                           "--benchmark_report_aggregates_only=true"])
            results["chunks"] = [
                {"name": b["run_name"], "time": b["real_time"], "unit": b["time_unit"]}
                for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"]
            order = ["BM_WriteSeekRead", "BM_WritePread", "BM_WritePreadBuf"]
            results["chunks"].sort(key=lambda c: (int(c["name"].partition("/")[2]),
                                                  order.index(c["name"].partition("/")[0])))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results


def med(xs):
    return statistics.median(xs)


def report(res, runs, short_runs):
    m = res["machine"]
    lines = []
    add = lines.append
    add(f"Machine: {m['cpu']}, {m['nproc']} processors, Linux {m['kernel']}; run {m['date']}.")
    add("")
    add(f"Medians of {runs} runs each ({short_runs} for the 10 MiB case and the fixed cost, "
        "whose runs are short), alternating; the simulated device's image lives in the "
        "host's page cache, so these are memory-to-memory figures.")
    add("")
    fixed, fixed_cpu = med(res["fixed"]), med(res["fixed_cpu"])
    add("| Case | Updater | dd + cmp | Ratio | Ratio less the fixed cost | CPU: updater / "
        "dd + cmp |")
    add("|---|---|---|---|---|---|")
    for key, label in (("fs", "main file system, 400 MiB, 256 KiB chunks"),
                       ("rcfs", "recovery file system, 10 MiB, 512-byte chunks")):
        c = res[key]
        u, d = med(c["updater"]), med(c["ddcmp"])
        uc, dc = med(c["updater_cpu"]), med(c["ddcmp_cpu"])
        add(f"| {label} | {fmt_s(u)} | {fmt_s(d)} | {u / d:.2f} | {(u - fixed) / d:.2f} | "
            f"{fmt_s(uc)} / {fmt_s(dc)} |")
    add("")
    add(f"Fixed cost of one updater run (a package whose main file system is one byte: "
        f"panel, partition table, info block, three shell commands): {fmt_s(fixed)} wall, "
        f"{fmt_s(fixed_cpu)} CPU. The ratios are wall-clock medians; CPU is user + system "
        "time of the process and the commands it waited for.")
    if "fixed_syscalls" in res:
        calls = res["fixed_syscalls"]
        top = sorted(calls.items(), key=lambda kv: (-kv[1], kv[0]))[:6]
        add("")
        add(f"System calls of the updater's own process in that run (`strace -c`, the commands "
            f"it starts not counted): {sum(calls.values())}; most: "
            + ", ".join(f"{name} {n}" for name, n in top) + ".")
    add("")
    add("| Main file system | Updater time (median) | MiB/s | Updater peak RSS (VmHWM) | "
        "ru_maxrss (with its shell commands) |")
    add("|---|---|---|---|---|")
    for g in res["growth"]:
        t = med(g["times"])
        add(f"| {g['size'] // MIB} MiB | {fmt_s(t)} | {g['size'] / MIB / t:.0f} | "
            f"{g['hwm_kib']} KiB | {g['maxrss_kib']} KiB |")
    if "panel" in res:
        add("")
        add("| Panel text, 50 x 36 cells on 600 x 800 | Time per full panel |")
        add("|---|---|")
        for p in res["panel"]:
            add(f"| {p['name']} | {p['time']:.3f} {p['unit']} |")
    if "chunks" in res:
        add("")
        add("| Chunk loop on host files (median of 6, interleaved) | Chunk | Time per image |")
        add("|---|---|---|")
        for c in res["chunks"]:
            name, _, chunk = c["name"].partition("/")
            image = "10 MiB" if chunk == "512" else "64 MiB"
            add(f"| {name.replace('BM_', '')} ({image}) | {chunk} | "
                f"{c['time']:.1f} {c['unit']} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="release build folder")
    ap.add_argument("--runs", type=int, default=5, help="runs of each side (default 5)")
    ap.add_argument("--short-runs", type=int, default=20,
                    help="runs of each side of the short cases: 10 MiB and the fixed cost "
                         "(default 20)")
    ap.add_argument("--growth-runs", type=int, default=3,
                    help="runs per size below 400 MiB (default 3)")
    ap.add_argument("--out", help="Markdown report to write")
    ap.add_argument("--notes", help="Markdown text appended to the report")
    ap.add_argument("--json", help="raw figures to write as JSON")
    args = ap.parse_args()
    try:
        res = bench(args)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    table = report(res, args.runs, args.short_runs)
    print(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Performance\n\n")
            f.write("Figures written by `scripts/bench.sh` (do not edit them by hand).\n\n")
            f.write(table)
            if args.notes and os.path.exists(args.notes):
                with open(args.notes) as n:
                    f.write("\n" + n.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
