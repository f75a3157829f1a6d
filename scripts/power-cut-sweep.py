#!/usr/bin/env python3
"""Power-cut sweep: cuts the power at every write of a field update on a simulated device,
stops the update at every kind, and checks what the device then does by itself and that it
ends up with the package installed.

The configuration that ships: the updater with the test key built in (driver/updater_testkeys),
packages signed with the test key. The scene: a simulated device installed in factory mode with
package A (all eight kinds at version 1), whose sector 0 then gets an older table (another disk
signature, the same partitions), and package B on the medium: every kind at version 2 with new
bytes, same project. B rewrites the table, changes every kind and so takes the mid-way reboot
(two runs: run 1 writes the OEM info, boot loader, hard info and recovery images; run 2 the
kernel, logo and main file system). Four scenes (--scene): "signed", an OEM image of 400 bytes,
"oem-2048", OEM images of 2048 bytes, which cover the version block's sector, "rollback",
the first with rollback levels: A signed at level 3, B at level 5, so that the factory install
leaves a floor of 3 and B's update raises it to 5 once it ends. That scene sweeps the run that
raises the floor (run 2; run 1 is the first scene's, and its versions and flag moment is still
checked): the floor must be at least 3 after every cut, and 5 once the update has ended. And
"delta": B's images are A's with a byte changed in each (two in the main file system) and B is
a delta package on A in blocks of 64 KiB (`updpkg delta`), so that every retry after a cut
finds the blocks B leaves out where A put them. And "rebuilt": the same with a main file system
as an image build makes it (tests/support/rebuilt_images.py: A's an ext4 image of real files, B's
the same tree after an upgrade made again by mkfs.ext4 -d, every file after the first changed
one moved) and B a delta whose blocks are made from the bytes the device holds anywhere in the
region, written in an order that never overwrites a source a later block needs; every retry
after a cut must find the sources and kept sectors of the blocks not yet written, or a block
already whole (never a -31). It needs e2fsprogs; without it the scene says it is skipped.
--rebuilt-seed and --rebuilt-pair (rebuilt, inplace: the same upgrade written in place) pick
the pair.

B is first run without a cut on a copy: the reference end state. Then, for every write K of the
whole update (both runs' writes counted in order), a fresh copy of the device as it stood before
that run gets `devsim boot ROOT B` with the power cut at that write. What the device does next is
what a real board would do with no person at hand:
  - reboot flag '1': the start-up runs the update again by itself (`devsim boot ROOT B`), which
    must end with B installed; a point of run 2 (the run that writes the kernel, the logo and the
    main file system) must always get here;
  - flag clear: the board starts what it holds. That is classed (below); then a person runs the
    update again, which must end with B installed.
Each point is classed by what the device held right after the cut and what a real board would
start from it:
  resumes    the flag is '1': the updater again;
  intact     the flag is clear and every image is wholly A's or wholly B's: its system;
  torn       an image is part A's, part B's with the flag clear: a torn boot loader starts
             nothing, torn recovery images or hard info leave a system that starts but cannot
             recover; a torn kernel, logo or main file system would be a torn system started,
             which no point may give.
Torn points are the design's limits: each must be listed (by run and step, and where only some
kinds of cut tear it, those kinds) in the known-unrecoverable file, so that a change that adds or
removes one is noticed.

Every point is swept in each memory model and with each kind of cut (--model, --cut):
  default       every write is on the memory when it returns;
  volatile      UPDATER_SIM_CACHE=volatile: at the cut every write that no flush has made
                durable yet is lost, but the most recent one (the worst order a write-back
                cache allows);
  torn          UPDATER_SIM_POWER_CUT=K: the K-th write stores half of its bytes, then the cut;
  after         UPDATER_SIM_POWER_CUT_AFTER=K: the K-th write stores all of them, then the cut;
  garble        UPDATER_SIM_POWER_CUT_GARBLE=K: every sector the K-th write would have written
                holds neither its old nor its new bytes, then the cut;
  garble-block  the same with UPDATER_SIM_GARBLE_ERASE_BLOCK=1 (the rest of each 512 KiB erase
                block the write touches is garbled too), at every third write of the update
                (1, 4, 7, ...); its images are compared without the room after them in their
                regions, which a neighbour's garbled erase block may cover and nothing reads.
In every combination no point may leave a kind's new version recorded over an image that is not
wholly the new package's (the next run would skip that kind for good), and the update run again
may write (sim/io.log) no more than the chunks the cut left undone and a version block a run.
The bytes after an image in its last sector belong to nothing and are not compared, nor are
those of the OEM record's and the version block's sectors past the OEM image and the block.

A point that does not end as it must fails the sweep, unless the known file lists its kind of
cut, run and step (and scene) as a known failure with the reason: such a point is shown as a
KNOWN FAILURE and counted apart, and a listed failure that no point shows any more fails the
sweep (remove its line).

The stops: in the signed scene, the run that writes each kind is stopped in that kind, once by
a read-back mismatch (-16, UPDATER_SIM_BAD_SECTOR on the region's first sector) and once by a
card that answers the run's second read with another byte in that kind's data (-27,
UPDATER_SIM_CARD_CHANGE). After the stop the fault is gone (the card answers right again) and the
device goes on as after a cut: a run that set the flag waits for its next start, which runs the
update again; otherwise the board restarts into what it holds and a person runs the update again.
Either way B must end up installed.

One more moment is not a write: the moment between storing the versions and setting the flag at
the mid-way reboot.

Output: a line per point with -v, a line for every point that fails or is a known failure, a
summary per scene and combination, then `cut points: N, resume by themselves: R, recovered: M,
known failures: F`, and the stops.

Exit status: 0 when every point and stop ends as it must or is a listed known failure, and the
torn points and known failures are exactly those listed; 1 otherwise; 2 on bad usage or when the scene itself cannot be set up.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import region_layout  # noqa: E402  (the region layout, shared with the tests)

DEFAULT_KNOWN = os.path.join(REPO, "tests", "data", "reliability", "known-unrecoverable.txt")

# The smallest memory the partition-table tool accepts: 1 GiB, sparse on the host.
SECTORS = 2097152
PACKAGE = "/mnt/updatesd/update.pkg"
PROJECT = "PRJ-FIELD"
LAYOUT = region_layout.regions()
KINDS = [tag for tag, _, _, _ in LAYOUT]
# Every kind's version in package A (installed) and in package B (the field update).
OLD_VERSION, NEW_VERSION = 1, 2

# Image sizes: a few sectors for every raw region (one write per sector), three whole
# 256 KiB chunks and a remainder for the file system, an OEM image within one sector.
SIZES = {"boot": 1700, "hard": 700, "oem": 400, "rckn": 2100, "rcfs": 1100,
         "kn": 3000, "logo": 900, "fs": 3 * LAYOUT[-1][3] + 5000}
# The scenes: the size of the OEM info images (2048 bytes cover the version block's sector),
# the rollback levels of packages A and B, and whether only the last run's writes are swept.
SCENES = {"signed": {"oem": 400, "levels": (0, 0), "last_run_only": False},
          "oem-2048": {"oem": 2048, "levels": (0, 0), "last_run_only": False},
          "rollback": {"oem": 400, "levels": (3, 5), "last_run_only": True},
          "delta": {"oem": 400, "levels": (0, 0), "last_run_only": False, "delta": True},
          "rebuilt": {"oem": 400, "levels": (0, 0), "last_run_only": False, "delta": True,
                      "rebuilt": True}}
# The delta scene's block size: a unit of the main file system (256 KiB) holds four blocks.
DELTA_BLOCK = 65536
# The rebuilt scene's ext4 images (MiB): small enough that every write of it is swept.
REBUILT_MIB = 4
REBUILT_SEED = 3
FIXTURE = os.path.join(REPO, "tests", "support", "rebuilt_images.py")
# The packages are signed with the test key; the updater with it built in installs them.
TEST_KEY = os.path.join(REPO, "tests", "data", "keys", "test-only-DO-NOT-SHIP.key")
# Kinds of run 1 (before the mid-way reboot) and of run 2.
RUN_OF = {"oem": 1, "boot": 1, "hard": 1, "rckn": 1, "rcfs": 1, "kn": 2, "logo": 2, "fs": 2}

# Raw regions: distance of the start from the end of the memory, and room, in bytes, from the
# tests' one copy of the layout. They lie back to back from the logo region up to the end of
# the memory.
REGIONS = [(tag, distance, room) for tag, distance, room, _ in reversed(LAYOUT) if distance]
# Inside the OEM region: the items of the info block, one sector each.
INFO_ITEMS = [("OEM record", 0), ("unused info sector", 512), ("serial number", 1024),
              ("version block", 1536)]

# The kinds of cut and the variables of each, and the two memory models. "garble-block" is the
# garbling cut that also garbles the rest of each erase block it touches; it is swept on a
# sample of the points (every GARBLE_BLOCK_SAMPLE-th write of the update, from the first).
CUT_VARIABLES = {"torn": {"UPDATER_SIM_POWER_CUT": "K"},
                 "after": {"UPDATER_SIM_POWER_CUT_AFTER": "K"},
                 "garble": {"UPDATER_SIM_POWER_CUT_GARBLE": "K"},
                 "garble-block": {"UPDATER_SIM_POWER_CUT_GARBLE": "K",
                                  "UPDATER_SIM_GARBLE_ERASE_BLOCK": "1"}}
# The events line each kind of cut leaves.
CUT_MARKS = {"torn": "at", "after": "after", "garble": "garbling", "garble-block": "garbling"}
GARBLE_BLOCK_SAMPLE = 3
MODELS = ["default", "volatile"]

FLAG = "sys/class/misc/reboot-flag/reboot"
IMAGE = "dev/mmcblk0"
# The rollback floor's two copies, sectors 1 and 2: magic, level, generation, CRC-32 of the 16
# bytes before it (storage/rollback_floor.h).
FLOOR_AT, FLOOR_BYTES = 512, 1024


def fail_setup(message):
    print("power-cut-sweep: " + message, file=sys.stderr)
    sys.exit(2)


def image_bytes(size, seed):
    """Deterministic bytes, different for every seed."""
    return bytes((seed * 37 + i * 7 + (i >> 9) * 13 + 1) & 0xFF for i in range(size))


def oem_image(size, seed, project):
    b = bytearray(image_bytes(size, seed))
    b[4:68] = bytes(64)
    b[4:4 + len(project)] = project.encode()
    return bytes(b)


def changed_image(data, kind):
    """B's image in the delta scene: A's with a byte changed (past the OEM record), in the
    main file system one in each of two of its blocks, so that its units hold blocks the delta
    leaves out beside blocks it stores."""
    b = bytearray(data)
    spots = [DELTA_BLOCK + 7, 5 * DELTA_BLOCK + 100] if kind == "fs" else [len(b) - 1]
    for at in spots:
        b[at] ^= 0xFF
    return bytes(b)


class Tools:
    def __init__(self, build):
        def pick(env, rel):
            path = os.environ.get(env) or os.path.join(build, rel)
            if not os.access(path, os.X_OK):
                fail_setup(f"{path} not found: build first (cmake --build --preset sim) "
                           f"or give --build / {env}")
            return path
        self.updater = pick("UPDATER_BIN", "driver/updater_testkeys")
        self.devsim = pick("DEVSIM_BIN", "tools/devsim/devsim")
        self.updpkg = pick("UPDPKG_BIN", "tools/updpkg/updpkg")
        # Built programs start through the wrapper (an emulator in a cross build).
        self.wrapper = shlex.split(os.environ.get("UPDATER_EXEC_WRAPPER", ""))

    def run(self, program, args, cut=None, root=None, kind="torn", model="default", faults=None):
        env = dict(os.environ)
        env["UPDATER_SIM_INSTANT"] = "1"
        env["UPDATER_BIN"] = self.updater
        for name in list(env):
            if name.startswith("UPDATER_SIM_") and name != "UPDATER_SIM_INSTANT":
                del env[name]
        if cut is not None:
            for name, value in CUT_VARIABLES[kind].items():
                env[name] = str(cut) if value == "K" else value
            if model == "volatile":
                env["UPDATER_SIM_CACHE"] = "volatile"
        env.update(faults or {})
        if root is not None:
            env["UPDATER_SIM_ROOT"] = root
        return subprocess.run(self.wrapper + [program] + args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace")

    def updater_run(self, root, cut=None, faults=None):
        """One run of the updater, as the device's start-up starts it."""
        return self.run(self.updater, ["0", PACKAGE], cut=cut, root=root, faults=faults)


