#!/usr/bin/env python3
"""Whole-run benchmarks of the updater on a simulated device, against a same-work yardstick.

Started by scripts/bench.sh, which builds the release programs first. Every figure comes
from runs on one simulated device (regular files in a temporary folder, removed at the end;
never a block device):

  * the main file system at partition 2's full room (400 MiB, 256 KiB chunks) and a
    10 MiB recovery file system (512-byte chunks), each on two paths, the two sides taking
    turns, minimum, median and maximum of N runs:
      - cached: the updater as the simulator runs it by default, against bench_yardstick
        (read the package, write each chunk, read it back, compare) into the same image at
        the same offset;
      - honest: the updater with UPDATER_SIM_MEDIUM=direct (its medium reads bypass the
        host's cache, as on the board), against bench_yardstick --honest (the same, then
        fdatasync, the cached pages dropped, the range read from the medium and compared
        with a running digest);
  * the fixed cost of a run of each kind and path (a one-byte image), which the
    "less the fixed cost" ratios take off the updater's side; the system calls of the
    updater's own process in such a run when strace is there;
  * the updater's peak resident memory on both paths and how it grows from 25 to 400 MiB;
  * the panel text and the chunk loop's patterns (bench_panel, bench_chunks: Google
    Benchmark), when they were built.

It prints the figures and writes its part of the Markdown report (between two marker lines,
so sections that others add to the file stay as they are).
"""

import argparse
import collections
import datetime
import json
import os
import platform
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
import region_layout  # noqa: E402  (the region layout, shared with the tests)

MIB = 1024 * 1024
SECTOR = 512
_LAYOUT = {tag: (distance, chunk) for tag, distance, _, chunk in region_layout.regions()}
RCFS_DISTANCE = _LAYOUT["rcfs"][0]  # recovery file system region: this many bytes before the end
FS_CHUNK = _LAYOUT["fs"][1]
RAW_CHUNK = _LAYOUT["rcfs"][1]
VERIFY_PIECE = 1 << 20  # the region writer reads its check of an image in pieces this long
RUN_TIMEOUT = 120  # seconds; one run that takes longer ends the benchmark
BEGIN = "<!-- scripts/bench.sh: figures and notes from here -->"
END = "<!-- scripts/bench.sh: end of its part -->"

GOALS = {"cached": 1.05, "honest": 1.10}
MEMORY_GOAL_KIB = 16 * 1024


class BenchError(Exception):
    pass


