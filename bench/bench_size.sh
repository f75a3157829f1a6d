#!/usr/bin/env bash
# The size of the board's statically linked updater and its largest stack frames; writes its
# own section of docs/performance.md.
#
#   bench/bench_size.sh        (or scripts/bench.sh --size)
#
# - text, data and bss of build/arm-device/driver/updater (preset arm-device, built here if
#   needed) by the cross toolchain's `size`. Without the cross tools: the host's preset device
#   (build/device/driver/updater, linked dynamically) and the host's `size`, and the section
#   says so.
# - The largest stack frames of the functions compiled into it: the same preset configured
#   again in build/bench-stack-PRESET with -fstack-usage added (the shipped build's flags stay
#   as they are), built from clean, its .su files read. Frames of the C and C++ libraries and
#   libsodium are not in them: those are linked in already compiled.
# Build output goes to build/bench-size.log.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 0 ] || { echo "bench_size: no arguments expected" >&2; exit 2; }
top=15
jobs=$(nproc)
log=build/bench-size.log
mkdir -p build
: >"$log"

if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v arm-linux-gnueabihf-size >/dev/null; then
  preset=arm-device size=arm-linux-gnueabihf-size nm=arm-linux-gnueabihf-nm
  cxx=arm-linux-gnueabihf-g++ cross=1
else
  preset=device size=size nm=nm cxx=g++ cross=0
  echo "bench_size: the cross tools are missing (g++-arm-linux-gnueabihf): measuring the host's" \
    "device build instead, which is not the board's program" >&2
fi
# build ARGS...: configure and build the updater alone, the output in the log.
build() {
  local dir=$1; shift
  { cmake --preset "$preset" -B "$dir" "$@" && cmake --build "$dir" -j "$jobs" --target updater \
      "${clean[@]}"; } >>"$log" 2>&1 || { tail -n 25 "$log" >&2; echo "bench_size: the build failed (log $log)" >&2; exit 1; }
}
clean=()
build "build/$preset"
stack=build/bench-stack-$preset
# From clean: .su files are written only when a file is compiled, so an old one could stay.
clean=(--clean-first)
# The link map tells which compiled objects the program holds (an archive's unused ones not).
map=$(pwd)/$stack/updater.map
build "$stack" -DCMAKE_C_FLAGS=-fstack-usage -DCMAKE_CXX_FLAGS=-fstack-usage \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=$map"

bin=build/$preset/driver/updater
sizes=$("$size" "$bin" | awk 'NR == 2 { print $1, $2, $3 }')
kind=$(file -b "$bin" 2>/dev/null | cut -d, -f1-2 || true)
linking=$(file -b "$bin" 2>/dev/null | grep -o -E 'statically linked|dynamically linked' || true)
# Its five largest objects in data and bss.
symbols=$("$nm" -C -S --size-sort "$bin" | grep -E '^[0-9a-f]+ [0-9a-f]+ [bBdD] ' | tail -n 5)

python3 - docs/performance.md "$stack" "$map" "$top" "$bin" "$size" "$sizes" "$(stat -c %s "$bin")" \
  "$cross" "$("$cxx" --version | head -n 1)" "$kind" "$linking" \
  "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!docs/performance.md' 2>/dev/null ||
    echo ' with changes')" "$symbols" <<'EOF'
import os, re, sys
(path, stack, link_map, top, binary, size_tool, sizes, file_bytes, cross, compiler, kind, linking,
 commit, symbols) = sys.argv[1:15]
top = int(top)
text, data, bss = (int(x) for x in sizes.split())
root = os.getcwd() + "/"

# The objects linked in, as TARGET.dir/OBJECT: archive members "libTARGET.a(OBJECT)" and the
# program's own objects "LOAD CMakeFiles/TARGET.dir/OBJECT".
linked = set()
for line in open(link_map, encoding="utf-8", errors="replace"):
    for lib, member in re.findall(r"lib([\w.-]+)\.a\(([^)]+\.o)\)", line):
        linked.add("%s.dir/%s" % (lib, member))
    m = re.match(r"^LOAD .*?([\w.-]+\.dir)/(?:.*/)?([^/]+\.o)$", line.strip())
    if m:
        linked.add("%s/%s" % m.groups())

def declaration(where, line_no):
    # GCC names a variadic function ")" in its .su file: take the declaration from the source.
    try:
        src = open(where if os.path.isabs(where) else root + where).read().splitlines()[line_no - 1]
        return src.split("{")[0].strip()
    except (OSError, IndexError):
        return "?"

