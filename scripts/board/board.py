#!/usr/bin/env python3
"""The board's program on an emulated board (QEMU's vexpress-a9 with a Debian kernel), held
against the simulator running the same packages on a simulated device of the same size.

Started by scripts/test-board.sh once the kernel, the initramfs images and the device tree are
made (see there). Every check prints one line, `test-board: ok: ...` or `test-board: FAILED:
...`; figures are printed as `test-board: account: ...`. Exit status 0 when every check
passed, 1 otherwise.

The scenes, all on a raw 1 GiB card image (2097152 sectors, sparse on the host) with the
reboot flag on a small disk of its own, and, but for the damaged package, the build with the
test key on packages signed with it, held against the simulator's build with the same key:
  factory   package A in factory mode on a blank card, against the simulator's run;
  field     package B, a field update that takes the mid-way reboot (two boots);
  cuts      the same update with QEMU killed at a seeded moment of its first boot and at
            seeded points inside the second boot's kernel and main file system; the card is
            inspected right after, then powered on again, and while the flag is set the
            start-up runs the update by itself, until the update ends;
  refusals  a damaged package on the build without keys, and an unsigned one on the build
            with the test key: the card afterwards, byte for byte, against the simulator's
            card after the same run.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SECTORS = 2097152
PACKAGE = "/mnt/updatesd/update.pkg"
PROJECT = "PRJ-BOARD"
KINDS = ["boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"]
# Raw images of a few sectors, but for the kernel and the main file system (in 256 KiB chunks
# and a remainder), which the emulated card takes about 0.2 s and 0.9 s to take, so that a
# cut lands inside each.
SIZES = {"boot": 1700, "hard": 700, "oem": 400, "rckn": 2100, "rcfs": 1100,
         "kn": 524288 + 3000, "logo": 900, "fs": 8 * 262144 + 5000}
# Where the kernel's region starts: 0x1501000 bytes before the end of the memory.
KERNEL_AT = SECTORS * 512 - 0x1501000
KIND_NAMES = {"kn": "kernel", "fs": "main file system"}
# The share of an image's sectors a cut is placed in (see Scene.cut_moments).
REACH = 0.75
# A field run that fails with the flag set waits for a person instead of rebooting.
UNFINISHED = "Update not finished"
# The panel's pixel memory: 600 x 800 at 16 bits, a whole number of sectors.
PANEL_BYTES = 600 * 800 * 2
BOOT_TIMEOUT = 180
# The reboot flag's own disk: its first bytes are the flag's file.
FLAG_BYTES = 4096

lock = threading.Lock()
results = {"ok": 0, "failed": 0}


def say(text):
    with lock:
        print("test-board: " + text, flush=True)


def check(name, ok, detail=""):
    with lock:
        results["ok" if ok else "failed"] += 1
    say(("ok: " if ok else "FAILED: ") + name + (": " + detail if detail else ""))
    return ok


# ROTATE[c] adds c to every byte (mod 256), as a table for bytes.translate.
ROTATE = [bytes((x + c) & 0xFF for x in range(256)) for c in range(256)]


def image_bytes(size, seed):
    """Deterministic bytes, different for every seed: byte i is
    (seed * 37 + i * 7 + (i >> 9) * 13 + 1) mod 256, built a 512-byte block at a time (the
    blocks repeat every 256)."""
    base = bytes((seed * 37 + k * 7 + 1) & 0xFF for k in range(512))
    period = b"".join(base.translate(ROTATE[(j * 13) & 0xFF]) for j in range(256))
    return (period * (size // len(period) + 1))[:size]


def run(args, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", **kw)


def copy_sparse(src, dst):
    subprocess.run(["cp", "--sparse=always", src, dst], check=True)


def extents(fd, start, end):
    """The ranges of a sparse file between start and end that hold data (the rest reads as
    zeros)."""
    out = []
    at = start
    while at < end:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # no data after `at`
            break
        if data >= end:
            break
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
        out.append((data, hole))
        at = hole
    return out


def same_bytes(a, b, start=0, length=None):
    """Whether two card images hold the same bytes in a range (default: all of both, which
    must be of one size). Only where either holds data is read."""
    size = os.path.getsize(a)
    if length is None:
        if os.path.getsize(b) != size:
            return False
        length = size
    end = start + length
    fa, fb = os.open(a, os.O_RDONLY), os.open(b, os.O_RDONLY)
    try:
        for lo, hi in sorted(extents(fa, start, end) + extents(fb, start, end)):
            at = lo
            while at < hi:
                n = min(hi - at, 1 << 20)
                if os.pread(fa, n, at) != os.pread(fb, n, at):
                    return False
                at += n
        return True
    finally:
        os.close(fa)
        os.close(fb)


class Tools:
    def __init__(self, sim_build):
        self.devsim = os.path.join(sim_build, "tools/devsim/devsim")
        self.updpkg = os.path.join(sim_build, "tools/updpkg/updpkg")
        self.updater = os.path.join(sim_build, "driver/updater")
        self.updater_testkeys = os.path.join(sim_build, "driver/updater_testkeys")

    def audit(self, package, card):
        r = run([self.updpkg, "audit", package, card, "--json"])
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {"same": False, "kinds": [], "error": r.stdout + r.stderr}

    def sim_device(self, root, card=None, package=None):
        """A simulated device of the board's size; its memory a copy of CARD when given."""
        shutil.rmtree(root, ignore_errors=True)
        r = run([self.devsim, "create", root, "--sectors", str(SECTORS)])
        if r.returncode != 0:
            raise RuntimeError("devsim create: " + r.stderr)
        if card:
            os.remove(os.path.join(root, "dev/mmcblk0"))
            copy_sparse(card, os.path.join(root, "dev/mmcblk0"))
        if package:
            shutil.copy(package, os.path.join(root, PACKAGE.lstrip("/")))

    def sim_boot(self, root, factory, updater=None):
        env = dict(os.environ)
        env["UPDATER_BIN"] = updater or self.updater
        for name in list(env):
            if name.startswith("UPDATER_SIM_"):
                del env[name]
        args = [self.devsim, "boot", root] + (["--factory"] if factory else []) + [PACKAGE]
        return run(args, env=env)