Run = collections.namedtuple("Run", "secs cpu status maxrss_kib hwm_kib out")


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
        self.yardstick = os.path.join(build, "bench", "bench_yardstick")
        for prog in (self.updater, self.devsim, self.updpkg, self.bench_rss, self.yardstick):
            if not os.access(prog, os.X_OK):
                raise BenchError(f"{prog} is missing (build the bench configuration first)")
        self.work = work
        self.root = os.path.join(work, "device")
        self.image = os.path.join(self.root, "dev", "mmcblk0")
        self.events_log = os.path.join(self.root, "sim", "events.log")

    def check(self, argv, **kw):
        res = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT * 5,
                             **kw)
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

    def env(self, honest=False):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("UPDATER_SIM_") and k != "UPDATER_EXEC_WRAPPER"}
        env["UPDATER_SIM_ROOT"] = self.root
        env["UPDATER_SIM_INSTANT"] = "1"
        if honest:
            env["UPDATER_SIM_MEDIUM"] = "direct"
        return env

    def timed(self, argv, honest=False, sample_memory=False):
        """Runs argv; returns its Run (wall and CPU seconds, status, memory, output).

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
                                env=self.env(honest), start_new_session=True)
        expired = threading.Event()

        def expire():
            expired.set()
            os.killpg(proc.pid, signal.SIGKILL)  # only the group this run started

        watchdog = threading.Timer(RUN_TIMEOUT, expire)
        watchdog.start()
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
        watchdog.cancel()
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
        if expired.is_set():
            raise BenchError(f"{' '.join(argv)} took more than {RUN_TIMEOUT} s")
        with open(os.path.join(self.work, "run.out"), "rb") as f:
            text = f.read().decode("latin-1")
        return Run(elapsed, cpu, code, maxrss, hwm[0], text)

    def syscalls(self, argv, honest=False):
        """System calls of one run of argv's own process (not of the commands it starts),
        by name, from `strace -c`; None without strace."""
        strace = shutil.which("strace")
        if strace is None:
            return None
        out = os.path.join(self.work, "run.strace")
        res = subprocess.run([strace, "-c", "-o", out] + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.env(honest), timeout=RUN_TIMEOUT)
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

    def bypasses_cache(self, argv):
        """Whether a run of argv reads the image past the host's cache (O_DIRECT opens or
        cache drops of the image seen by strace); None without strace."""
        strace = shutil.which("strace")
        if strace is None:
            return None
        out = os.path.join(self.work, "run.trace")
        subprocess.run([strace, "-f", "-e", "trace=openat,fadvise64", "-o", out] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.env(True), timeout=RUN_TIMEOUT)
        try:
            with open(out) as f:
                trace = f.read()
        except OSError:
            return None
        return bool(re.search(r"O_DIRECT(?!ORY)", trace)) or "POSIX_FADV_DONTNEED" in trace

    def events(self):
        try:
            with open(self.events_log) as f:
                return f.read()
        except OSError:
            return ""

    def run_updater(self, package, honest=False, sample_memory=False):
        run = self.timed([self.updater, "0", package], honest, sample_memory)
        if "data not same" in run.out or run.status not in (0, 1):
            with open(os.path.join(self.work, "run.err")) as f:
                raise BenchError(f"updater run failed (status {run.status}): "
                                 f"{f.read().strip()}")
        return run

    def run_yardstick(self, chunk, package, pkg_offset, size, dev_offset, drop=None,
                      verify_chunk=None):
        """The yardstick: the chunk loop alone (drop None), or with the flush and the second
        pass through the cache (drop "none") or past it ("fadvise", "direct")."""
        argv = [self.yardstick]
        if drop:
            argv += ["--honest", "--drop", drop]
            if verify_chunk:
                argv += ["--verify-chunk", str(verify_chunk)]
        argv += [str(chunk), package, str(pkg_offset), str(size), self.image, str(dev_offset)]
        run = self.timed(argv)
        if run.status != 0:
            raise BenchError(f"yardstick failed (status {run.status}): {run.out.strip()}")
        return run

    def same_bytes(self, package, pkg_offset, dev_offset, size):
        res = subprocess.run(["cmp", "-n", str(size), "-i", f"{pkg_offset}:{dev_offset}",
                              package, self.image], capture_output=True)
        return res.returncode == 0

    def unsettle(self, offset, size, chunk):
        """Turns the first byte of every chunk of the range, so that no chunk holds what any
        package brings: a writer that skips the chunks the memory already holds still writes
        every one, and the updater's side stays the yardstick's work."""
        fd = os.open(self.image, os.O_RDWR)
        try:
            for at in range(offset, offset + size, chunk):
                b = os.pread(fd, 1, at)
                if b:
                    os.pwrite(fd, bytes([b[0] ^ 0xFF]), at)
        finally:
            os.close(fd)

    def prepare(self, offset, size, chunk=None):
        """The state every timed run starts from, outside the timing: with `chunk`, every
        chunk of the range unlike the package's (unsettle); nothing dirty, and the image's
        range in the host's cache (an honest run leaves it dropped). Both paths start alike,
        so honest less cached is what the flush and the medium read cost."""
        if chunk:
            self.unsettle(offset, size, chunk)
        os.sync()
        fd = os.open(self.image, os.O_RDONLY)
        try:
            left, pos = size, offset
            while left:
                n = len(os.pread(fd, min(left, 8 * MIB), pos))
                if n == 0:
                    break
                left -= n
                pos += n
        finally:
            os.close(fd)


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


def alternate(runs, sides, before):
    """Runs the sides in turn, runs times each, the order turning by one every round so no
    side always follows the same one; before() ahead of each run. One list of runs a side."""
    out = [[] for _ in sides]
    for i in range(runs):
        for k in range(len(sides)):
            j = (i + k) % len(sides)
            before()
            out[j].append(sides[j]())
    return out


def phases(run):
    """The yardstick's own phase times ("loop=S flush=S verify=S digest=S")."""
    out = {}
    for kv in run.out.split():
        key, _, value = kv.partition("=")
        if key in ("loop", "flush", "verify", "digest"):
            try:
                out[key] = float(value)
            except ValueError:
                pass
    return out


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