# Each .su line: FILE:LINE:COLUMN:FUNCTION<tab>BYTES<tab>KIND (static, dynamic, dynamic,bounded).
frames = {}
su_line = re.compile(r"^(.*?):(\d+):\d+:(.*)\t(\d+)\t(\S+)$")
for folder, _, names in os.walk(stack):
    target = re.search(r"/CMakeFiles/([^/]+\.dir)(/|$)", folder)
    if not target:
        continue
    for name in names:
        if not name.endswith(".su") or "%s/%s.o" % (target.group(1), name[:-3]) not in linked:
            continue
        for line in open(os.path.join(folder, name), encoding="utf-8", errors="replace"):
            m = su_line.match(line.rstrip("\n"))
            if m:
                where = m.group(1)
                where = where[len(root):] if where.startswith(root) else where
                func = m.group(3)
                if "(" not in func:
                    func = declaration(where, int(m.group(2)))
                # An inline function compiled into several objects is one function of the program.
                key = (func, where, m.group(2))
                frames[key] = (int(m.group(4)), func, m.group(5), "%s:%s" % (where, m.group(2)))
frames = sorted(frames.values(), key=lambda f: (-f[0], f[1]))
if not frames:
    sys.exit("bench_size: no stack usage found under %s" % stack)

# nm -S: ADDRESS SIZE TYPE NAME; types b/B are bss, d/D data.
objects = []
for line in symbols.splitlines():
    m = re.match(r"^[0-9a-f]+ ([0-9a-f]+) ([bBdD]) (.*)$", line)
    if m:
        objects.append((int(m.group(1), 16), "bss" if m.group(2) in "bB" else "data", m.group(3)))
objects.sort(key=lambda o: (-o[0], o[2]))

def n(x):
    return "{:,}".format(x).replace(",", " ")
def cell(s):
    return s.replace("|", "\\|")

lines = [
    "<!-- size-bench: written by bench/bench_size.sh -->",
    "## Size of the board's program",
    "",
    "Made by `scripts/bench.sh --size` (or `bench/bench_size.sh`), on commit %s, with %s."
    % (commit, compiler),
    "",
]
if cross == "1":
    lines += ["`%s` (preset `arm-device`: release, %s; %s), by `%s`, in bytes:"
              % (binary, linking or "static", kind, size_tool), ""]
else:
    lines += ["**The cross tools were missing**: `%s` (preset `device`, the host's compiler, %s; "
              "not the board's program), by the host's `size`, in bytes:" % (binary, linking), ""]
lines += [
    "| text | data | bss | text + data + bss | file |",
    "|---|---|---|---|---|",
    "| %s | %s | %s | %s | %s |" % (n(text), n(data), n(bss), n(text + data + bss), n(int(file_bytes))),
    "",
    ("A static program holds the parts of the C and C++ libraries and of libsodium that it uses; "
     if "static" in (linking or "static") else
     "A dynamically linked program holds only its own code, the libraries are loaded beside it; ")
    + "text + data is what the program takes of the memory before it runs, bss what it adds "
    "zeroed at start. Its largest objects in data and bss:",
    "",
    "| Object | Bytes | Section |",
    "|---|---|---|",
] + ["| `%s` | %s | %s |" % (cell(name), n(b), section) for b, section, name in objects] + [
    "",
    "The %d largest stack frames of this tree's functions in it (the same preset built again in "
    "`%s` with `-fstack-usage`, the objects the program links taken from its link map; the "
    "libraries' own functions are not among them). *static*: the frame is fixed; *dynamic*: it "
    "grows at run time (*bounded*: by a known limit):" % (top, stack),
    "",
    "| Function | Frame (bytes) | Kind | Where |",
    "|---|---|---|---|",
]
for b, func, k, where in frames[:top]:
    lines.append("| `%s` | %s | %s | %s |" % (cell(func), n(b), k.replace(",", ", "), where))
lines += ["", "%d functions in all, %s bytes in the largest frame, %s in the median one. A frame "
          "is one function's own; the stack a run needs is that of its deepest chain of calls, "
          "the library functions at its end included." 
          % (len(frames), n(frames[0][0]), n(sorted(f[0] for f in frames)[len(frames) // 2])),
          "<!-- end of size-bench -->"]
section = "\n".join(lines) + "\n"
text_md = open(path).read() if os.path.exists(path) else ""
pattern = re.compile(r"<!-- size-bench:.*?<!-- end of size-bench -->\n", re.S)
if pattern.search(text_md):
    text_md = pattern.sub(lambda m: section, text_md)
else:
    text_md = text_md.rstrip("\n") + "\n\n" + section
open(path, "w").write(text_md)
print(section)
EOF
