#!/usr/bin/env bash
# Makes the image pairs that the delta figures are measured on, reproducibly (same host files
# and seed, same bytes), in image files only: never a block device, nothing mounted.
#   OUT/old.img      a tree of real programs and libraries (this machine's /usr/bin and
#                    /usr/lib/<multiarch> in turn, sorted, up to --tree-mib) in a 256 MiB ext4 image
#                    made by mkfs.ext4 -d (mke2fs's "small" type below 512 MiB: 1 KiB blocks)
#   OUT/rebuilt.img  the same tree after an upgrade of 1 % of its files, made again by
#                    mkfs.ext4 -d: every file after the first changed one moves
#   OUT/inplace.img  the same upgrade written into a copy of old.img with debugfs -w (rm, then
#                    write), so untouched files keep their blocks
# The upgrade (seeded): of the chosen files, most are "rebuilt" (a few bytes changed in every
# 4 KiB page, as changed addresses and strings do), some rebuilt and grown by a tenth or so,
# a few removed, and a few programs added.
# Usage: bench/delta-images.sh OUT [--tree-mib N] [--seed N]   (defaults 160 and 1)
set -euo pipefail

out=${1:?usage: bench/delta-images.sh OUT [--tree-mib N] [--seed N]}
shift
tree_mib=160
seed=1
while (($#)); do
  case "$1" in
    --tree-mib) tree_mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "delta-images.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
for tool in mkfs.ext4 debugfs dumpe2fs python3; do
  command -v "$tool" >/dev/null || { echo "delta-images.sh: $tool missing (Debian: e2fsprogs, python3)" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work" && mkdir -p "$work"

# Fixed times, owner, UUID and directory hash seed, so the same tree gives the same image.
export E2FSPROGS_FAKE_TIME=1700000000
mkfs() {  # tree, image, change-time commands
  rm -f "$2"
  mkfs.ext4 -q -F -t ext4 -L rootfs -U 6b1d2c3e-4f50-4a61-9b72-8c93a4b5c6d7 \
    -E root_owner=0:0,hash_seed=1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 -d "$1" "$2" 256M >/dev/null
  debugfs -w -f "$3" "$2" >"$3.log" 2>&1
}

python3 - "$work" "$tree_mib" "$seed" <<'EOF'
import os, random, shutil, stat, sys, sysconfig
work, budget, seed = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
old = os.path.join(work, "old")
T = 1700000000

def regular(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK)

# The tree: regular files of at most 8 MiB, programs and libraries taken in turn, each list
# sorted, until the budget is reached.
def listing(src, dst):
    out = []
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(root, name)
            if regular(p) and os.path.getsize(p) <= 8 << 20:
                out.append((p, os.path.join(dst, os.path.relpath(p, src))))
    return out
lists = [listing("/usr/bin", "usr/bin"), listing("/usr/lib/" + multiarch, "usr/lib")]
picked, total = [], 0
for k in range(max(len(x) for x in lists)):
    for x in lists:
        if k < len(x) and total < budget:
            size = os.path.getsize(x[k][0])
            if total + size <= budget:
                picked.append(x[k])
                total += size
in_tree = {p for p, _ in picked}

def put(data, rel, base):
    path = os.path.join(base, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)

for p, rel in picked:
    with open(p, "rb") as f:
        put(f.read(), rel, old)

rng = random.Random(seed)
files = sorted(rel for _, rel in picked)
big = [r for r in files if os.path.getsize(os.path.join(old, r)) >= 8192]
n = max(4, len(files) // 100)
chosen = rng.sample(big, n)
removed = chosen[: max(1, n // 10)]
grown = chosen[len(removed): len(removed) + max(1, n * 15 // 100)]
rebuilt = chosen[len(removed) + len(grown):]
spare = sorted(os.path.join("/usr/sbin", x) for x in os.listdir("/usr/sbin")
               if regular(os.path.join("/usr/sbin", x)) and os.path.getsize(os.path.join("/usr/sbin", x)) >= 8192)
added = rng.sample(spare, min(len(spare), max(1, n * 15 // 100)))

def rebuild(data):
    b = bytearray(data)
    for page in range(0, len(b), 4096):
        for _ in range(rng.randint(2, 4)):
            i = min(len(b) - 1, page + rng.randrange(4096))
            b[i] = rng.randrange(256)
    return bytes(b)

new = os.path.join(work, "new")
shutil.copytree(old, new, symlinks=True)
changes = []  # (what, path in the image, host file or None)
for rel in removed:
    os.remove(os.path.join(new, rel))
    changes.append(("rm", rel, None))
for rel in rebuilt + grown:
    path = os.path.join(new, rel)
    with open(path, "rb") as f:
        data = rebuild(f.read())
    if rel in grown:
        donor = os.path.join(old, rng.choice(files))
        with open(donor, "rb") as f:
            extra = f.read()[: max(4096, len(data) // 10)]
        data += extra
    put(data, rel, new)
    changes.append(("write", rel, path))
for p in added:
    rel = os.path.join("usr/bin", "new-" + os.path.basename(p))
    with open(p, "rb") as f:
        put(f.read(), rel, new)
    changes.append(("write", rel, os.path.join(new, rel)))
for base in (old, new):
    for root, dirs, names in os.walk(base):
        for x in dirs + names:
            os.utime(os.path.join(root, x), (T, T), follow_symlinks=False)
        os.utime(root, (T, T))

# debugfs commands for the same upgrade in place: a changed file removed and written again
# (its freed blocks are the first free ones near it), added files written.
with open(os.path.join(work, "inplace.cmds"), "w") as f:
    for what, rel, host in changes:
        d, name = os.path.dirname(rel), os.path.basename(rel)
        if what == "rm" or host is not None and os.path.exists(os.path.join(old, rel)):
            f.write(f"rm /{rel}\n")
        if what == "write":
            f.write(f"cd /{d}\nwrite {host} {name}\nsif {name} mode 0100755\ncd /\n")
            for field in ("mtime", "ctime", "atime", "crtime"):
                f.write(f"sif /{rel} {field} @{T}\n")
        if d:
            f.write(f"sif /{d} mtime @{T}\nsif /{d} ctime @{T}\nsif /{d} atime @{T}\n")
# mkfs.ext4 -d takes each file's change time from the host, which no call can set, and the
# folders' access times move as this script reads them: both fixed afterwards in the image,
# for every inode of the tree.
for base, name in ((old, "old"), (new, "new")):
    with open(os.path.join(work, f"ctime-{name}.cmds"), "w") as f:
        f.write(f"sif / ctime @{T}\nsif / atime @{T}\n")
        for root, dirs, names in os.walk(base):
            for x in sorted(dirs + names):
                rel = os.path.relpath(os.path.join(root, x), base)
                f.write(f"sif /{rel} ctime @{T}\nsif /{rel} atime @{T}\n")
files_after = sum(len(fs) for _, _, fs in os.walk(new))
print(f"tree: {len(files)} files, {total / 2**20:.1f} MiB; upgrade: {len(rebuilt)} rebuilt, "
      f"{len(grown)} rebuilt and grown, {len(removed)} removed, {len(added)} added "
      f"({files_after} files after)")
EOF

mkfs "$work/old" "$out/old.img" "$work/ctime-old.cmds"
mkfs "$work/new" "$out/rebuilt.img" "$work/ctime-new.cmds"
cp "$out/old.img" "$out/inplace.img"
debugfs -w -f "$work/inplace.cmds" "$out/inplace.img" >"$work/debugfs.log" 2>&1
if grep -qiE "error|not found|cannot|could not" "$work/debugfs.log"; then
  echo "delta-images.sh: debugfs reported a problem (see $work/debugfs.log)" >&2
  exit 1
fi
for img in old rebuilt inplace; do
  e2fsck -fn "$out/$img.img" >"$work/fsck-$img.log" 2>&1 ||
    { echo "delta-images.sh: $img.img does not check (see $work/fsck-$img.log)" >&2; exit 1; }
done
bs=$(dumpe2fs -h "$out/old.img" 2>/dev/null | sed -n 's/^Block size: *//p')
echo "images: $out/{old,rebuilt,inplace}.img, 256 MiB each, ext4 block size $bs bytes"
rm -rf "$work/old" "$work/new"