def sim_consoles(root):
    out = []
    n = 1
    while os.path.exists(os.path.join(root, f"sim/console-{n}.log")):
        with open(os.path.join(root, f"sim/console-{n}.log"), errors="replace") as f:
            out.append(f.read())
        n += 1
    return out


def sim_account(root):
    """The simulator's account of each run (sim/io.log), or None where it keeps none."""
    path = os.path.join(root, "sim/io.log")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


STAMP = re.compile(r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}[.-][0-9]{2}:[0-9]{2}:[0-9]{2}")


def normal_console(text):
    """A console as compared: the program's path and the build stamp replaced, and the
    version line that the real mkdosfs prints (the simulator's stand-in prints none)
    dropped."""
    lines = text.replace("\r", "").split("\n")
    for i in range(len(lines) - 1):
        if lines[i] == "----------" and lines[i + 1].endswith(":"):
            lines[i + 1] = "PROGRAM:"
            break
    lines = [STAMP.sub("STAMP", line) for line in lines if not line.startswith("mkfs.fat ")]
    return "\n".join(lines)


def first_difference(a, b):
    la, lb = a.split("\n"), b.split("\n")
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else "<end>"
        y = lb[i] if i < len(lb) else "<end>"
        if x != y:
            return f"line {i + 1}: board {x!r}, simulator {y!r}"
    return "none"