def bench(args):
    results = {"machine": machine(), "runs": args.runs, "short_runs": args.short_runs,
               "honest_drop": args.honest_drop}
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

        # What the honest path really does in this build: flushes in the events log, and
        # reads past the host's cache seen by strace.
        before = len(r.events())
        r.prepare(p2_offset, sizes[-1], FS_CHUNK)
        r.run_updater(pkg, honest=True)
        results["honest_flushes"] = sum(
            1 for line in r.events()[before:].splitlines() if line.startswith("flush "))
        results["honest_bypasses"] = r.bypasses_cache([r.updater, "0", packages[sizes[0]][0]])

        def case(name, chunk, size, upd_pkgs, yard_pkg, yard_off, dev_offset, runs):
            turn = [0]

            def updater(honest):
                def go():
                    p = upd_pkgs[turn[0] % len(upd_pkgs)]
                    turn[0] += 1
                    return r.run_updater(p, honest=honest)
                return go

            def yardstick(drop):
                return lambda: r.run_yardstick(chunk, yard_pkg, yard_off, size, dev_offset,
                                               drop, args.verify_chunk)

            def summary(runs_):
                return {"secs": [x.secs for x in runs_], "cpu": [x.cpu for x in runs_],
                        "phases": [phases(x) for x in runs_]}

            # The cached path against the same work through the cache and against the chunk
            # loop alone; the honest path against the same work past the cache.
            out = {"size": size, "chunk": chunk}
            log(f"bench: {name}, cached path, {runs} runs of each of 3 sides")
            upd, same, loop = alternate(runs, [updater(False), yardstick("none"),
                                               yardstick(None)],
                                        lambda: r.prepare(dev_offset, size, chunk))
            out["cached"] = {"updater": summary(upd), "yardstick": summary(same),
                             "loop": summary(loop)}
            log(f"bench: {name}, honest path, {runs} runs of each of 2 sides")
            upd, same = alternate(runs, [updater(True), yardstick(args.honest_drop)],
                                  lambda: r.prepare(dev_offset, size, chunk))
            out["honest"] = {"updater": summary(upd), "yardstick": summary(same)}
            return out

        # Case 1: 400 MiB main file system, 256 KiB chunks.
        results["fs"] = case("main file system 400 MiB", FS_CHUNK, sizes[-1], [pkg], pkg, off,
                             p2_offset, args.runs)

        # Memory of both paths at 25, 100 and 400 MiB, and the cached path's time.
        growth = []
        for size in sizes:
            pkg_s, _ = packages[size]
            if size == sizes[-1]:
                times = results["fs"]["cached"]["updater"]["secs"]
            else:
                times = []
                for _ in range(args.growth_runs):
                    r.prepare(p2_offset, size, FS_CHUNK)
                    times.append(r.run_updater(pkg_s).secs)
            row = {"size": size, "times": times}
            for path, honest in (("cached", False), ("honest", True)):
                r.prepare(p2_offset, size, FS_CHUNK)
                mem = r.run_updater(pkg_s, honest=honest, sample_memory=True)
                row[path] = {"maxrss_kib": mem.maxrss_kib, "hwm_kib": mem.hwm_kib}
            growth.append(row)
        results["growth"] = growth
        for p, _ in packages.values():
            os.unlink(p)

        # Case 2: 10 MiB recovery file system, 512-byte chunks. Its version is compared
        # with the recorded one, so two packages with different versions take turns; each
        # such run ends at the mid-way reboot, as on the device.
        rc_img = os.path.join(work, "rcfs.img")
        rc_size = 10 * MIB
        r.make_image(rc_img, rc_size)
        rc_pkgs = []
        for version in (1, 2):
            p = os.path.join(work, f"rcfs-{version}.pkg")
            rc_pkgs.append((p, r.make_package(p, "rcfs", rc_img, version)))
        rc_offset = r.sectors * SECTOR - RCFS_DISTANCE
        r.run_updater(rc_pkgs[0][0])  # warm-up, and the check that the region gets the bytes
        if not r.same_bytes(rc_pkgs[0][0], rc_pkgs[0][1], rc_offset, rc_size):
            raise BenchError("the updater's run left different bytes in the rcfs region")
        results["rcfs"] = case("recovery file system 10 MiB", RAW_CHUNK, rc_size,
                               [p for p, _ in reversed(rc_pkgs)], rc_pkgs[0][0], rc_pkgs[0][1],
                               rc_offset, args.short_runs)

        # Fixed cost of a run of each kind and path: a one-byte image (two versions of the
        # recovery file system take turns, as above).
        tiny = os.path.join(work, "tiny.img")
        with open(tiny, "wb") as f:
            f.write(b"\x5a")
        fixed_pkgs = {"fs": [os.path.join(work, "tiny-fs.pkg")],
                      "rcfs": [os.path.join(work, f"tiny-rcfs-{v}.pkg") for v in (1, 2)]}
        r.make_package(fixed_pkgs["fs"][0], "fs", tiny, 1)
        for v, p in enumerate(fixed_pkgs["rcfs"], start=1):
            r.make_package(p, "rcfs", tiny, v)
        results["fixed"] = {}
        log(f"bench: fixed cost, {args.short_runs} runs of each kind and path")
        # The one byte is turned before each run, so every run writes its chunk.
        fixed_offset = {"fs": p2_offset, "rcfs": rc_offset}
        for kind, pkgs in fixed_pkgs.items():
            for path, honest in (("cached", False), ("honest", True)):
                r.prepare(fixed_offset[kind], 1, 1)
                r.run_updater(pkgs[-1], honest=honest)  # warm-up; the next run differs
                runs = []
                for i in range(args.short_runs):
                    r.prepare(fixed_offset[kind], 1, 1)
                    runs.append(r.run_updater(pkgs[i % len(pkgs)], honest=honest))
                results["fixed"][f"{kind}/{path}"] = {"secs": [x.secs for x in runs],
                                                      "cpu": [x.cpu for x in runs]}
        calls = r.syscalls([r.updater, "0", fixed_pkgs["fs"][0]])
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


