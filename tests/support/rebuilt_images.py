#!/usr/bin/env python3
"""Small, repeatable pairs of ext4 images as an image build makes them, for the tests.

  OUT/old.img      a seeded selection of real programs and libraries of this machine (/usr/bin
                   and /usr/lib/<multiarch>) in an ext4 image made by mkfs.ext4 -d, 1 KiB blocks
  OUT/rebuilt.img  the same tree after an upgrade, made again by mkfs.ext4 -d: every file after
                   the first changed one moves
  OUT/inplace.img  the same upgrade written into a copy of old.img with debugfs -w (rm, then
                   write), so untouched files keep their blocks

The upgrade (seeded, about 1 % of the tree's bytes and never fewer than a few files): programs
"rebuilt" (a few bytes changed in every 4 KiB page, as changed addresses and strings do), one
rebuilt and grown, one removed, one added. The same machine, size and seed give the same bytes:
fixed UUID, directory hash seed, owner and times (E2FSPROGS_FAKE_TIME and every inode's times
set afterwards). Only image files are made: never a block device, nothing mounted.

Usage: rebuilt_images.py OUT [--size-mib N] [--seed N]   (defaults 12 and 1)
Prints one line naming the images and the upgrade. Exit status 1 when a tool is missing
(Debian: e2fsprogs) or an image does not check, 2 on bad usage.
"""

import argparse
import os
import random
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile

T = 1700000000  # every time in the images
UUID = "6b1d2c3e-4f50-4a61-9b72-8c93a4b5c6d7"
HASH_SEED = "1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
MIN_FILE, MAX_FILE = 8192, 256 << 10  # sizes of the files picked


def fail(message, status=1):
    print("rebuilt_images.py: " + message, file=sys.stderr)
    sys.exit(status)


def regular(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK)


