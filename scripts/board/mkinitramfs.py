#!/usr/bin/env python3
"""Writes a gzip-compressed initramfs (cpio "newc") from a folder tree: files, folders and
symbolic links, owned by root. Usage: mkinitramfs.py TREE OUTPUT"""
import gzip
import os
import stat
import sys


def entry(out, ino, name, mode, data, nlink=1):
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields)
    out.write(head + name.encode() + b"\0")
    out.write(b"\0" * ((4 - (len(head) + len(name) + 1) % 4) % 4))
    out.write(data)
    out.write(b"\0" * ((4 - len(data) % 4) % 4))


def main():
    tree, output = sys.argv[1], sys.argv[2]
    with gzip.open(output, "wb", compresslevel=6) as out:
        ino = 1
        for top, dirs, files in os.walk(tree):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, tree)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    entry(out, ino, rel, st.st_mode, os.readlink(path).encode())
                elif stat.S_ISDIR(st.st_mode):
                    entry(out, ino, rel, st.st_mode, b"", 2)
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        entry(out, ino, rel, st.st_mode, f.read())
                ino += 1
        entry(out, ino, "TRAILER!!!", 0, b"")


if __name__ == "__main__":
    main()