def spread(xs):
    """min / median / max in seconds."""
    return f"{min(xs):.3f} / {med(xs):.3f} / {max(xs):.3f}"


def report(res):
    m = res["machine"]
    lines = []
    add = lines.append
    add(f"Machine: {m['cpu']}, {m['nproc']} processors, Linux {m['kernel']}; run {m['date']}. "
        "Every figure depends on this machine (its processor, its memory and the disk under "
        "the temporary folder); what carries over to the board is the ratios, not the times.")
    add("")
    honest_state = []
    if res.get("honest_bypasses") is True:
        honest_state.append("its medium reads bypass the host's cache (seen by strace)")
    elif res.get("honest_bypasses") is False:
        honest_state.append("**its medium reads do not bypass the host's cache in this build** "
                            "(no O_DIRECT open or cache drop seen by strace)")
    honest_state.append(f"{res.get('honest_flushes', 0)} descriptor flush(es) in a run of the "
                        "main file system (`sim/events.log`)")
    add(f"Runs: {res['runs']} of each side for 400 MiB, {res['short_runs']} for 10 MiB and the "
        "fixed cost, the sides taking turns; times are min / median / max of the whole "
        "process, wall clock. Every run starts with the image's range in the host's cache "
        "and nothing dirty. The updater's honest path (`UPDATER_SIM_MEDIUM=direct`): "
        + "; ".join(honest_state) + ".")
    add("")
    add("Yardsticks (`bench_yardstick`, the same chunk lengths as the updater): *same work, "
        "cached*: the chunk loop (package read, write, read-back, compare), then flush, "
        "then the whole image read again through the host's cache in the writer's 1 MiB "
        "pieces and compared by the writer's running digest; *same work, honest*: the same "
        f"with the second pass read past the cache ({res.get('honest_drop', 'direct')}); "
        "*chunk loop only*: no flush and no second pass, what the writer did before.")
    add("")
    add("| Case | Updater path | Against | Updater (s) | Yardstick (s) | Ratio of medians "
        "| Less the fixed cost | Goal |")
    add("|---|---|---|---|---|---|---|---|")
    rows = (("cached", "yardstick", "same work, cached", GOALS["cached"]),
            ("cached", "loop", "chunk loop only", None),
            ("honest", "yardstick", "same work, honest", GOALS["honest"]))
    for key, label in (("fs", "main file system, 400 MiB, 256 KiB chunks"),
                       ("rcfs", "recovery file system, 10 MiB, 512-byte chunks")):
        c = res[key]
        for path, side, against, goal in rows:
            u, y = c[path]["updater"]["secs"], c[path][side]["secs"]
            fixed = med(res["fixed"][f"{key}/{path}"]["secs"])
            ratio, less = med(u) / med(y), (med(u) - fixed) / med(y)
            if goal is None:
                verdict = "none (not the same work)"
            elif ratio <= goal:
                verdict = f"{goal:.2f}: met"
            elif less <= goal:
                verdict = f"{goal:.2f}: met less the fixed cost"
            else:
                verdict = f"{goal:.2f}: **not met**"
            add(f"| {label} | {path} | {against} | {spread(u)} | {spread(y)} | {ratio:.2f} | "
                f"{less:.2f} | {verdict} |")
    add("")
    add("Where the time goes, from the yardsticks' own phases (medians): the chunk loop; the "
        "flush; the second pass (read and digest); the digest alone, both passes, measured "
        "apart on bytes in memory. The last columns: the updater's median on each path less "
        "its chunk-loop-only yardstick.")
    add("")
    add("| Case | Yardstick | Loop | Flush | Second pass | Digest alone | Updater less loop "
        "only |")
    add("|---|---|---|---|---|---|---|")
    for key, label in (("fs", "400 MiB, 256 KiB"), ("rcfs", "10 MiB, 512 B")):
        c = res[key]
        loop = med(c["cached"]["loop"]["secs"])
        for path, against in (("cached", "same work, cached"), ("honest", "same work, honest")):
            ph = c[path]["yardstick"]["phases"]
            cell = lambda name: f"{med([p[name] for p in ph]) * 1000:.1f} ms"  # noqa: E731
            du = med(c[path]["updater"]["secs"]) - loop
            add(f"| {label} | {against} | {cell('loop')} | {cell('flush')} | "
                f"{cell('verify')} | {cell('digest')} | {path}: {du * 1000:.1f} ms |")
    add("")
    add("| Fixed cost of a run (one-byte image) | Wall (median) | CPU (median) |")
    add("|---|---|---|")
    for name, f in res["fixed"].items():
        kind, path = name.split("/")
        label = {"fs": "main file system", "rcfs": "recovery file system"}[kind]
        add(f"| {label}, {path} | {med(f['secs']) * 1000:.1f} ms | "
            f"{med(f['cpu']) * 1000:.1f} ms |")
    if "fixed_syscalls" in res:
        calls = res["fixed_syscalls"]
        top = sorted(calls.items(), key=lambda kv: (-kv[1], kv[0]))[:6]
        add("")
        add(f"System calls of the updater's own process in the cached one-byte run of the "
            f"main file system (`strace -c`, the commands it starts not counted): "
            f"{sum(calls.values())}; most: "
            + ", ".join(f"{name} {n}" for name, n in top) + ".")
    add("")
    # Flat: on each path the peak moves by less than a 256 KiB chunk from 25 to 400 MiB.
    spans = {path: [g[path]["hwm_kib"] for g in res["growth"]] for path in ("cached", "honest")}
    peak = max(max(v) for v in spans.values())
    flat = all(max(v) - min(v) < 256 for v in spans.values())
    verdict = "met" if peak < MEMORY_GOAL_KIB and flat else "**not met**"
    add("Memory: the updater's peak (VmHWM, its own process) from 25 to 400 MiB: "
        + "; ".join(f"{path} path {min(v)} to {max(v)} KiB" for path, v in spans.items())
        + f"; goal flat and under 16 MiB: {verdict}.")
    add("")
    add("| Main file system | Cached time (median) | MiB/s | Peak RSS cached / honest (VmHWM) "
        "| ru_maxrss cached / honest (with its shell commands) |")
    add("|---|---|---|---|---|")
    for g in res["growth"]:
        t = med(g["times"])
        add(f"| {g['size'] // MIB} MiB | {t:.3f} s | {g['size'] / MIB / t:.0f} | "
            f"{g['cached']['hwm_kib']} / {g['honest']['hwm_kib']} KiB | "
            f"{g['cached']['maxrss_kib']} / {g['honest']['maxrss_kib']} KiB |")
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