def candidates():
    """Every regular file of a size worth moving, (host path, path in the image), sorted."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    out = []
    for src, dst in (("/usr/bin", "usr/bin"), ("/usr/lib/" + multiarch, "usr/lib")):
        for root, dirs, names in os.walk(src):
            dirs.sort()
            for name in sorted(names):
                p = os.path.join(root, name)
                if regular(p) and MIN_FILE <= os.path.getsize(p) <= MAX_FILE:
                    out.append((p, os.path.join(dst, os.path.relpath(p, src))))
    return out


def put(data, rel, base):
    path = os.path.join(base, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)


def fix_times(base):
    for root, dirs, names in os.walk(base):
        for x in dirs + names:
            os.utime(os.path.join(root, x), (T, T), follow_symlinks=False)
        os.utime(root, (T, T))


def times_commands(base, path):
    """debugfs commands that set the change and access times mkfs.ext4 -d took from the host
    (no call sets a change time, and reading a folder moves its access time)."""
    with open(path, "w") as f:
        f.write(f"sif / ctime @{T}\nsif / atime @{T}\n")
        for root, dirs, names in os.walk(base):
            dirs.sort()
            for x in sorted(dirs + names):
                rel = os.path.relpath(os.path.join(root, x), base)
                f.write(f"sif /{rel} ctime @{T}\nsif /{rel} atime @{T}\n")


def run(argv, log):
    with open(log, "w") as f:
        r = subprocess.run(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        fail(f"{argv[0]} failed (see {log})")
    return open(log).read()


def mkfs(tree, image, size_mib, work):
    if os.path.exists(image):
        os.remove(image)
    run(["mkfs.ext4", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "rootfs", "-U", UUID,
         "-E", f"root_owner=0:0,hash_seed={HASH_SEED}", "-d", tree, image, f"{size_mib}M"],
        os.path.join(work, "mkfs.log"))
    cmds = os.path.join(work, os.path.basename(image) + ".times")
    times_commands(tree, cmds)
    run(["debugfs", "-w", "-f", cmds, image], cmds + ".log")


def main():
    ap = argparse.ArgumentParser(description="Makes small old, rebuilt and in-place ext4 images.")
    ap.add_argument("out")
    ap.add_argument("--size-mib", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.size_mib < 4:
        fail("--size-mib takes 4 or more", 2)
    for tool in ("mkfs.ext4", "debugfs", "e2fsck"):
        if shutil.which(tool) is None:
            fail(f"{tool} missing (Debian: e2fsprogs)")
    os.environ["E2FSPROGS_FAKE_TIME"] = str(T)
    os.makedirs(args.out, exist_ok=True)
    out = os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="images-", dir=out)
    try:
        make(out, work, args.size_mib, args.seed)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make(out, work, size_mib, seed):
    rng = random.Random(seed)
    # The tree fills about two thirds of the file system: room for the upgrade's growth and
    # the metadata of 1 KiB blocks.
    budget = (size_mib << 20) * 2 // 3
    pool = candidates()
    rng.shuffle(pool)
    picked, total = [], 0
    for host, rel in pool:
        size = os.path.getsize(host)
        if total + size > budget:
            continue
        picked.append((host, rel))
        total += size
    spare = [c for c in pool if c not in picked]
    if len(picked) < 8 or not spare:
        fail(f"too few files between {MIN_FILE} and {MAX_FILE} bytes under /usr")
    picked.sort(key=lambda c: c[1])

    old = os.path.join(work, "old")
    for host, rel in picked:
        with open(host, "rb") as f:
            put(f.read(), rel, old)

    files = [rel for _, rel in picked]
    # About 1 % of the bytes rebuilt, and at least three files; one of them grown, one removed
    # and one added.
    order = rng.sample(files, len(files))
    removed, grown = order[0], order[1]
    rebuilt, changed_bytes = [], 0
    for rel in order[2:]:
        if len(rebuilt) >= 3 and changed_bytes >= total // 100:
            break
        rebuilt.append(rel)
        changed_bytes += os.path.getsize(os.path.join(old, rel))
    added_host, added_base = rng.choice(spare)
    added = os.path.join("usr/bin", "new-" + os.path.basename(added_base))

    def rebuild(data):
        b = bytearray(data)
        for page in range(0, len(b), 4096):
            for _ in range(rng.randint(2, 4)):
                i = min(len(b) - 1, page + rng.randrange(4096))
                b[i] = rng.randrange(256)
        return bytes(b)

    new = os.path.join(work, "new")
    shutil.copytree(old, new, symlinks=True)
    changes = [("rm", removed, None)]
    os.remove(os.path.join(new, removed))
    for rel in rebuilt + [grown]:
        path = os.path.join(new, rel)
        with open(path, "rb") as f:
            data = rebuild(f.read())
        if rel == grown:
            with open(os.path.join(old, rng.choice(files)), "rb") as f:
                data += f.read()[: max(4096, len(data) // 10)]
        put(data, rel, new)
        changes.append(("write", rel, path))
    with open(added_host, "rb") as f:
        put(f.read(), added, new)
    changes.append(("write", added, os.path.join(new, added)))
    fix_times(old)
    fix_times(new)

    # The same upgrade in place: a changed file removed and written again (its freed blocks
    # are the first free ones near it), the added file written.
    inplace_cmds = os.path.join(work, "inplace.cmds")
    with open(inplace_cmds, "w") as f:
        for what, rel, host in changes:
            d, name = os.path.dirname(rel), os.path.basename(rel)
            if what == "rm" or os.path.exists(os.path.join(old, rel)):
                f.write(f"rm /{rel}\n")
            if what == "write":
                f.write(f"cd /{d}\nwrite {host} {name}\nsif {name} mode 0100755\ncd /\n")
                for field in ("mtime", "ctime", "atime", "crtime"):
                    f.write(f"sif /{rel} {field} @{T}\n")
            f.write(f"sif /{d} mtime @{T}\nsif /{d} ctime @{T}\nsif /{d} atime @{T}\n")

    mkfs(old, os.path.join(out, "old.img"), size_mib, work)
    mkfs(new, os.path.join(out, "rebuilt.img"), size_mib, work)
    shutil.copy(os.path.join(out, "old.img"), os.path.join(out, "inplace.img"))
    log = run(["debugfs", "-w", "-f", inplace_cmds, os.path.join(out, "inplace.img")],
              os.path.join(work, "inplace.log"))
    for word in ("error", "not found", "cannot", "could not"):
        if word in log.lower():
            fail("debugfs reported a problem writing the upgrade in place:\n" + log)
    for name in ("old", "rebuilt", "inplace"):
        img = os.path.join(out, name + ".img")
        r = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{img} does not check:\n{r.stdout}{r.stderr}")
    print(f"images: {out}/{{old,rebuilt,inplace}}.img, {size_mib} MiB each, 1 KiB blocks; "
          f"tree: {len(files)} files, {total / 2**20:.1f} MiB; upgrade: {len(rebuilt)} rebuilt, "
          f"1 rebuilt and grown, 1 removed, 1 added")


if __name__ == "__main__":
    main()