def copy_device(src, dst):
    subprocess.run(["cp", "-a", "--sparse=always", src, dst], check=True)


def read_at(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def flag_of(root):
    return read_text(os.path.join(root, FLAG))[:1]


def floor_levels(root):
    """The level of each floor copy, None for one that is not valid."""
    data = read_at(os.path.join(root, IMAGE), FLOOR_AT, FLOOR_BYTES)
    levels = []
    for at in range(0, len(data) - 511, 512):
        copy = data[at:at + 20]
        valid = (copy[:8] == b"UPDFLOOR"
                 and int.from_bytes(copy[16:20], "little") == zlib.crc32(copy[:16]))
        levels.append(int.from_bytes(copy[8:12], "little") if valid else None)
    return levels


def floor_of(root):
    """The device's rollback floor: the largest level of its valid copies, 0 when none is."""
    return max([level for level in floor_levels(root) if level is not None], default=0)


def write_flag(root, flag):
    with open(os.path.join(root, FLAG), "w") as f:
        f.write(flag + "\n" if flag else "")


def partition2(image_path):
    entry = read_at(image_path, 446 + 16 + 8, 8)
    if len(entry) < 8:
        return 0, 0
    return int.from_bytes(entry[0:4], "little") * 512, int.from_bytes(entry[4:8], "little") * 512


# The size of the OEM image and of the main file system of the scene being swept (scenes are
# swept one after another).
SCENE_OEM_SIZE = [SIZES["oem"]]
SCENE_FS_SIZE = [SIZES["fs"]]


def snapshot(root, fs_size=None, rooms=True):
    """What the comparison looks at: an ordered dict of item name -> bytes. Without `rooms`
    a raw region is the sectors of its image alone: a cut that garbles whole erase blocks may
    garble the room after a neighbour's image, which nothing reads."""
    img = os.path.join(root, IMAGE)
    end = SECTORS * 512
    fs_size = SCENE_FS_SIZE[0] if fs_size is None else fs_size
    items = {"partition table": read_at(img, 0, 512)}
    p2_start, p2_len = partition2(img)
    items["fs"] = read_at(img, p2_start, fs_size) if p2_start and p2_len >= fs_size else b""
    for kind, distance, room in REGIONS:
        start = end - distance
        if kind == "oem":
            for name, at in INFO_ITEMS:
                data = bytearray(read_at(img, start + at, 512))
                # The OEM record's and the version block's sectors past what any write puts
                # there (the OEM image, the 64 bytes of the block) belong to nothing: a garbling
                # cut may leave them anything, and no update writes them.
                if name in ("OEM record", "version block"):
                    used = min(512, max(SCENE_OEM_SIZE[0] - at, VERSION_BLOCK if at else 0))
                    data[used:] = bytes(512 - used)
                items[name] = bytes(data)
        else:
            # The bytes after the image in its last sector belong to nothing: the write of
            # that sector carries them, and a garbling cut may leave them anything.
            data = bytearray(read_at(img, start, room))
            size, sectors = SIZES[kind], min(room, -(-SIZES[kind] // 512) * 512)
            data[size:sectors] = bytes(sectors - size)
            items[kind] = bytes(data) if rooms else bytes(data[:sectors])
    items["reboot flag"] = flag_of(root).encode()
    return items


def differences(expected, actual):
    out = []
    for name, want in expected.items():
        got = actual[name]
        if want == got:
            continue
        if name == "reboot flag":
            out.append(f"reboot flag {got.decode('latin-1') or 'empty'!r}, "
                       f"expected {want.decode('latin-1')!r}")
            continue
        first = next((i for i in range(min(len(want), len(got))) if want[i] != got[i]),
                     min(len(want), len(got)))
        out.append(f"{name} differs from byte {first}")
    return out


# The images of the two packages, and the OEM record that comes with the OEM image.
IMAGE_ITEMS = ["boot", "hard", "OEM record", "rckn", "rcfs", "kn", "logo", "fs"]


def recorded_over_foreign(state, new_state):
    """Kinds whose recorded version is the new package's while their image is not wholly
    the new package's."""
    block = state["version block"]
    wrong = []
    for k, kind in enumerate(KINDS):
        version = int.from_bytes(block[8 * k + 4:8 * k + 8], "little", signed=True)
        item = IMAGE_ITEMS[k]
        if version == NEW_VERSION and state[item] != new_state[item]:
            wrong.append(kind)
    return wrong


FS_CHUNK = LAYOUT[-1][3]  # the main file system's chunk; every raw region's is 512 bytes
VERSION_BLOCK = 64  # bytes of the version block, written by every run that reaches it
ACCOUNT = re.compile(r"^run (\d+): written (\d+) bytes in (\d+) calls,")


def account_lines(root):
    """(bytes written, write calls) of every run on the device so far, from sim/io.log."""
    out = []
    for line in read_text(os.path.join(root, "sim/io.log")).splitlines():
        m = ACCOUNT.match(line)
        if m:
            out.append((int(m.group(2)), int(m.group(3))))
    return out


def undone_bytes(state, reference):
    """Bytes of the chunks in which the device differs from the reference: what an update
    that writes only what differs has left to write (the version block apart)."""
    total = 0
    for name, want in reference.items():
        if name == "reboot flag":
            continue
        have = state[name]
        if name == "version block":
            # Its sector's bytes after the block are the OEM image's where that reaches it: the
            # OEM step writes the whole sector again.
            if have[VERSION_BLOCK:] != want[VERSION_BLOCK:]:
                total += 512
            continue
        chunk = FS_CHUNK if name == "fs" else 512
        for at in range(0, len(want), chunk):
            if have[at:at + chunk] != want[at:at + chunk]:
                total += min(chunk, len(want) - at)
    return total


def torn_items(state, known_states):
    """Images that equal none of the states the update passes through between its runs."""
    return [name for name in IMAGE_ITEMS + ["partition table"]
            if all(state[name] != s[name] for s in known_states)]


# What a run was doing when it was cut: the last of these console lines before the cut.
STEP_MARKS = [
    ("mbr -f ", "partition-table"),
    ("[ OEM info ]", "oem"), ("[ Boot ]", "boot"), ("[ Hard info ]", "hard"),
    ("[ REC Kernel  ]", "rckn"), ("[ REC FS  ]", "rcfs"), ("[ Kernel  ]", "kn"),
    ("[ LOGO  ]", "logo"), ("[ FS  ]", "fs"),
    ("Updating Version...", "version-block"),
]


def step_of(console):
    step = "?"
    for line in console.splitlines():
        for mark, name in STEP_MARKS:
            if mark in line:
                step = name
    return step


def newest_console(root):
    sim = os.path.join(root, "sim")
    logs = [n for n in os.listdir(sim) if re.fullmatch(r"console-\d+\.log", n)]
    if not logs:
        return ""
    newest = max(logs, key=lambda n: int(n[8:-4]))
    return read_text(os.path.join(sim, newest))


class Known:
    """The known file: design limits and known failures.

    'RUN STEP [CUT ...]': a cut in that step of that run may leave a torn image with the flag
    clear (with CUT words, only those kinds of cut).
    'fails CUT RUN STEP [SCENE ...]  # reason': a point of that kind of cut in that step of that
    run (with SCENE words, of those scenes only) is known not to end with the package
    installed, for the reason given; it is counted and shown, and the sweep fails when such a
    line no longer matches any point it swept."""

    def __init__(self):
        self.torn = {}  # (run, step) -> set of cuts, empty for every cut
        self.fails = []  # [cut, run, step, scenes, reason]

    def torn_listed(self, run, step, cut):
        cuts = self.torn.get((run, step))
        return cuts is not None and (not cuts or cut in cuts)

    def failure(self, cut, run, step, scene):
        """The known failure's entry that covers such a point, or None."""
        for entry in self.fails:
            if entry[:3] == [cut, run, step] and (not entry[3] or scene in entry[3]):
                return entry
        return None


def load_known(path):
    known = Known()
    if not path:
        return known
    if not os.path.exists(path):
        fail_setup(f"{path} not found (give --known '' for none)")
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text, _, reason = line.partition("#")
            words = text.split()
            if not words:
                continue
            if words[0] == "fails":
                if (len(words) < 4 or words[1] not in CUT_VARIABLES or not words[2].isdigit()
                        or not reason.strip()):
                    fail_setup(f"{path}:{number}: expected 'fails CUT RUN STEP [SCENE ...]  "
                               f"# reason', got {line.strip()!r}")
                scenes = set(words[4:])
                if scenes - set(SCENES):
                    fail_setup(f"{path}:{number}: unknown scene in {line.strip()!r}")
                known.fails.append([words[1], int(words[2]), words[3], scenes, reason.strip()])
                continue
            cuts = set(words[2:])
            if len(words) < 2 or not words[0].isdigit() or cuts - set(CUT_VARIABLES):
                fail_setup(f"{path}:{number}: expected 'RUN STEP [CUT ...]', got "
                           f"{line.strip()!r}")
            known.torn[(int(words[0]), words[1])] = cuts
    return known


def main():
    ap = argparse.ArgumentParser(
        description="Cuts the power at every write of a field update on a simulated device, "
                    "and stops it at every kind.",
        epilog="The module docstring of this script and docs/reliability.md tell more.")
    ap.add_argument("--build", default=os.path.join(REPO, "build", "sim"),
                    help="build tree with driver/updater_testkeys, tools/devsim/devsim, "
                         "tools/updpkg/updpkg (default build/sim; UPDATER_BIN, DEVSIM_BIN, "
                         "UPDPKG_BIN override)")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2,
                    help="points run at the same time (default: the number of CPUs)")
    ap.add_argument("--known", default=DEFAULT_KNOWN,
                    help="known design limits (default tests/data/reliability/"
                         "known-unrecoverable.txt)")
    ap.add_argument("--scene", choices=list(SCENES) + ["all"], default="all",
                    help="signed (an OEM image of 400 bytes), oem-2048, rollback (the first with "
                         "rollback levels 3 and 5), delta (B a delta package on A), rebuilt "
                         "(B a delta of a rebuilt ext4 image on A's) or all (the default)")
    ap.add_argument("--model", choices=MODELS + ["both"], default="both",
                    help="memory model: default, volatile (UPDATER_SIM_CACHE=volatile) or both "
                         "(the default)")
    ap.add_argument("--cut", choices=list(CUT_VARIABLES) + ["all"], default="all",
                    help="kind of cut: torn (UPDATER_SIM_POWER_CUT), after "
                         "(UPDATER_SIM_POWER_CUT_AFTER), garble (UPDATER_SIM_POWER_CUT_GARBLE), "
                         "garble-block (the same with UPDATER_SIM_GARBLE_ERASE_BLOCK=1, on every "
                         f"{GARBLE_BLOCK_SAMPLE}rd write) or all (the default)")
    ap.add_argument("--no-stops", action="store_true", help="sweep the cuts only")
    ap.add_argument("--rebuilt-seed", type=int, default=REBUILT_SEED,
                    help=f"the rebuilt scene's seed of its tree and upgrade (default {REBUILT_SEED})")
    ap.add_argument("--rebuilt-pair", choices=["rebuilt", "inplace"], default="rebuilt",
                    help="the rebuilt scene's new image: made again by mkfs.ext4 -d (the default) "
                         "or the same upgrade written in place")
    ap.add_argument("--keep", help="copy the devices of failing points into this folder")
    ap.add_argument("-v", "--verbose", action="store_true", help="one line per point")
    args = ap.parse_args()
    if args.jobs < 1:
        fail_setup("--jobs takes a number of 1 or more")

    tools = Tools(os.path.abspath(args.build))
    known = load_known(args.known)
    base = os.environ.get("TMPDIR") or "/tmp"
    work = tempfile.mkdtemp(prefix="power-cut-", dir=base)
    try:
        failed = 0
        for scene in (SCENES if args.scene == "all" else [args.scene]):
            failed += sweep(tools, known, os.path.join(work, scene), scene, args)
        return 0 if failed == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def rebuilt_images(tools, work, seed, pair):
    """A's and B's main file systems for the rebuilt scene, or None without e2fsprogs."""
    out = os.path.join(work, "images")
    r = tools.run(sys.executable, [FIXTURE, out, "--size-mib", str(REBUILT_MIB),
                                   "--seed", str(seed)])
    if r.returncode == 1 and "missing" in r.stderr and os.environ.get("CI") != "true":
        return None
    if r.returncode != 0:
        fail_setup("the rebuilt images could not be made: " + r.stderr.strip())
    return [open(os.path.join(out, n), "rb").read() for n in ("old.img", pair + ".img")]


def make_scene(tools, work, oem_size, levels, delta=False, fs_images=None):
    """Packages A and B, the device installed with A, and the reference end state. With
    `delta`, B's images are A's with a few bytes changed and B is a delta package on A; with
    `fs_images` (A's and B's), those are the main file systems and B's delta is made with the
    block size that lets its blocks come from anywhere in the region."""
    os.makedirs(work)
    packages = {}
    for name, version, seed, level in (("a", OLD_VERSION, 1, levels[0]),
                                       ("b", NEW_VERSION, 101, levels[1])):
        parts = []
        for i, kind in enumerate(KINDS):
            path = os.path.join(work, f"{name}-{kind}.img")
            if fs_images and kind == "fs":
                data = fs_images[0 if name == "a" else 1]
            elif delta and name == "b":
                with open(os.path.join(work, f"a-{kind}.img"), "rb") as f:
                    data = changed_image(f.read(), kind)
            else:
                data = (oem_image(oem_size, seed + i, PROJECT) if kind == "oem"
                        else image_bytes(SIZES[kind], seed + i))
            with open(path, "wb") as f:
                f.write(data)
            parts.append(f"{kind}={path}:{version}")
        pkg = os.path.join(work, f"{name}.pkg")
        r = tools.run(tools.updpkg,
                      ["build", "-o", pkg, "--sign", TEST_KEY, "--level", str(level)] + parts)
        if r.returncode != 0:
            fail_setup("updpkg build failed: " + r.stderr.strip())
        packages[name] = pkg
    if delta:
        pkg = os.path.join(work, "b-delta.pkg")
        block = [] if fs_images else ["--block-size", str(DELTA_BLOCK)]
        r = tools.run(tools.updpkg, ["delta", "--from", packages["a"], packages["b"], "-o", pkg,
                                     "--key", TEST_KEY, "--level", str(levels[1])] + block)
        if r.returncode != 0:
            fail_setup("updpkg delta failed: " + r.stderr.strip())
        packages["b"] = pkg

    installed = os.path.join(work, "installed")
    r = tools.run(tools.devsim, ["create", installed, "--sectors", str(SECTORS)])
    if r.returncode != 0:
        fail_setup("devsim create failed: " + r.stderr.strip())
    medium_a = os.path.join(installed, "mnt/updatesd/a.pkg")
    shutil.copy(packages["a"], medium_a)
    r = tools.run(tools.devsim, ["boot", installed, "--factory", "/mnt/updatesd/a.pkg"])
    if r.returncode != 0 or "LED lit: factory update succeeded" not in r.stdout:
        fail_setup("factory install of package A failed:\n" + r.stdout + r.stderr)
    if floor_of(installed) != levels[0]:
        fail_setup(f"the factory install left a floor of {floor_of(installed)}, not {levels[0]}")
    os.remove(medium_a)
    # The device's sector 0 holds an older table (another disk signature, the same
    # partitions), so the field update rewrites sector 0 too and its write is swept.
    with open(os.path.join(installed, IMAGE), "r+b") as f:
        f.seek(440)
        f.write(b"OLD!")
    shutil.copy(packages["b"], os.path.join(installed, PACKAGE.lstrip("/")))

    reference = os.path.join(work, "reference")
    copy_device(installed, reference)
    r = tools.run(tools.devsim, ["boot", reference, PACKAGE])
    if r.returncode != 0 or "update over after" not in r.stdout:
        fail_setup("the uncut update with package B failed:\n" + r.stdout + r.stderr)
    if floor_of(reference) != max(levels):
        fail_setup(f"the uncut update left a floor of {floor_of(reference)}, not {max(levels)}")
    runs = len(re.findall(r"^run \d+:", r.stdout, re.M))
    return installed, reference, runs, packages["b"]


def count_writes(tools, work, start, run):
    """Write calls of one updater run from `start`: the smallest cut that no longer
    happens, less one, found by doubling and bisecting (the count is deterministic)."""
    def cut_happens(k):
        root = os.path.join(work, f"count-{run}-{k}")
        copy_device(start, root)
        tools.updater_run(root, cut=k)
        happened = f"power cut at write {k}" in read_text(os.path.join(root, "sim/events.log"))
        shutil.rmtree(root, ignore_errors=True)
        return happened

    high = 1
    while cut_happens(high):
        high *= 2
        if high > 1 << 20:
            fail_setup(f"run {run} never ends its writes")
    low = high // 2  # the cut happens at low (or low is 0), not at high
    while high - low > 1:
        mid = (low + high) // 2
        if cut_happens(mid):
            low = mid
        else:
            high = mid
    return low


def board_starts(flag, torn):
    """What a real board starts from a device with this flag and these torn images."""
    if "boot" in torn:
        return "nothing (the boot loader is torn)"
    if "partition table" in torn:
        return "nothing (the partition table is garbled)"
    if flag == "1":
        return "the updater again (the reboot flag asks for it)"
    main = [t for t in torn if t in ("kn", "logo", "fs")]
    if main:
        return "a torn system (" + ", ".join(main) + " torn)"
    if torn:
        return "its system, which cannot recover (" + ", ".join(torn) + " torn)"
    return "its system"


def package_flags(path):
    """The flags of a signed package's signature block (byte 80 of the block, format 3)."""
    return int.from_bytes(read_at(path, 40 + 80, 4), "little")


def package_offsets(path):
    """The data offset of each section of a signed package, by its tag: the signature
    block's manifest (a head of 84 bytes, 76 in format 2, then 48-byte entries: tag, version,
    size, data offset)."""
    data = open(path, "rb").read()
    head = 76 if int.from_bytes(data[40 + 8:40 + 12], "little") == 2 else 84
    count = int.from_bytes(data[40 + 28:40 + 32], "little")
    out = {}
    for i in range(count):
        at = 40 + head + 48 * i
        tag = data[at:at + 4].rstrip(b"\0").decode()
        out[tag] = (int.from_bytes(data[at + 12:at + 16], "little"), data)
    return out


def sweep(tools, known, work, scene, args):
    oem_size, levels = SCENES[scene]["oem"], SCENES[scene]["levels"]
    SCENE_OEM_SIZE[0] = oem_size
    fs_images = None
    if SCENES[scene].get("rebuilt"):
        os.makedirs(work)
        fs_images = rebuilt_images(tools, work, args.rebuilt_seed, args.rebuilt_pair)
        if fs_images is None:
            print(f"power-cut sweep, scene {scene}: skipped: e2fsprogs is missing")
            return 0
        work = os.path.join(work, "scene")
    SCENE_FS_SIZE[0] = len(fs_images[1]) if fs_images else SIZES["fs"]
    installed, reference_root, runs, package_b = make_scene(
        tools, work, oem_size, levels, SCENES[scene].get("delta", False), fs_images)
    old_floor, new_floor = floor_of(installed), floor_of(reference_root)
    reference = snapshot(reference_root)
    old = snapshot(installed)
    # The same without the rooms after the images, for the cut that garbles erase blocks.
    images_reference = snapshot(reference_root, rooms=False)
    same = [name for name in IMAGE_ITEMS if old[name] == reference[name]]
    if same:
        fail_setup("package B must change every image, but these stay: " + ", ".join(same))

    # The device before each run (the start of run r is before[r - 1]) and its writes.
    before = [installed]
    writes = []
    for run in range(1, runs + 1):
        writes.append(count_writes(tools, work, before[-1], run))
        after = os.path.join(work, f"after-{run}")
        copy_device(before[-1], after)
        tools.updater_run(after)
        before.append(after)
    # Between the runs, a device holds one of these states and nothing torn.
    states = [old] + [snapshot(root) for root in before[1:]]
    images_states = [snapshot(root, rooms=False) for root in [installed] + before[1:]]

    total = sum(writes)
    print(f"power-cut sweep, scene {scene}: package A installed in factory mode, package B "
          f"over it (signed at levels {levels[0]} and {levels[1]}, OEM images of {oem_size} "
          f"bytes): {runs} runs, "
          f"{' + '.join(map(str, writes))} = {total} writes"
          + (f", run {runs}'s swept" if SCENES[scene]["last_run_only"] else "")
          + (f"; B a delta of {os.path.getsize(package_b)} bytes, signature flags "
             f"{package_flags(package_b)}" if SCENES[scene].get("delta") else ""))

    def finish(root, by_itself, rooms=True):
        """The update goes on: by itself when the flag asks for it, else run again by a person
        (`devsim boot` either way). The list of what is wrong afterwards. The boot may write no
        more than what was left undone: the chunks that differ from the reference, a version
        block per run, the floor's two copies while it is below the reference's and then each copy
        that does not hold it yet. The floor is never below the old one, and both copies hold the
        reference's once the update has ended."""
        problems = []
        floor = floor_of(root)
        if floor < old_floor:
            problems.append(f"the rollback floor fell to {floor} from {old_floor}")
        want = reference if rooms else images_reference
        undone = undone_bytes(snapshot(root, rooms=rooms), want)
        if floor < new_floor:
            undone += FLOOR_BYTES
        elif new_floor:
            # A run that ends at the floor's level puts right a copy that does not hold it.
            undone += 512 * sum(1 for level in floor_levels(root) if level != new_floor)
        accounted = len(account_lines(root))
        refusals = read_text(os.path.join(root, "sim/events.log")).count("end -31 ")
        again = tools.run(tools.devsim, ["boot", root, PACKAGE])
        lines = again.stdout.strip().splitlines()
        outcome = lines[-1] if lines else again.stderr.strip()
        if read_text(os.path.join(root, "sim/events.log")).count("end -31 ") > refusals:
            problems.append("a run after the cut refused the package as a delta for another "
                            "base (-31)")
        if floor_of(root) != new_floor:
            problems.append(f"the update ended with a rollback floor of {floor_of(root)}, not "
                            f"{new_floor}")
        elif new_floor and floor_levels(root) != [new_floor, new_floor]:
            problems.append(f"the update ended with floor copies {floor_levels(root)}, not both "
                            f"at {new_floor}")
        if again.returncode != 0 or not outcome.startswith("update over after"):
            who = "the start-up's run" if by_itself else "the update run again"
            problems.append(f"{who} did not end the update: {outcome}")
        done = account_lines(root)[accounted:]
        written = sum(w for w, _ in done)
        if written > undone + VERSION_BLOCK * len(done):
            problems.append(f"the next boot wrote {written} bytes in {len(done)} run(s), more "
                            f"than the {undone} left undone and a version block a run")
        return problems + differences(want, snapshot(root, rooms=rooms))

    def classify(root, rooms=True):
        state = snapshot(root, rooms=rooms)
        flag = flag_of(root) or "empty"
        torn = torn_items(state, states if rooms else images_states)
        if torn and (flag != "1" or "boot" in torn):
            cls = "torn"
        else:
            cls = "resumes" if flag == "1" else "intact"
        return flag, torn, cls, board_starts(flag, torn)

    def keep(root, name):
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            dst = os.path.join(args.keep, f"{scene}-{name}")
            shutil.rmtree(dst, ignore_errors=True)
            copy_device(root, dst)

    def one(point):
        model, kind, k_global, run, k = point
        root = os.path.join(work, f"point-{model}-{kind}-{k_global}")
        copy_device(before[run - 1], root)
        cut = tools.run(tools.devsim, ["boot", root, PACKAGE], cut=k, kind=kind, model=model)
        step = step_of(newest_console(root))
        problems = []
        mark = f"power cut {CUT_MARKS[kind]} write {k}"
        events = read_text(os.path.join(root, "sim/events.log")).splitlines()
        if (not re.search(r"^run 1: killed by signal 9", cut.stdout, re.M)
                or mark not in events):
            problems.append(f"the cut ({mark}) did not happen where expected: " +
                            " / ".join(cut.stdout.strip().splitlines()))
        rooms = kind != "garble-block"
        flag, torn, cls, starts = classify(root, rooms)
        floor = floor_of(root)
        foreign = recorded_over_foreign(snapshot(root, rooms=rooms),
                                        reference if rooms else images_reference)
        # The run that writes the main system marks it unfinished from before its first image
        # until its versions are stored: no cut there may leave it to a person.
        if run == runs and cls != "resumes":
            problems.append(f"a cut in the run that writes the main system must resume by itself, "
                            f"but the board would start {starts}")
        if starts.startswith("a torn system"):
            problems.append(f"the board would start {starts}")
        problems += finish(root, cls == "resumes", rooms)
        if problems or foreign:
            keep(root, f"point-{model}-{kind}-{k_global}")
        shutil.rmtree(root, ignore_errors=True)
        return model, kind, k_global, run, k, step, flag, floor, torn, cls, starts, foreign, problems

    models = MODELS if args.model == "both" else [args.model]
    kinds = list(CUT_VARIABLES) if args.cut == "all" else [args.cut]
    points = []
    for model in models:
        for kind in kinds:
            k_global = 0
            for run, count in enumerate(writes, 1):
                for k in range(1, count + 1):
                    k_global += 1
                    if kind == "garble-block" and k_global % GARBLE_BLOCK_SAMPLE != 1:
                        continue
                    if run == runs or not SCENES[scene]["last_run_only"]:
                        points.append((model, kind, k_global, run, k))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(one, points))

    failed = 0
    recovered = 0
    by_itself = 0
    known_failures = 0
    torn_steps = set()
    failures_seen = set()
    summary = {}
    starts_count = {}
    for (model, kind, k_global, run, k, step, flag, floor, torn, cls, starts, foreign,
         problems) in results:
        counts = summary.setdefault((model, kind), {"points": 0, "recovered": 0, "resumes": 0,
                                                    "intact": 0, "torn": 0, "known": 0})
        counts["points"] += 1
        counts[cls] += 1
        if run < runs:
            key = starts.split(" (")[0]
            starts_count[key] = starts_count.get(key, 0) + 1
        floor_text = f", floor {floor}" if old_floor or new_floor else ""
        where = (f"{scene}, {model} memory, {kind} cut, write {k_global} (run {run} write {k}, "
                 f"{step}): flag {flag}{floor_text} at the cut, {cls}, the board would start "
                 f"{starts}")
        if cls == "torn":
            torn_steps.add((run, step, kind))
        entry = known.failure(kind, run, step, scene) if problems or foreign else None
        if entry is not None:
            failures_seen.add(id(entry))
            known_failures += 1
            counts["known"] += 1
            print(f"KNOWN FAILURE ({entry[4]}): {where}: " + "; ".join(
                (["new version recorded over " + ", ".join(foreign)] if foreign else [])
                + problems))
            continue
        if not problems:
            recovered += 1
            counts["recovered"] += 1
            if cls == "resumes":
                by_itself += 1
        if foreign:
            failed += 1
            print(f"NEW VERSION RECORDED OVER AN IMAGE THAT IS NOT THE PACKAGE'S: {where}: "
                  + ", ".join(foreign))
        if problems:
            failed += 1
            print(f"NOT RECOVERED: {where}: " + "; ".join(problems))
        elif cls == "torn" and not known.torn_listed(run, step, kind):
            failed += 1
            print(f"TORN AND NOT LISTED in {args.known}: {where}")
        elif args.verbose and not foreign:
            print(f"recovered: {where}")
    swept_runs = {run for _, _, _, run, _ in points}
    for (run, step), cuts in sorted(known.torn.items()):
        # A delta changes a byte or two per image, so a cut cannot leave one half old: the
        # listed limits are checked where whole images are written.
        if run not in swept_runs or SCENES[scene].get("delta", False):
            continue
        listed = [kind for kind in kinds if not cuts or kind in cuts]
        if not listed or any((run, step, kind) in torn_steps for kind in listed):
            continue
        failed += 1
        print(f"LISTED BUT NOT TORN any more in scene {scene}: run {run} {step} "
              f"(remove it from {args.known})")
    for entry in known.fails:
        cut, run, step, scenes, reason = entry
        if (cut not in kinds or run not in swept_runs or (scenes and scene not in scenes)
                or id(entry) in failures_seen):
            continue
        # Only where such a point was swept: the sample of a kind of cut may miss a step.
        if not any(r[1] == cut and r[3] == run and r[5] == step for r in results):
            continue
        failed += 1
        print(f"LISTED AS FAILING BUT RECOVERED in scene {scene}: {cut} cut, run {run} {step} "
              f"({reason}; remove it from {args.known})")

    # The moment that is not a write: the versions are stored, the flag is not set yet.
    extra = []
    for run in range(1, runs + 1):
        if flag_of(before[run]) == "1" and flag_of(before[run - 1]) != "1":
            root = os.path.join(work, f"between-{run}")
            copy_device(before[run], root)
            write_flag(root, flag_of(before[run - 1]))
            flag, torn, cls, starts = classify(root)
            problems = finish(root, False)
            where = (f"{scene}, run {run}, between storing the versions and setting the flag: "
                     f"flag {flag}, {cls}, the board would start {starts}")
            if problems:
                failed += 1
                print(f"NOT RECOVERED: {where}: " + "; ".join(problems))
            elif args.verbose:
                print(f"recovered: {where}")
            extra.append(cls)
            shutil.rmtree(root, ignore_errors=True)

    stops = [] if args.no_stops or scene != "signed" else run_stops(
        tools, work, before, reference, package_b, finish, classify, args)
    failed += sum(1 for _, _, problems in stops if problems)

    for (model, kind), c in summary.items():
        print(f"{scene}, {model} memory, {kind} cut: {c['points']} points, {c['recovered']} "
              f"recovered, {c['known']} known failures; at the cut: resumes by itself "
              f"{c['resumes']}, intact {c['intact']}, torn {c['torn']} (known design limits)")
    if starts_count:
        print(f"{scene}: run 1 points, what a board would start: " +
              ", ".join(f"{n} {what}" for what, n in sorted(starts_count.items())))
    print(f"{scene}: cut points: {len(results)}, resume by themselves: {by_itself}, "
          f"recovered: {recovered}, known failures: {known_failures}")
    if extra:
        print(f"{scene}: between versions and flag: {len(extra)} point(s), "
              f"{', '.join(extra)}, recovered when the update is run again")
    if stops:
        print(f"{scene}: stops: {len(stops)}, ended with the package installed: "
              f"{sum(1 for _, _, p in stops if not p)}")
    if old_floor or new_floor:
        held = sum(1 for r in results if not any("rollback floor" in p for p in r[-1]))
        print(f"{scene}: rollback floor {old_floor} before the update, {new_floor} after it: "
              f"at least {old_floor} after the cut and {new_floor} once the update ended at "
              f"{held} of {len(results)} cut points")
    return failed


def region_start(kind, image_path):
    """Where a kind's image starts on the memory."""
    for tag, distance, _, _ in LAYOUT:
        if tag == kind:
            return SECTORS * 512 - distance if distance else partition2(image_path)[0]
    raise KeyError(kind)


def run_stops(tools, work, before, reference, package_b, finish, classify, args):
    """Each kind's run stopped in that kind: a read-back mismatch (-16) and a card that
    answers the run's second read with another byte of the kind's data (-27). The fault is
    then gone, and the device goes on as a board would."""
    offsets = package_offsets(package_b)
    results = []
    for kind in KINDS:
        run = RUN_OF[kind]
        start = before[run - 1]
        sector = region_start(kind, os.path.join(start, IMAGE)) // 512
        at, data = offsets[kind]
        byte = data[at + 1] ^ 0xFF
        for code, faults in ((-16, {"UPDATER_SIM_BAD_SECTOR": str(sector)}),
                             (-27, {"UPDATER_SIM_CARD_CHANGE": f"write:{at + 1}:{byte:02x}"})):
            root = os.path.join(work, f"stop-{kind}{code}")
            copy_device(start, root)
            r = tools.updater_run(root, faults=faults)
            events = read_text(os.path.join(root, "sim/events.log"))
            problems = []
            if f"\nend {code} {kind}\n" not in events:
                problems.append(f"the run did not stop with {code} in {kind}: " +
                                (events.strip().splitlines() or ["no events"])[-1])
            # The card answers right again.
            shutil.copy(package_b, os.path.join(root, PACKAGE.lstrip("/")))
            flag, torn, cls, starts = classify(root)
            waits = "Update not finished" in r.stdout
            if cls == "resumes" and not waits:
                problems.append("the run stopped with the flag set but did not say it waits")
            if starts.startswith("a torn system"):
                problems.append(f"the board would start {starts}")
            problems += finish(root, cls == "resumes")
            where = (f"stop {code} in {kind} (run {run}): flag {flag}, "
                     + ("the device waits; its next start runs the update again"
                        if cls == "resumes" else f"the board restarts into {starts}"))
            if problems:
                print(f"NOT RECOVERED: {where}: " + "; ".join(problems))
            elif args.verbose:
                print(f"recovered: {where}")
            results.append((kind, code, problems))
            shutil.rmtree(root, ignore_errors=True)
    return results


if __name__ == "__main__":
    sys.exit(main())