def run_and_report(name, bench, report, args, begin, end):
    """Runs `bench(args)`, prints `report` of its result, keeps the result as JSON in
    args.json and puts the report between `begin` and `end` of args.out where they are given;
    the exit status (1 when the bench failed, with its line)."""
    try:
        res = bench(args)
    except BenchError as e:
        log(f"{name}: {e}")
        return 1
    text = report(res)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    if args.out:
        replace_part(args.out, begin, end, text.rstrip("\n"))
    return 0


def replace_part(path, begin, end, ours):
    """Puts `ours` (from the marker line `begin` to the marker line `end`) in the report in place
    of what stands between those markers, keeping the rest of the file, where other sections
    may follow; a report without them gets it at its end."""
    try:
        with open(path) as f:
            old = f.read()
    except OSError:
        old = "# Performance\n"
    if begin in old and end in old:
        head, _, rest = old.partition(begin)
        _, _, tail = rest.partition(end)
        text = head + ours + tail
    else:
        text = old.rstrip("\n") + "\n\n" + ours + "\n"
    with open(path, "w") as f:
        f.write(text)


def write_report(path, table, notes):
    """Replaces this script's part of the report (between its marker lines)."""
    ours = BEGIN + "\n\nFigures written by `scripts/bench.sh` (do not edit them by hand).\n\n"
    ours += table
    if notes:
        ours += "\n" + notes.rstrip("\n") + "\n"
    replace_part(path, BEGIN, END, ours + "\n" + END)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="release build folder")
    ap.add_argument("--runs", type=int, default=10, help="runs of each side (default 10)")
    ap.add_argument("--short-runs", type=int, default=20,
                    help="runs of each side of the short cases: 10 MiB and the fixed cost "
                         "(default 20)")
    ap.add_argument("--growth-runs", type=int, default=3,
                    help="runs per size below 400 MiB (default 3)")
    ap.add_argument("--verify-chunk", type=int, default=VERIFY_PIECE,
                    help="length of the honest yardstick's medium reads (default: the region "
                         "writer's, 1 MiB)")
    ap.add_argument("--honest-drop", choices=("fadvise", "direct"), default="direct",
                    help="how the honest yardstick reads past the cache (default direct, as "
                         "UPDATER_SIM_MEDIUM=direct does)")
    ap.add_argument("--out", help="Markdown report whose benchmark part is written")
    ap.add_argument("--notes", help="Markdown text added after the figures")
    ap.add_argument("--json", help="raw figures to write as JSON")
    args = ap.parse_args()
    if args.runs < 1 or args.short_runs < 1:
        print("bench: --runs and --short-runs must be 1 or more", file=sys.stderr)
        return 2
    try:
        res = bench(args)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    table = report(res)
    print(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    if args.out:
        notes = ""
        if args.notes and os.path.exists(args.notes):
            with open(args.notes) as n:
                notes = n.read()
        write_report(args.out, table, notes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