class Board:
    """Boots the emulated board once per call; the card is changed in place."""

    def __init__(self, work, kernel, dtb):
        self.work = work
        self.kernel = kernel
        self.dtb = dtb
        self.count = 0

    def boot(self, name, card, medium, initrd, factory=0, panel=None, cut_at=None,
             cut_when=None):
        """One boot of CARD (its flag on CARD.flag). QEMU is killed CUT_AT seconds after the
        run's first write, or as soon as the card holds CUT_WHEN's bytes at CUT_WHEN's offset
        (a pair)."""
        with lock:
            self.count += 1
        log = os.path.join(self.work, f"{name}.serial")
        qlog = os.path.join(self.work, f"{name}.qemu")
        for p in (log, qlog):
            if os.path.exists(p):
                os.remove(p)
        append = f"console=ttyAMA0 quiet fbcon=map:1 BOARD_FACTORY={factory} BOARD_PKG={PACKAGE}"
        cmd = ["qemu-system-arm", "-M", "vexpress-a9", "-m", "512", "-no-reboot",
               "-display", "none", "-monitor", "none", "-serial", "file:" + log,
               "-kernel", self.kernel, "-initrd", initrd, "-dtb", self.dtb, "-append", append,
               "-drive", f"if=sd,format=raw,file={card},cache=unsafe",
               "-drive", f"if=none,id=medium,format=raw,file={medium},readonly=on",
               "-device", "virtio-blk-device,drive=medium,serial=medium",
               "-drive", f"if=none,id=flag,format=raw,file={card}.flag",
               "-device", "virtio-blk-device,drive=flag,serial=flag"]
        if panel:
            cmd += ["-drive", f"if=none,id=panel,format=raw,file={panel}",
                    "-device", "virtio-blk-device,drive=panel,serial=panel"]
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        began = time.monotonic()
        with open(qlog, "w") as qerr:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qerr, stderr=qerr,
                                    env=env)
        started = status_at = ended_at = None
        killed = timed_out = False
        text = ""
        io = []  # (seconds since the run's start, sectors written so far), as first seen
        # QEMU writes the card's sectors into the image file as the guest's driver hands them
        # over, so the host sees the card's progress at once, with no help from the guest
        # (whose own reports come a second apart while the card is busy).
        card_fd = os.open(card, os.O_RDONLY) if cut_when else None
        while True:
            done = proc.poll() is not None
            try:
                with open(log, errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            now = time.monotonic()
            if started is None and "BOARD: start" in text:
                started = now
            if status_at is None and "BOARD: status" in text:
                status_at = now
            if ended_at is None and "BOARD: end" in text:
                ended_at = now
            if started is not None:
                seen = re.findall(r"^BOARD: io (\d+)", text, re.M)
                io += [(now - started, int(v)) for v in seen[len(io):]]
            if done:
                break
            # The cut is timed from the first write the guest reports (the time the program
            # takes to start varies by seconds under emulation); a run that ends sooner than
            # the reference run did is cut right after its end.
            if (cut_at is not None or cut_when is not None) and (
                    status_at is not None or
                    (cut_at is not None and io and now - started - io[0][0] >= cut_at) or
                    (cut_when is not None and
                     os.pread(card_fd, len(cut_when[1]), cut_when[0]) == cut_when[1])):
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                killed = True
                break
            # The guest's power-off or reboot ends QEMU; a guest that hangs there is ended.
            if (ended_at is not None and now - ended_at > 15) or now - began > BOOT_TIMEOUT:
                timed_out = ended_at is None
                proc.kill()
                proc.wait()
                break
            time.sleep(0.005 if cut_when else 0.02)
        if card_fd is not None:
            os.close(card_fd)
        if killed:
            # What the guest printed up to the cut.
            with open(log, errors="replace") as f:
                text = f.read()
        return BootResult(text, killed, timed_out, started, status_at, began, io,
                          read_flag(card))


def read_flag(card):
    """The reboot flag as the card's flag disk holds it: what the board keeps across a cut."""
    with open(card + ".flag", "rb") as f:
        return f.read(1).decode(errors="replace")


def write_flag(card, value):
    with open(card + ".flag", "wb") as f:
        f.write(value.encode() + b"\n")
        f.truncate(FLAG_BYTES)


class BootResult:
    def __init__(self, text, killed, timed_out, started, status_at, began, io, flag):
        self.io = io
        self.killed = killed
        self.timed_out = timed_out
        self.seconds = time.monotonic() - began
        self.run_seconds = (status_at - started) if started and status_at else None
        text = text.replace("\r", "")
        self.text = text
        report = {}
        for line in text.split("\n"):
            m = re.match(r"BOARD: ([a-z-]+) ?(.*)$", line)
            if m:
                report.setdefault(m.group(1), m.group(2).strip())
        self.status = int(report["status"]) if "status" in report else None
        self.led = report.get("led", "").split()
        # The flag disk's value; the start-up's own reading at the end must agree with it
        # (a value written but not yet on the disk would not).
        self.flag = flag
        if not killed and report.get("flag") != flag:
            self.flag = f"{flag} on its disk but {report.get('flag')} read by the start-up"
        self.end = report.get("end")
        m = re.match(r"sectors (\d+)", report.get("written", ""))
        self.written = int(m.group(1)) if m else None
        c = text.find("BOARD: console begin\n")
        e = text.find("BOARD: console end")
        self.console = text[c + len("BOARD: console begin\n"):e] if c >= 0 and e > c else None

    def summary(self):
        if self.killed:
            return "killed"
        if self.timed_out:
            return "no end within %d s" % BOOT_TIMEOUT
        return (f"status {self.status}, LED {' '.join(self.led) or '-'}, flag {self.flag}, "
                f"end {self.end}")


def account(name, boot, sim_line):
    kernel = ("kernel: %d sectors written (%d bytes)" % (boot.written, boot.written * 512)
              if boot.written is not None else "kernel: no figure")
    # The simulator's account of the same run, when this build's simulator keeps one.
    sim = ("simulator: " + sim_line) if sim_line else "simulator: keeps no account (no sim/io.log)"
    say(f"account: {name}: {kernel}; {sim}")


class Scene:
    def __init__(self, args):
        self.work = args.work
        self.tools = Tools(args.sim_build)
        self.board = Board(args.work, args.kernel, args.dtb)
        # The program as its preset builds it, without keys: only the damaged package.
        self.initrd_plain = args.initrd
        # With the test key built in, as a board ships: every other scene.
        self.initrd = args.initrd_testkey
        self.key = args.key
        self.cuts = args.cuts
        self.seed = args.seed

    def path(self, name):
        return os.path.join(self.work, name)

    def make_packages(self):
        def package(name, version, seed, sign):
            parts = []
            for i, kind in enumerate(KINDS):
                data = bytearray(image_bytes(SIZES[kind], seed + i))
                if kind == "oem":
                    data[4:68] = bytes(64)
                    data[4:4 + len(PROJECT)] = PROJECT.encode()
                img = self.path(f"{name}-{kind}.img")
                with open(img, "wb") as f:
                    f.write(data)
                parts.append(f"{kind}={img}:{version}")
            pkg = self.path(f"{name}.pkg")
            r = run([self.tools.updpkg, "build", "-o", pkg] +
                    (["--sign", self.key] if sign else []) + parts)
            if r.returncode != 0:
                raise RuntimeError("updpkg build: " + r.stderr)
            return pkg

        self.pkg = {"a": package("a", 1, 1, True), "unsigned": package("b", 2, 101, False)}
        # B signed: the same sections as the unsigned one.
        self.pkg["b"] = self.path("b-signed.pkg")
        r = run([self.tools.updpkg, "sign", self.pkg["unsigned"], "--key", self.key,
                 "-o", self.pkg["b"]])
        if r.returncode != 0:
            raise RuntimeError("updpkg sign: " + r.stderr)
        # Damaged: the last section runs past the end of the file.
        damaged = self.path("damaged.pkg")
        shutil.copy(self.pkg["unsigned"], damaged)
        os.truncate(damaged, os.path.getsize(damaged) - 1000)
        self.pkg["damaged"] = damaged
        self.medium = {}
        for name, pkg in self.pkg.items():
            med = self.path(f"medium-{name}.img")
            if os.path.exists(med):
                os.remove(med)
            with open(med, "wb") as f:
                f.truncate(max(4, os.path.getsize(pkg) // (1 << 20) + 2) << 20)
            for cmd in (["mkfs.vfat", "-n", "UPDATESD", med],
                        ["mcopy", "-i", med, pkg, "::" + os.path.basename(PACKAGE)]):
                r = run(cmd)
                if r.returncode != 0:
                    raise RuntimeError(" ".join(cmd) + ": " + r.stderr)
            self.medium[name] = med

    def new_card(self, name, src=None):
        """A card image and its flag disk: blank with the flag 0, or copies of SRC's."""
        card = self.path(name)
        if os.path.exists(card):
            os.remove(card)
        if src:
            copy_sparse(src, card)
            shutil.copy(src + ".flag", card + ".flag")
        else:
            with open(card, "wb") as f:
                f.truncate(SECTORS * 512)
            write_flag(card, "0")
        return card

    # 1. The factory run on a blank card.
    def factory(self):
        card = self.new_card("factory.img")
        panel = self.path("factory-panel.raw")
        with open(panel, "wb") as f:
            f.truncate(PANEL_BYTES)
        sim = self.path("sim-factory")
        self.tools.sim_device(sim, package=self.pkg["a"])
        self.tools.sim_boot(sim, factory=True, updater=self.tools.updater_testkeys)
        b = self.board.boot("factory", card, self.medium["a"], self.initrd, factory=1,
                            panel=panel)
        check("factory run", b.status == 1 and b.led[-1:] == ["3"] and b.flag == "0",
              b.summary())
        sim_console = (sim_consoles(sim) or [""])[0]
        same = b.console is not None and normal_console(b.console) == normal_console(sim_console)
        check("factory console as the simulator's", same,
              "" if same else first_difference(normal_console(b.console or ""),
                                               normal_console(sim_console)))
        audit = self.tools.audit(self.pkg["a"], card)
        check("factory audit", audit.get("same") is True, audit_text(audit))
        parts = partitions(card)
        check("factory partition table",
              len(parts) == 4 and parts == partitions(os.path.join(sim, "dev/mmcblk0")),
              ", ".join(f"p{i + 1} {s}+{n} type {t}" for i, (s, n, t) in enumerate(parts)))
        check("factory partition 1 clean", self.fsck_partition1(card, parts))
        # Partition 1 is the real mkdosfs's (its volume id and FATs), the rest the program's.
        if parts:
            p1, p1_end = parts[0][0] * 512, (parts[0][0] + parts[0][1]) * 512
            sim_card = os.path.join(sim, "dev/mmcblk0")
            check("factory card as the simulator's outside partition 1",
                  same_bytes(card, sim_card, 0, p1) and
                  same_bytes(card, sim_card, p1_end, SECTORS * 512 - p1_end))
        show = self.path("factory-show")
        os.makedirs(os.path.join(show, "sim"), exist_ok=True)
        os.makedirs(os.path.join(show, "sys/class/graphics/fb0"), exist_ok=True)
        with open(os.path.join(show, "sys/class/graphics/fb0/virtual_size"), "w") as f:
            f.write("600,800\n")
        shutil.copy(panel, os.path.join(show, "sim/panel.raw"))
        board_text = run([self.tools.devsim, "show", show, "--text"]).stdout
        sim_text = run([self.tools.devsim, "show", sim, "--text"]).stdout
        check("factory panel as the simulator's glass",
              STAMP.sub("STAMP", board_text) == STAMP.sub("STAMP", sim_text) and board_text,
              " / ".join(line for line in board_text.split("\n") if line.strip())[:120])
        account("factory", b, (sim_account(sim) or [None])[0])
        self.installed = self.new_card("installed.img", card)
        self.region_at = {"kn": KERNEL_AT, "fs": parts[1][0] * 512 if len(parts) > 1 else 0}
        self.sim_installed = sim

    def fsck_partition1(self, card, parts):
        if not parts:
            return False
        start, size = parts[0][0], parts[0][1]
        p1 = self.path("factory-p1.img")
        r = run(["dd", f"if={card}", f"of={p1}", "bs=1M", "iflag=skip_bytes,count_bytes",
                 f"skip={start * 512}", f"count={size * 512}", "conv=sparse"])
        ok = r.returncode == 0 and run(["fsck.fat", "-n", p1]).returncode == 0
        os.remove(p1)
        return ok

    # 2. The field update with its mid-way reboot.
    def field(self):
        card = self.new_card("field.img", self.installed)
        b1 = self.board.boot("field-1", card, self.medium["b"], self.initrd)
        self.after_first = self.new_card("field-after-1.img", card)
        b2 = self.board.boot("field-2", card, self.medium["b"], self.initrd)
        audit = self.tools.audit(self.pkg["b"], card)
        ok = (b1.status == 0 and b1.end == "reboot" and b1.flag == "1" and
              b2.status == 1 and b2.end == "reboot" and b2.flag == "0" and audit.get("same"))
        check("field update with the mid-way reboot", ok,
              f"boot 1: {b1.summary()}; boot 2: {b2.summary()}; audit {audit_text(audit)}")
        # The simulator's run of the same update, for its account.
        sim = self.path("sim-field")
        self.tools.sim_device(sim, card=self.installed, package=self.pkg["b"])
        self.tools.sim_boot(sim, factory=False, updater=self.tools.updater_testkeys)
        self.sim_updated = os.path.join(sim, "dev/mmcblk0")
        consoles = sim_consoles(sim)
        diffs = []
        for i, b in enumerate((b1, b2)):
            theirs = normal_console(consoles[i]) if i < len(consoles) else "<no run>"
            ours = normal_console(b.console or "")
            if ours != theirs:
                diffs.append(f"boot {i + 1}: " + first_difference(ours, theirs))
        check("field consoles as the simulator's", not diffs and len(consoles) == 2,
              "; ".join(diffs) or f"simulator: {len(consoles)} runs")
        check("field card as the simulator's, byte for byte", same_bytes(card, self.sim_updated))
        lines = sim_account(sim) or []
        account("field boot 1", b1, lines[0] if lines else None)
        account("field boot 2", b2, lines[1] if len(lines) > 1 else None)
        self.window1 = write_window(b1)
        self.written = [b1.written, b2.written]

    # 3. Power cuts at seeded moments over the two boots of the field update.
    def cut_moments(self):
        """The first cut at a seeded moment within the writes of boot 1 (a few sectors: the
        raw images and the version block); the others inside boot 2's kernel and main file
        system by turns, each once the card holds the package's sector at a seeded offset
        within its share of the first REACH of the image (the cut comes a few milliseconds
        later, while the card still takes the image's later sectors)."""
        rng = random.Random(self.seed)
        a1, b1 = self.window1
        moments = [(1, "time", a1 + rng.random() * (b1 - a1))]
        order = ["kn" if i % 2 == 0 else "fs" for i in range(self.cuts - 1)]
        for i, kind in enumerate(order):
            share, shares = order[:i].count(kind), order.count(kind)
            sectors = int(REACH * SIZES[kind]) // 512 - 1
            moments.append((2, kind, 512 * (1 + int((share + rng.random()) / shares * sectors))))
        return moments

    def cut(self, index, boot_no, target, at):
        name = f"cut-{index}"
        card = self.new_card(name + ".img", self.installed if boot_no == 1 else self.after_first)
        if target == "time":
            where = f"cut {index} in boot 1 {at:.2f} s after its first write"
            b = self.board.boot(name, card, self.medium["b"], self.initrd, cut_at=at)
        else:
            where = (f"cut {index} in boot 2's {KIND_NAMES[target]} once the card holds its "
                     f"byte {at}")
            with open(self.path(f"b-{target}.img"), "rb") as f:
                f.seek(at)
                sector = f.read(512)
            b = self.board.boot(name, card, self.medium["b"], self.initrd,
                                cut_when=(self.region_at[target] + at, sector))
        seen = re.findall(r"^BOARD: io (\d+)", b.text, re.M)
        where += (f", {seen[-1] if seen else 0} of {self.written[boot_no - 1]} sectors written at "
                  "the guest's last look")
        if not b.killed:
            check(where, False, "the guest ended before the cut: " + b.summary())
            return
        if b.status is not None:
            where += " (the run had ended: a cut after its last write)"
        # Right after the cut: no version recorded over an image that is not the package's,
        # and a cut meant for an image has left it part the package's, part the old one.
        audit = self.tools.audit(self.pkg["b"], card)
        kinds = {k["kind"]: k for k in audit.get("kinds", [])}
        wrong = [k for k, v in kinds.items()
                 if v.get("recorded") == v.get("version") and v.get("result") != "same"]
        current = [k for k, v in kinds.items() if v.get("result") == "same"]
        problems = []
        if "kinds" not in audit:
            problems.append(audit_text(audit))
        if wrong:
            problems.append("VERSION RECORDED OVER A FOREIGN IMAGE: " + " ".join(wrong))
        notes = [f"after the cut current: {' '.join(current) or 'none'}"]
        if target != "time":
            held = kinds.get(target, {})
            into = held.get("differs_at") or 0
            if held.get("result") == "same" or into <= 0:
                problems.append(f"the cut missed the {KIND_NAMES[target]} "
                                f"({target} {held.get('result')})")
            else:
                notes.append(f"{target} the package's up to byte {into} of {held.get('size')}")
        # What powers the board on next: with the flag set its start-up runs the update again
        # by itself; with it clear it starts its system, and only a person can finish the
        # update. The run that writes the main system must leave the flag set.
        flag = read_flag(card)
        if flag == "1":
            notes.append("flag 1: the start-up resumes by itself")
        elif boot_no == 1:
            notes.append("flag clear: a person starts the update again")
        else:
            check(where, False, "; ".join(problems + notes) +
                  f"; FLAG {flag!r} AFTER A CUT IN THE MAIN SYSTEM: the board would start "
                  "its system as the cut left it")
            return
        boots = []
        for k in range(3):
            r = self.board.boot(f"{name}-again-{k + 1}", card, self.medium["b"], self.initrd)
            boots.append(r)
            if r.killed or r.timed_out or r.status is None or r.flag != "1" or \
                    UNFINISHED in (r.console or ""):
                break
        last = boots[-1]
        final = self.tools.audit(self.pkg["b"], card)
        if UNFINISHED in (last.console or ""):
            problems.append("the run stopped and waits: " + UNFINISHED)
        if not (last.status == 1 and last.flag == "0" and last.end == "reboot"):
            problems.append("the update did not end")
        if final.get("same") is not True:
            problems.append("audit " + audit_text(final))
        elif not same_bytes(card, self.sim_updated):
            problems.append("the card DIFFERS from the simulator's after the uncut update")
        notes.append(f"then {len(boots)} boot(s), last {last.summary()}, audit "
                     + audit_text(final)
                     + (", the card as the simulator's" if not problems else ""))
        check(where, not problems, "; ".join(problems + notes))

    # 4. Refusals: the card afterwards as the simulator's card after the same run.
    def refusal(self, case):
        name = f"refusal-{case}"
        card = self.new_card(name + ".img", self.installed)
        # The unsigned package on the build with the key; the damaged one on the build
        # without keys, whose own reading of the package must find the damage (with keys the
        # signature check would refuse it first).
        keyed = case == "unsigned"
        b = self.board.boot(name, card, self.medium[case],
                            self.initrd if keyed else self.initrd_plain)
        sim = self.path("sim-" + name)
        self.tools.sim_device(sim, card=self.installed, package=self.pkg[case])
        self.tools.sim_boot(sim, factory=False,
                            updater=self.tools.updater_testkeys if keyed else None)
        sim_card = os.path.join(sim, "dev/mmcblk0")
        same = same_bytes(card, sim_card)
        untouched = same_bytes(card, self.installed)
        sim_console = (sim_consoles(sim) or [""])[0]
        console_same = (b.console is not None and
                        normal_console(b.console) == normal_console(sim_console))
        check(f"refusal of the {case} package", same and console_same and b.status == 1,
              f"{b.summary()}; card "
              + ("as the simulator's" if same else "DIFFERS from the simulator's")
              + (", nothing written" if untouched else ", written to")
              + ("" if console_same else "; console differs at " + first_difference(
                  normal_console(b.console or ""), normal_console(sim_console))))
        account(name, b, (sim_account(sim) or [None])[0])


def write_window(boot):
    """When a run wrote, in seconds since the first write it reported: up to the last change
    of the kernel's count (looked at every 0.1 s) and a little after."""
    if not boot.io:
        return (0.0, 1.0)
    return (0.0, boot.io[-1][0] - boot.io[0][0] + 0.1)


def partitions(card):
    """The table as `sfdisk -d` shows it: (start, size, type) of each partition."""
    text = run(["sfdisk", "-d", card]).stdout
    return [(int(a), int(b), t) for a, b, t in
            re.findall(r"^\S+ : start=\s*(\d+), size=\s*(\d+), type=(\w+)", text, re.M)]


def audit_text(audit):
    if "error" in audit:
        return "audit failed: " + audit["error"].strip()[:200]
    kinds = audit.get("kinds", [])
    if audit.get("same"):
        return "every kind same"
    return ", ".join(f"{k['kind']} {k['result']}" for k in kinds if k["result"] != "same")


def guarded(name, fn, *args):
    """Runs one scene; a scene that cannot be set up counts as a failed check."""
    try:
        fn(*args)
        return True
    except Exception as e:  # noqa: BLE001 (any failure of a scene is reported, not raised)
        check(name, False, f"{type(e).__name__}: {e}")
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", required=True)
    ap.add_argument("--sim-build", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dtb", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--initrd-testkey", required=True)
    ap.add_argument("--key", required=True, help="the test key's private half, to sign with")
    ap.add_argument("--cuts", type=int, default=5)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    scene = Scene(args)
    scene.make_packages()
    say(f"power-cut seed {args.seed} (again: BOARD_SEED={args.seed})")
    began = time.monotonic()
    if guarded("factory", scene.factory):
        # The field update and the refusals start from the card the factory run left.
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            field = pool.submit(guarded, "field update", scene.field)
            for case in ("damaged", "unsigned"):
                pool.submit(guarded, "refusal " + case, scene.refusal, case)
        if field.result():
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                for i, (b, target, at) in enumerate(scene.cut_moments()):
                    pool.submit(guarded, f"cut {i + 1}", scene.cut, i + 1, b, target, at)
    say(f"{scene.board.count} boots in {time.monotonic() - began:.0f} s")
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
